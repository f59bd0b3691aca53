#!/usr/bin/python3
"""The demo end to end: scripts/demo --no-install with the built daemon, on loopback
ports of its own and a work directory given here.

Within a fixed budget the console API must show an incident whose suspects include
the demo's Go service and Python worker with their hot functions named, the leak
of the leaking service, the planted threat file (by keywords, the signature
database and ClamAV), metrics with history, deliveries at the stand-in receiver,
and a report made on request over the demo access log, all with the password the
demo printed (nothing without it; its configuration is 0600). Then a SIGINT to the demo's
process group, as Ctrl-C in a terminal sends it, must stop the demo with status 0
and leave no process of its session behind.

usage: tests/system/demo_test.py --vesk build/vesk --work build/demo-test [--budget 240]
"""
import argparse
import base64
import json
import re
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return None


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, IndexError, ValueError):
        return None


def session_pids(sid):
    """Pids of live (not zombie) processes in session sid, with their command lines."""
    out = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        cmd = cmdline(d)
        if int(fields[3]) == sid and fields[0] != "Z" and cmd is not None:
            out[int(d)] = cmd
    return out


class Demo:
    def __init__(self, args):
        self.args = args
        self.work = os.path.abspath(args.work)
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.ports = {k: free_port() for k in ("WEB", "PPROF", "RECEIVER", "SMTP")}
        self.base = f"http://127.0.0.1:{self.ports['WEB']}"
        self.found = {}  # check -> what satisfied it
        self.notes = {}  # check -> the latest reason it is not satisfied yet
        self.proc = None
        self.ticks, self.best = {}, {}  # burner pid -> (time, CPU ticks); name -> best % of a core
        self.out_path = os.path.join(self.work, "demo.out")
        self.started = time.monotonic()

    def start(self):
        env = dict(os.environ, VESK_BIN=os.path.abspath(self.args.vesk), VESK_DEMO_DIR=self.work)
        env.update({f"VESK_DEMO_{k}_PORT": str(v) for k, v in self.ports.items()})
        out = open(self.out_path, "w")
        # A session of its own, so its processes can be found and Ctrl-C imitated; SIGINT
        # at its default, since a shell cannot trap a signal ignored when it started.
        self.proc = subprocess.Popen(
            [os.path.join(SOURCE, "scripts", "demo"), "--no-install"], env=env, stdout=out,
            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True,
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        self.started = time.monotonic()

    def login(self):
        """The console's credentials as the demo printed them; None until it has."""
        try:
            out = open(self.out_path, errors="replace").read()
        except OSError:
            return None
        m = re.search(r"\(user (\S+), password (\S+)\)", out)
        if not m:
            return None
        token = base64.b64encode(f"{m.group(1)}:{m.group(2)}".encode()).decode()
        return {"Authorization": "Basic " + token}

    def request(self, path, **kw):
        headers = self.login()
        if headers is None:
            raise OSError("the demo has not printed the console's login yet")
        return urllib.request.Request(self.base + path, headers=headers, **kw)

    def get(self, path):
        with urllib.request.urlopen(self.request(path), timeout=10) as r:
            body = r.read()
        return json.loads(body) if path.startswith("/api/") and "/api/report?" not in path else body

    # --- the checks; each returns a description when satisfied, else None ---------------
    def check_incident(self):
        for inc in self.get("/api/incidents"):
            if inc.get("status") != "completed":
                continue
            go = py = None
            for s in inc.get("suspects") or []:
                hot = s.get("hotspot", "")
                if s.get("lang") == "go" and s.get("service") == "demo-api" and \
                        "main.checksumOrders" in hot:
                    go = s
                if s.get("lang") == "python" and s.get("service") == "demo-worker" and \
                        "score_documents" in hot:
                    py = s
            if go and py:
                detail = self.get("/api/incident?dir=" + urllib.parse.quote(inc["dir"]))
                names = {f["name"] for f in detail.get("files") or []}
                wanted = {"repair.md", f"go-{go['pid']}-cpu-flame.svg", f"pyspy-flame-{py['pid']}.svg"}
                if wanted <= names:
                    return f"{inc['dir']}: {go['hotspot']} | {py['hotspot']}"
                self.notes["incident"] = f"{inc['dir']}: missing files {sorted(wanted - names)}"
                continue
            self.notes["incident"] = f"{inc['dir']}: " + "; ".join(
                f"{s.get('service')}/{s.get('lang')}: {s.get('hotspot') or '-'}"
                for s in inc.get("suspects") or [])
        return None

    def check_leak(self):
        for st in self.get("/api/leaks"):
            if st.get("service") == "demo-leaker" and st.get("mem", {}).get("leaking"):
                return f"demo-leaker mem slope {st['mem']['slope']}%/min r2 {st['mem']['r2']}"
        return None

    def check_threat(self):
        planted = os.path.join(self.work, "threat", "pool-config.txt")
        hits = {f.get("type"): f.get("reasons") for f in self.get("/api/threats") or []
                if f.get("path") == planted}
        reasons = " ".join(r for rs in hits.values() for r in rs or [])
        wanted = ["stratum+tcp://", "Vesk.Demo.Marker"]
        if shutil.which("clamscan"):
            wanted.append("ClamAV")
        missing = [w for w in wanted if w not in reasons]
        self.notes["threat"] = f"missing {missing} in {hits}"
        return None if missing else f"{sorted(hits)}: {reasons[:160]}"

    def check_metrics(self):
        snap = self.get("/api/metrics/system")
        history = self.get("/api/metrics/history") or []
        if isinstance(snap, dict) and "cpu" in snap and len(history) >= 2:
            alerts = self.get("/api/metrics/alerts")
            return f"cpu used {snap['cpu'].get('used')}%, {len(history)} snapshots, " \
                   f"{len(alerts)} active alerts"
        return None

    def check_deliveries(self):
        try:
            with open(os.path.join(self.work, "receiver", "deliveries.jsonl")) as f:
                channels = {json.loads(line)["channel"] for line in f if line.strip()}
        except OSError:
            return None
        self.notes["deliveries"] = f"channels so far {sorted(channels)}"
        wanted = {"dingtalk", "wecom", "webhook"}
        return f"channels {sorted(channels)}" if wanted <= channels else None

    def check_report(self):
        # The reporter reads the access logs every 30 s; a report asked for before
        # that holds no requests yet.
        if time.monotonic() - self.started < 40:
            return None
        req = self.request("/api/report/now", data=b"", method="POST")
        with urllib.request.urlopen(req, timeout=60) as r:
            answer = json.loads(r.read())
        if "path" not in answer:
            self.notes["report"] = f"report on request failed: {answer}"
            return None
        entries = [e for e in self.get("/api/reports") or [] if e.get("manual")]
        if not entries:
            self.notes["report"] = "no manual report listed"
            return None
        e = entries[0]
        text = self.get(f"/api/report?date={e['date']}&file={e['file']}").decode()
        if "demo-api" in text and "/api/orders/:id" in text:
            return f"{e['date']}/{e['file']} ({len(text)} bytes)"
        self.notes["report"] = f"{e['file']} lacks the demo-api requests: {text[:300]!r}"
        return None

    def measure_burners(self, seen):
        """The most CPU, in percent of one core between two polls, that the Go service and
        the Python worker got: on a host busy with other work they may never reach the
        process threshold, which a failure then shows."""
        now = time.monotonic()
        hz = os.sysconf("SC_CLK_TCK")
        for pid, cmd in seen.items():
            name = "demo-api" if "demo-api" in cmd else "demo_worker" if "demo_worker" in cmd else None
            ticks = cpu_ticks(pid) if name else None
            if ticks is None:
                continue
            last = self.ticks.get(pid)
            if last:
                pct = 100.0 * (ticks - last[1]) / hz / (now - last[0])
                self.best[name] = max(self.best.get(name, 0.0), pct)
            self.ticks[pid] = (now, ticks)

    def check_private(self):
        """The demo's configuration, with its password, is root's alone, and the console
        answers nothing without that password."""
        mode = os.stat(os.path.join(self.work, "vesk.yaml")).st_mode & 0o777
        if mode != 0o600:
            self.notes["private"] = f"vesk.yaml has mode {mode:o}"
            return None
        try:
            urllib.request.urlopen(self.base + "/api/incidents", timeout=10).close()
        except urllib.error.HTTPError as e:
            if e.code == 401:
                return "vesk.yaml 0600; 401 without the printed password"
            self.notes["private"] = f"without credentials: HTTP {e.code}"
            return None
        self.notes["private"] = "incidents served without credentials"
        return None

    CHECKS = ["incident", "leak", "threat", "metrics", "deliveries", "report", "private"]

    def run(self):
        self.start()
        sid = self.proc.pid
        seen = {}
        deadline = self.started + self.args.budget
        while time.monotonic() < deadline and len(self.found) < len(self.CHECKS):
            time.sleep(3)
            if self.proc.poll() is not None:
                print(f"FAIL: the demo exited early with status {self.proc.returncode}")
                return False
            seen.update(session_pids(sid))
            self.measure_burners(seen)
            for name in self.CHECKS:
                if name in self.found:
                    continue
                try:
                    result = getattr(self, "check_" + name)()
                except (OSError, ValueError, KeyError, TypeError, AttributeError) as e:
                    self.notes[name] = f"{type(e).__name__}: {e}"
                    continue
                if result:
                    self.found[name] = result
                    print(f"{time.monotonic() - self.started:5.1f}s {name}: {result}", flush=True)
        ok = True
        for name in self.CHECKS:
            if name not in self.found:
                print(f"FAIL: no {name} within {self.args.budget} s: {self.notes.get(name, '')}")
                ok = False
        if "incident" not in self.found:
            best = ", ".join(f"{k} {v:.0f}%" for k, v in sorted(self.best.items()))
            print(f"the most CPU the demo programs got, in percent of one core: {best} "
                  f"(their bursts want 60-70%; far less means the host is busy with other work)")
        programs = ["vesk", "demo-api", "demo_worker.py", "demo_leaker.py", "demo_accesslog.py",
                    "demo_receiver.py"]
        absent = [p for p in programs if not any(p in c for c in seen.values())]
        if absent:
            print(f"FAIL: not seen running in the demo's session: {absent}")
            ok = False
        return self.stop(sid, seen) and ok

    def stop(self, sid, seen):
        t = time.monotonic()
        os.killpg(sid, signal.SIGINT)  # what Ctrl-C in the demo's terminal sends
        try:
            status = self.proc.wait(timeout=90)
        except subprocess.TimeoutExpired:
            print("FAIL: the demo did not stop within 90 s of SIGINT")
            return False
        print(f"stopped in {time.monotonic() - t:.1f}s with status {status}")
        ok = status == 0
        if not ok:
            print(f"FAIL: exit status {status} after SIGINT")
        out = open(self.out_path, errors="replace").read()
        if "signal received, shutting down" not in out or "demo: stopped" not in out:
            print("FAIL: the daemon was not stopped by its signal, or the demo did not say stopped")
            ok = False
        # The session's processes, and any process seen in it that left it since.
        left = session_pids(sid)
        left.update({p: c for p, c in seen.items() if cmdline(p) == c})
        if left:
            print(f"FAIL: demo processes left after the stop: {left}")
            ok = False
        return ok

    def dump(self):
        try:
            lines = open(self.out_path, errors="replace").read().splitlines()
        except OSError:
            return
        lines = [l for l in lines if "suppressed by cooldown" not in l]
        print("--- last lines of the demo's output ---")
        print("\n".join(lines[-60:]))

    def cleanup(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except OSError:
                pass
            self.proc.wait()
        for pid in session_pids(self.proc.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vesk", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--budget", type=int, default=240, help="seconds for the checks")
    args = ap.parse_args()
    demo = Demo(args)
    ok = False
    try:
        ok = demo.run()
    finally:
        if not ok:
            demo.dump()
        demo.cleanup()
    print("demo test: " + ("ok" if ok else "FAILED") +
          f" in {time.monotonic() - demo.started:.0f} s")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
