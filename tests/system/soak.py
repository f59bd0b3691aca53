#!/usr/bin/python3
"""Soak-and-fault test of the built vesk.

Runs the daemon with every optional subsystem enabled against a workload that keeps
triggering incidents (CPU hog, memory hog, a Go service with pprof, a native spinner),
robots and a webhook that fail or hang for the first quarter and then recover, an SMTP
server that is down, an nginx access log that
is rotated and truncated, signature files rewritten during reloads, the incidents
directory deleted, a log directory on a small tmpfs that fills up, and web clients
hammering every route; ends with SIGTERM during an incident capture.

Asserts: the daemon never dies, exits 0 after SIGTERM once the capture in progress is
done, every meta.jsonl is one valid JSON line, no zombie children remain, descriptor
count and resident memory stay bounded; at the end nothing is left in the notification
spool but for the e-mail channel, no webhook post was accepted twice for one message
id, and the delivery log shows no message delivered twice on a channel. Prints the
figures.

usage: tests/system/soak.py --vesk build/vesk [--minutes 3]
"""
import argparse
import http.client
import http.server
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

FD_LIMIT = 256
RSS_LIMIT = 256 * 1024 * 1024


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Robot(http.server.BaseHTTPRequestHandler):
    """The robots and the webhook. While `down` is set /ding answers 500, /wecom holds
    the request past the sender's time-out and /webhook answers 503; afterwards all
    answer 200. Accepted webhook posts are recorded by the message id they carry."""
    down = threading.Event()
    lock = threading.Lock()
    hits = {"ding": 0, "wecom": 0, "webhook": 0}
    accepted = {"ding": 0, "wecom": 0, "webhook": 0}
    webhook_ids = {}  # message id -> accepted posts

    def do_POST(self):
        length = int(self.headers.get("Content-Length", 0))
        body = self.rfile.read(length)
        key = self.path.strip("/").split("?")[0]
        with Robot.lock:
            Robot.hits[key] = Robot.hits.get(key, 0) + 1
        if Robot.down.is_set():
            if key == "wecom":
                time.sleep(15)
                return
            self.send_response(500 if key == "ding" else 503)
            self.end_headers()
            return
        with Robot.lock:
            Robot.accepted[key] = Robot.accepted.get(key, 0) + 1
            if key == "webhook":
                try:
                    mid = json.loads(body).get("id", "")
                except (ValueError, AttributeError):
                    mid = ""
                Robot.webhook_ids[mid] = Robot.webhook_ids.get(mid, 0) + 1
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b'{"errcode":0}')

    def log_message(self, *a):
        pass


GO_SERVICE = r"""
package main

import (
	"net/http"
	_ "net/http/pprof"
	"os"
)

var sink [][]byte

func main() {
	go func() {
		x := 0
		for {
			x++
			if x%1000000 == 0 {
				sink = append(sink, make([]byte, 1024))
				if len(sink) > 20000 {
					sink = nil
				}
			}
		}
	}()
	http.ListenAndServe("127.0.0.1:"+os.Args[1], nil)
}
"""

NATIVE_SPINNER = r"""
int main(void) { volatile unsigned long x = 0; for (;;) x++; }
"""


