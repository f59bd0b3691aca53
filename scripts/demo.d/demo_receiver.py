"""The demo's stand-in for the IM robots, the alert webhook and the mail server, on
loopback only: answers every POST as a robot that accepted the message and takes
mail over SMTP (when aiosmtpd is installed). Each delivery is one JSON line in the
log file: time, channel (the URL's first path segment, or "email"), title, bytes.

usage: /usr/bin/python3 demo_receiver.py <http port> <smtp port> <log file>
"""
import email
import email.policy
import http.server
import json
import signal
import sys
import threading
import time

MAX_BODY = 1 << 20


class Log:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.f = open(path, "a", encoding="utf-8")

    def write(self, channel, title, size):
        rec = {"time": time.strftime("%Y-%m-%d %H:%M:%S"), "channel": channel, "title": title,
               "bytes": size}
        with self.lock:
            self.f.write(json.dumps(rec, ensure_ascii=False) + "\n")
            self.f.flush()


def title_of(body):
    try:
        doc = json.loads(body)
    except ValueError:
        return ""
    if not isinstance(doc, dict):
        return ""
    md = doc.get("markdown")
    if isinstance(md, dict):
        text = md.get("title") or md.get("content") or ""
        return str(text).splitlines()[0][:120] if text else ""
    for key in ("title", "message", "type", "name"):
        if isinstance(doc.get(key), str):
            return doc[key][:120]
    return ""


def make_handler(log):
    class Robot(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            length = min(int(self.headers.get("Content-Length") or 0), MAX_BODY)
            body = self.rfile.read(length)
            channel = self.path.split("?")[0].strip("/").split("/")[0] or "root"
            log.write(channel, title_of(body), len(body))
            reply = b'{"errcode":0,"errmsg":"ok"}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *args):
            pass

    return Robot


def start_smtp(port, log):
    try:
        from aiosmtpd.controller import Controller
    except ImportError:
        print("demo receiver: aiosmtpd is not installed, no mail server", flush=True)
        return None

    class Mail:
        async def handle_DATA(self, server, session, envelope):
            msg = email.message_from_bytes(envelope.content, policy=email.policy.default)
            log.write("email", str(msg.get("Subject", "")), len(envelope.content))
            return "250 OK"

    c = Controller(Mail(), hostname="127.0.0.1", port=port)
    c.start()
    return c


def main():
    http_port, smtp_port, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    log = Log(path)
    smtp = start_smtp(smtp_port, log)
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", http_port), make_handler(log))

    def stop(*_):
        threading.Thread(target=srv.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print(f"demo receiver: robots and webhook on 127.0.0.1:{http_port}, mail on 127.0.0.1:{smtp_port}",
          flush=True)
    srv.serve_forever()
    if smtp:
        smtp.stop()


if __name__ == "__main__":
    main()
