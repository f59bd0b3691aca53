"""The demo's Python worker: spends 80% of one core in score_documents during the first
30 seconds of every wall-clock minute (the demo's Go service keeps the same schedule)
and sleeps otherwise.

usage: /usr/bin/python3 demo_worker.py
"""
import signal
import sys
import time


def score_documents(n):
    # Plain arithmetic in this one function, so its samples name it as the innermost frame.
    total = 0
    for i in range(n):
        total = (total * 31 + i) % 1000003
    return total


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(0))
    sink = 0
    while True:
        if time.time() % 60 >= 30:
            time.sleep(0.2)
            continue
        end = time.monotonic() + 0.08
        while time.monotonic() < end:
            sink ^= score_documents(20000)
        time.sleep(0.02)


if __name__ == "__main__":
    main()
