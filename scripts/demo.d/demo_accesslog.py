"""The demo's access-log writer: appends a few requests a second for the demo-api
service in the nginx combined layout followed by the request time in seconds.

usage: /usr/bin/python3 demo_accesslog.py <log file>
"""
import random
import signal
import sys
import time

ENDPOINTS = [  # method, path template, weight, median seconds
    ("GET", "/api/orders/{id}", 50, 0.012),
    ("POST", "/api/orders", 15, 0.045),
    ("GET", "/api/users/{id}/profile", 25, 0.020),
    ("GET", "/api/search?q=lamp", 8, 0.180),
    ("GET", "/healthz", 2, 0.001),
]


def line(rng, now):
    method, path, _, median = rng.choices(ENDPOINTS, weights=[e[2] for e in ENDPOINTS])[0]
    path = path.replace("{id}", str(rng.randint(1000, 99999)))
    status = rng.choices([200, 201, 404, 500], weights=[85, 8, 5, 2])[0]
    seconds = median * rng.lognormvariate(0, 0.6)
    if rng.random() < 0.01:
        seconds += 1.5  # a slow tail for the report's slow-request table
    stamp = time.strftime("%d/%b/%Y:%H:%M:%S %z", time.localtime(now))
    return (f'127.0.0.1 - - [{stamp}] "{method} {path} HTTP/1.1" {status} {rng.randint(80, 4000)} '
            f'"-" "demo-client/1.0" {seconds:.3f}\n')


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(0))
    rng = random.Random()
    with open(sys.argv[1], "a", encoding="utf-8") as f:
        while True:
            now = time.time()
            for _ in range(rng.randint(2, 8)):
                f.write(line(rng, now))
            f.flush()
            time.sleep(0.5)


if __name__ == "__main__":
    main()