class Soak:
    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="vesk-soak-")
        self.children = []
        self.failures = []
        self.samples = []  # (t, fds, rss)
        self.requests = 0
        self.stop = threading.Event()
        self.tmpfs = os.path.join(self.work, "tmpfs")
        os.makedirs(self.tmpfs)
        self.mounted = subprocess.call(["mount", "-t", "tmpfs", "-o", "size=48m", "tmpfs",
                                        self.tmpfs], stderr=subprocess.DEVNULL) == 0
        self.log_dir = os.path.join(self.tmpfs, "log")
        self.delivery_log = None

    def fail(self, msg):
        print("FAIL:", msg, flush=True)
        self.failures.append(msg)

    def spawn(self, argv, **kw):
        p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
        self.children.append(p)
        return p

    # --- fixtures -------------------------------------------------------------------
    def start_robot(self):
        port = free_port()
        srv = http.server.ThreadingHTTPServer(("127.0.0.1", port), Robot)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        self.robot = srv
        return port

    def start_nginx(self):
        prefix = os.path.join(self.work, "nginx")
        os.makedirs(os.path.join(prefix, "logs"))
        os.makedirs(os.path.join(prefix, "html"))
        with open(os.path.join(prefix, "html", "index.html"), "w") as f:
            f.write("ok")
        self.nginx_port = free_port()
        self.access_log = os.path.join(prefix, "logs", "access.log")
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
daemon off; master_process on; worker_processes 1;
pid {prefix}/nginx.pid; error_log {prefix}/logs/error.log;
events {{ worker_connections 64; }}
http {{
  access_log {self.access_log} combined;
  server {{ listen 127.0.0.1:{self.nginx_port}; root {prefix}/html;
           location / {{ try_files $uri /index.html; }} }}
}}""")
        self.nginx = self.spawn(["nginx", "-p", prefix, "-c", conf])
        self.nginx_prefix, self.nginx_conf = prefix, conf

    def build_workload(self):
        go_dir = os.path.join(self.work, "go")
        os.makedirs(go_dir)
        with open(os.path.join(go_dir, "main.go"), "w") as f:
            f.write(GO_SERVICE)
        env = dict(os.environ, GOCACHE=os.path.join(go_dir, "cache"), GOPATH=os.path.join(go_dir, "path"),
                   GOFLAGS="-mod=mod", GOPROXY="off", GO111MODULE="off")
        subprocess.check_call(["go", "build", "-o", os.path.join(go_dir, "soakgo"), "main.go"],
                              cwd=go_dir, env=env)
        c = os.path.join(self.work, "spin.c")
        with open(c, "w") as f:
            f.write(NATIVE_SPINNER)
        subprocess.check_call(["gcc", "-O0", "-g", "-o", os.path.join(self.work, "soakspin"), c])
        self.go_port = free_port()
        self.spawn([os.path.join(go_dir, "soakgo"), str(self.go_port)])
        self.spawn([os.path.join(self.work, "soakspin")])
        self.spawn(["/usr/bin/python3", "-c", "while True: pass"])  # CPU hog
        # Memory hog: about 2.5% of physical memory, touched.
        mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
        size = int(mem * 0.025)
        self.spawn(["/usr/bin/python3", "-c",
                    f"import time\nb=bytearray({size})\nfor i in range(0,len(b),4096): b[i]=1\n"
                    "while True: time.sleep(1)"])

    def write_config(self, robot_port):
        sigs = os.path.join(self.work, "sigs")
        scan = os.path.join(self.work, "scan")
        os.makedirs(sigs)
        os.makedirs(scan)
        self.sigs = sigs
        self.write_signatures(0)
        smtp_port = free_port()  # nothing listens: the SMTP server is down
        self.web_port = free_port()
        # The console asks for a password; urllib answers its challenge.
        passwords = urllib.request.HTTPPasswordMgrWithDefaultRealm()
        passwords.add_password(None, f"http://127.0.0.1:{self.web_port}/", "admin", "s3cret")
        urllib.request.install_opener(
            urllib.request.build_opener(urllib.request.HTTPBasicAuthHandler(passwords)))
        cfg = f"""
paths: {{log_dir: {self.log_dir}}}
sampling: {{interval_sec: 1, window_sec: 3}}
thresholds:
  system: {{cpu_percent: 101, mem_percent: 101}}
  process: {{cpu_percent: 40, mem_percent: 1.5}}
