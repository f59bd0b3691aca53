"""A loopback SMTP server for tests, built on aiosmtpd.

Prints "PORT <n>" once it listens, then serves until killed. Every accepted
message is written to <spool>/msg-<n>.json; every session event (EHLO,
STARTTLS, AUTH, MAIL) is appended to <spool>/events.log, one per line.
"""

import argparse
import asyncio
import base64
import json
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--spool", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--starttls", action="store_true", help="offer STARTTLS")
    p.add_argument("--implicit", action="store_true", help="TLS from the first byte")
    p.add_argument("--auth", help="USER:PASS accepted by AUTH")
    p.add_argument("--auth-plain-ok", action="store_true",
                   help="offer AUTH also on an unencrypted connection")
    p.add_argument("--require-auth", action="store_true")
    p.add_argument("--auth-only", help="offer only this AUTH mechanism (LOGIN or PLAIN)")
    a = p.parse_args()

    counter = {"n": 0}

    def event(line):
        with open(os.path.join(a.spool, "events.log"), "a", encoding="utf-8") as f:
            f.write(line + "\n")

    def is_tls(server):
        return server.transport is not None and \
            server.transport.get_extra_info("ssl_object") is not None

    class Handler:
        async def handle_EHLO(self, server, session, envelope, hostname, responses):
            session.host_name = hostname
            event("EHLO %s tls=%s" % (hostname, is_tls(server)))
            return responses

        async def handle_MAIL(self, server, session, envelope, address, options):
            event("MAIL %s tls=%s auth=%s" % (address, is_tls(server), session.authenticated))
            envelope.mail_from = address
            envelope.mail_options.extend(options)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            counter["n"] += 1
            rec = {
                "mail_from": envelope.mail_from,
                "rcpt_tos": envelope.rcpt_tos,
                "data": base64.b64encode(envelope.original_content or b"").decode(),
                "tls": is_tls(server),
                "login": session.auth_data.login.decode()
                if isinstance(session.auth_data, LoginPassword) else None,
            }
            path = os.path.join(a.spool, "msg-%d.json" % counter["n"])
            with open(path + ".tmp", "w", encoding="utf-8") as f:
                json.dump(rec, f)
            os.rename(path + ".tmp", path)
            return "250 Message accepted"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = False
        login = ""
        if isinstance(auth_data, LoginPassword):
            login = auth_data.login.decode(errors="replace")
            want_user, _, want_pass = (a.auth or "").partition(":")
            ok = auth_data.login == want_user.encode() and auth_data.password == want_pass.encode()
        event("AUTH %s tls=%s login=%s ok=%s" % (mechanism, is_tls(server), login, ok))
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    ctx = None
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)

    def factory():
        kw = dict(hostname="vesk-test-smtp", ident="vesk test smtp")
        if a.starttls:
            kw["tls_context"] = ctx
        if a.auth:
            kw["authenticator"] = authenticator
            kw["auth_require_tls"] = not (a.auth_plain_ok or a.implicit)
            kw["auth_required"] = a.require_auth
            if a.auth_only:
                kw["auth_exclude_mechanism"] = [m for m in ("LOGIN", "PLAIN")
                                                if m != a.auth_only.upper()]
        return SMTP(Handler(), **kw)

    async def serve():
        loop = asyncio.get_running_loop()
        server = await loop.create_server(factory, a.host, 0,
                                          ssl=ctx if a.implicit else None)
        port = server.sockets[0].getsockname()[1]
        sys.stdout.write("PORT %d\n" % port)
        sys.stdout.flush()
        await server.serve_forever()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
