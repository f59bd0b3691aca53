"""The demo's leaking service: keeps every second a new block of memory that grows
its resident size by 0.15% of physical memory a minute, and starts over from nothing
when it holds 3%, so a demo left running never takes much.

usage: /usr/bin/python3 demo_leaker.py
"""
import signal
import sys
import time

RATE_PCT_PER_MIN = 0.15
CAP_PCT = 3.0


def mem_total_bytes():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) * 1024
    return 1 << 30


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(0))
    total = mem_total_bytes()
    block = max(4096, int(total * RATE_PCT_PER_MIN / 100 / 60))
    cap = int(total * CAP_PCT / 100)
    kept = []
    while True:
        kept.append(b"\x5a" * block)  # written, so every page is resident
        if len(kept) * block >= cap:
            kept = []
        time.sleep(1)


if __name__ == "__main__":
    main()