cooldown_sec: 5
collection: {{total_timeout_sec: 15, perf_record_duration: 2, pprof_profile_seconds: 2}}
go_pprof_targets: {{soakgo: "http://127.0.0.1:{self.go_port}"}}
notify:
  enabled: true
  dingtalk: {{enabled: true, webhook: "http://127.0.0.1:{robot_port}/ding", secret: s3cret}}
  wecom: {{enabled: true, webhook: "http://127.0.0.1:{robot_port}/wecom"}}
  email: {{enabled: true, smtp_host: 127.0.0.1, smtp_port: {smtp_port}, from: a@localhost,
           to: [b@localhost], cpu_percent: 1, mem_percent: 1}}
aggregate: {{enabled: true, central_host: localhost, central_path: {self.work}/aggregated}}
services:
  - name: web
    match: comm
    pattern: nginx
    access_logs: [{{path: {self.access_log}, format: nginx}}]
  - {{name: gosvc, match: comm, pattern: soakgo}}
report: {{enabled: true, push_hourly: true}}
series: {{enabled: true, interval_sec: 5}}
leak: {{enabled: true, window_min: 1, min_samples: 5, notify: true}}
web: {{enabled: true, addr: "127.0.0.1:{self.web_port}", auth: {{enabled: true, username: admin, password: s3cret}}}}
metrics:
  enabled: true
  interval_sec: 2
  alert: {{enabled: true, debounce: 1, cooldown_sec: 5, webhook: "http://127.0.0.1:{robot_port}/webhook",
           cpu_idle_min: 99, load_per_core: 0.01}}
threat:
  enabled: true
  interval_sec: 5
  scan_dirs: [{scan}]
  min_score_alert: 1
  notify: true
  signature_db: {{enabled: true, path: {sigs}, reload_sec: 2}}
"""
        path = os.path.join(self.work, "vesk.yaml")
        with open(path, "w") as f:
            f.write(cfg)
        with open(os.path.join(scan, "xmrig.sh"), "w") as f:
            f.write("#!/bin/sh\nxmrig --donate-level 1 -o stratum+tcp://pool:3333\n")
        return path

    def write_signatures(self, gen):
        tmp = os.path.join(self.sigs, f".tmp{gen}")
        with open(tmp, "w") as f:
            for i in range(50):
                f.write("%032x:%d:Soak.Sig.%d.%d\n" % (random.getrandbits(128), 100 + i, gen, i))
        os.replace(tmp, os.path.join(self.sigs, "main.hsb"))
        with open(os.path.join(self.sigs, "pat.ndb"), "w") as f:  # rewritten in place
            f.write(f"Soak.Pat.{gen}:0:*:6d696e6572{gen % 10:02x}\n")

    # --- background actors --------------------------------------------------------
    def nginx_traffic(self):
        n = 0
        while not self.stop.is_set():
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{self.nginx_port}/api/v{n % 3}/item/{n}?q=1",
                                       timeout=2).read()
            except (OSError, http.client.HTTPException):
                pass
            n += 1
            if n % 400 == 0:  # rotate
                try:
                    os.replace(self.access_log, self.access_log + ".1")
                    subprocess.call(["nginx", "-p", self.nginx_prefix, "-c", self.nginx_conf, "-s", "reopen"],
                                    stderr=subprocess.DEVNULL)
                except OSError:
                    pass
            elif n % 250 == 0:  # truncate
                try:
                    open(self.access_log, "w").close()
                except OSError:
                    pass
            time.sleep(0.01)

    def signature_churn(self):
        gen = 1
        while not self.stop.wait(1.5):
            self.write_signatures(gen)
            gen += 1

    ROUTES = ["/", "/assets/app.js", "/assets/style.css", "/assets/..%2f..%2fetc%2fpasswd",
              "/api/incidents", "/api/incident?name=..", "/api/incident?name=%2e%2e",
              "/api/incident/file?name=x&file=../../meta.jsonl", "/api/reports",
              "/api/report?date=2020-01-01&file=x.md", "/api/metrics/live", "/api/leaks",
              "/api/metrics/system", "/api/metrics/history", "/api/metrics/alerts",
              "/api/threats", "/api/threats/db", "/api/notifications", "/metrics", "/nope"]

    def web_client(self):
        base = f"http://127.0.0.1:{self.web_port}"
        while not self.stop.is_set():
            path = random.choice(self.ROUTES)
            try:
                if random.random() < 0.02:  # a report on request now and then
                    urllib.request.urlopen(urllib.request.Request(base + "/api/report/now", data=b"",
                                                                  method="POST"), timeout=30).read()
                else:
                    urllib.request.urlopen(base + path, timeout=10).read()
            except (OSError, http.client.HTTPException):
                pass  # HTTP errors are answers too; a reply cut off at shutdown is expected
            self.requests += 1
            # Incident names and files that really exist.
            if random.random() < 0.1:
                try:
                    lst = json.loads(urllib.request.urlopen(base + "/api/incidents", timeout=10).read())
                    if lst:
                        name = random.choice(lst).get("name", "")
                        urllib.request.urlopen(f"{base}/api/incident?name={name}", timeout=10).read()
                        self.requests += 2
                except (OSError, http.client.HTTPException, ValueError, AttributeError, TypeError):
                    pass

    # --- checks -----------------------------------------------------------------------
    def check_process(self, pid):
        try:
            fds = len(os.listdir(f"/proc/{pid}/fd"))
            with open(f"/proc/{pid}/status") as f:
                rss = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmRSS:"))
        except (OSError, StopIteration):
            return
        self.samples.append((time.monotonic(), fds, rss))
        if fds > FD_LIMIT:
            self.fail(f"descriptor count {fds} over {FD_LIMIT}")
        if rss > RSS_LIMIT:
            self.fail(f"resident memory {rss} over {RSS_LIMIT}")

    def zombies_of(self, pid):
        out = []
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                with open(f"/proc/{d}/stat") as f:
                    st = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if st[0] == "Z" and int(st[1]) == pid:
                out.append(int(d))
        return out

    def incidents(self):
        root = os.path.join(self.log_dir, "incidents")
        try:
            return sorted(os.listdir(root))
        except OSError:
            return []

    def check_metas(self, final=False):
        root = os.path.join(self.log_dir, "incidents")
        bad = 0
        for name in self.incidents():
            p = os.path.join(root, name, "meta.jsonl")
            try:
                data = open(p, "rb").read()
            except OSError:
                continue  # being created or deleted
            if not data:
                if final:
                    self.fail(f"{name}: empty meta.jsonl")
                continue
            lines = data.split(b"\n")
            if len(lines) != 2 or lines[1] != b"":
                self.fail(f"{name}: meta.jsonl is not exactly one line")
                bad += 1
                continue
            try:
                obj = json.loads(lines[0])
                assert isinstance(obj, dict) and obj.get("status") in ("started", "completed")
            except (ValueError, AssertionError):
                self.fail(f"{name}: meta.jsonl is not a valid record: {data[:200]!r}")
                bad += 1
        return bad

    def fill_log_disk(self):
        """Fills the log tmpfs up to its last few hundred KiB."""
        path = os.path.join(self.tmpfs, "filler")

        def free():
            st = os.statvfs(self.tmpfs)
            return st.f_bavail * st.f_frsize

        with open(path, "wb") as f:
            chunk = b"\0" * (1 << 20)
            try:
                while free() > (1 << 20):
                    f.write(chunk)
                    f.flush()
                f.write(b"\0" * max(0, free() - (256 << 10)))
            except OSError:
                pass
        print("filled the log disk", flush=True)
        return path

    def capture_in_progress(self, stale=()):
        """A capture still at "started" that is not one of `stale` (a capture whose
        last meta write found the disk full stays "started" for good)."""
        root = os.path.join(self.log_dir, "incidents")
        for name in reversed(self.incidents()):
            if name in stale:
                continue
            try:
                if json.load(open(os.path.join(root, name, "meta.jsonl"))).get("status") == "started":
                    return name
            except (OSError, ValueError):
                pass
        return None

    def fetch_notifications(self):
        try:
            return json.loads(urllib.request.urlopen(
                f"http://127.0.0.1:{self.web_port}/api/notifications", timeout=10).read())
        except (OSError, http.client.HTTPException, ValueError) as e:
            self.fail(f"/api/notifications: {e}")
            return None

    def check_deliveries(self):
        """After the exit: what the receivers could take was delivered, and once."""
        spool = os.path.join(self.log_dir, "spool")
        left = {}
        for name in sorted(os.listdir(spool)) if os.path.isdir(spool) else []:
            if not name.endswith(".json"):
                continue
            try:
                entry = json.load(open(os.path.join(spool, name)))
                for p in entry["pending"]:
                    left[p["channel"]] = left.get(p["channel"], 0) + 1
            except (OSError, ValueError, KeyError, TypeError) as e:
                self.fail(f"spool file {name}: {e}")
        for channel, n in left.items():
            if channel != "email":  # the SMTP server is down throughout
                self.fail(f"{n} messages still pending on {channel}, whose receiver was up")
        twice = {k: n for k, n in Robot.webhook_ids.items() if n > 1 or not k}
        if twice:
            self.fail(f"webhook posts accepted more than once (or without an id): {twice}")
        for key in ("ding", "wecom", "webhook"):
            if Robot.accepted[key] == 0:
                self.fail(f"no {key} post was accepted after the receivers came back")
        if self.delivery_log is not None:
            delivered = {}
            for e in self.delivery_log.get("entries", []):
                if e.get("state") == "delivered":
                    k = (e.get("id"), e.get("channel"))
                    delivered[k] = delivered.get(k, 0) + 1
            again = [k for k, n in delivered.items() if n > 1]
            if again:
                self.fail(f"delivered twice according to the delivery log: {again}")
        print(f"soak: spool at exit {left or 'empty'}; webhook message ids {len(Robot.webhook_ids)}",
              flush=True)

    # --- run ----------------------------------------------------------------------------
    def run(self):
        Robot.down.set()
        robot_port = self.start_robot()
        self.start_nginx()
        self.build_workload()
        cfg = self.write_config(robot_port)
        out = open(os.path.join(self.work, "vesk.out"), "w")
        vesk = subprocess.Popen([self.args.vesk, "-config", cfg], stdout=out, stderr=subprocess.STDOUT)
        actors = [threading.Thread(target=self.nginx_traffic, daemon=True),
                  threading.Thread(target=self.signature_churn, daemon=True)]
        actors += [threading.Thread(target=self.web_client, daemon=True) for _ in range(4)]
        for a in actors:
            a.start()
        start = time.monotonic()
        duration = self.args.minutes * 60
        deleted = False
        filled = None  # the filler file while the log disk is full, then ""
        before_free = None
        zombie_since, reported = {}, set()
        seen = set()
        while time.monotonic() - start < duration:
            time.sleep(1)
            if vesk.poll() is not None:
                self.fail(f"vesk died with status {vesk.returncode}")
                break
            self.check_process(vesk.pid)
            # A child is reaped at the latest when its tool's deadline (60 s) passes.
            now = time.monotonic()
            current = set(self.zombies_of(vesk.pid))
            zombie_since = {z: zombie_since.get(z, now) for z in current}
            stuck = [z for z, t in zombie_since.items() if now - t > 75 and z not in reported]
            if stuck:
                self.fail(f"children left unreaped for over 75 s: {stuck}")
                reported.update(stuck)
            seen.update(self.incidents())
            if Robot.down.is_set() and time.monotonic() - start > duration / 4:
                Robot.down.clear()
                print("the robots and the webhook are back", flush=True)
            if int(time.monotonic() - start) % 15 == 0:
                self.check_metas()
            if not deleted and time.monotonic() - start > duration / 3:
                shutil.rmtree(os.path.join(self.log_dir, "incidents"), ignore_errors=True)
                deleted = True
                print("deleted the incidents directory", flush=True)
            elapsed = time.monotonic() - start
            if self.mounted and filled is None and elapsed > duration / 2:
                filled = self.fill_log_disk()
            if filled and elapsed > duration * 3 / 4:
                os.remove(filled)
                filled = ""
                before_free = set(self.incidents())
                print("freed the log disk", flush=True)
        if before_free is not None and not set(self.incidents()) - before_free:
            # Captures must resume once there is room again; give one the time to start.
            end = time.monotonic() + 60
            while time.monotonic() < end and not set(self.incidents()) - before_free:
                time.sleep(1)
            if not set(self.incidents()) - before_free:
                self.fail("no incident was captured after the log disk had room again")
        # SIGTERM while a capture is in progress (wait up to 90 s for one to start).
        caught = None
        if vesk.poll() is None:
            stale = set()
            while (name := self.capture_in_progress(stale)) is not None:
                stale.add(name)
            end = time.monotonic() + 90
            while time.monotonic() < end and not caught:
                caught = self.capture_in_progress(stale)
                time.sleep(0.2)
            self.delivery_log = self.fetch_notifications()
            vesk.send_signal(signal.SIGTERM)
            try:
                status = vesk.wait(timeout=120)
                if status != 0:
                    self.fail(f"exit status {status} after SIGTERM")
            except subprocess.TimeoutExpired:
                self.fail("no exit within 120 s of SIGTERM")
                vesk.kill()
                vesk.wait()
        self.stop.set()
        seen.update(self.incidents())
        if caught:
            try:
                meta = json.load(open(os.path.join(self.log_dir, "incidents", caught, "meta.jsonl")))
                if meta.get("status") != "completed":
                    self.fail(f"capture {caught} in progress at SIGTERM was not completed")
            except (OSError, ValueError) as e:
                self.fail(f"capture {caught}: {e}")
        else:
            print("note: no capture was in progress when SIGTERM was sent")
        self.check_metas(final=True)
        self.check_deliveries()
        log = open(os.path.join(self.work, "vesk.out"), errors="replace").read()
        if "signal received, shutting down" not in log:
            self.fail("no shutdown log line")
        fds = [s[1] for s in self.samples] or [0]
        rss = [s[2] for s in self.samples] or [0]
        print(f"soak: {self.args.minutes} min, incidents captured {len(seen)}, web requests {self.requests}, "
              f"posts (accepted) dingtalk={Robot.hits['ding']} ({Robot.accepted['ding']}) "
              f"wecom={Robot.hits['wecom']} ({Robot.accepted['wecom']}) "
              f"webhook={Robot.hits['webhook']} ({Robot.accepted['webhook']})")
        print(f"soak: descriptors min {min(fds)} max {max(fds)}; RSS min {min(rss) / 1e6:.1f} MB "
              f"max {max(rss) / 1e6:.1f} MB; tmpfs log dir: {'yes' if self.mounted else 'no (mount refused)'}")
        if self.samples:
            t0 = self.samples[0][0]
            step = max(1, len(self.samples) // 6)
            points = [f"{(t - t0) / 60:.0f}m {fd}fd {r / 1e6:.0f}MB" for t, fd, r in self.samples[::step]]
            print("soak: over time: " + ", ".join(points))
        if len(seen) == 0:
            self.fail("no incident was captured")
        return not self.failures

    def cleanup(self):
        self.stop.set()
        for p in self.children:
            if p.poll() is None:
                p.terminate()  # nginx's master takes its workers with it only this way
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.robot.shutdown() if hasattr(self, "robot") else None
        if self.mounted:
            subprocess.call(["umount", "-l", self.tmpfs])
        shutil.rmtree(self.work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vesk", required=True)
    ap.add_argument("--minutes", type=float, default=3)
    args = ap.parse_args()
    soak = Soak(args)
    try:
        ok = soak.run()
    finally:
        soak.cleanup()
    print("soak test passed" if ok else "soak test FAILED")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
