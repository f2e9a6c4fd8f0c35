"""Calls per second of vorntext.fingerprint() and similarity() alone, beside
a Python thread busy running Python, and from several Python threads at
once, with the GIL always kept and always let go (what the module did
before for fingerprint()), measured in the same run in alternating rounds;
the best round of each counts. The module keeps it for work below its
threshold; the last column says which it does.

Beside a busy thread, a call that lets the GIL go waits for the
interpreter's switch interval (5 ms by default) to get it back; one that
keeps it does not. From several threads at once, one that lets it go runs
beside the others. The sizes between show where one policy overtakes the
other: the threshold belongs there.

    cmake --build --preset ci --target run-gil-bench
    (or: PYTHONPATH=build/ci/python /usr/bin/python3 python/bench/gil_bench.py [--quick])
"""

import argparse
import os
import threading
import time

import vorntext
from vorntext import _vorntext

WORDS = "the quick brown fox jumps over a lazy dog while seven gulls circle the harbour".split()
TARGET = 0.3  # a 100-byte text beside a busy thread, against alone


def text_of(size):
    out, n, i = [], 0, 0
    while n < size:
        w = WORDS[i % len(WORDS)] + str(i % 97)
        out.append(w)
        n += len(w) + 1
        i += 1
    return " ".join(out)[:size]


def calls_per_second(call, seconds):
    """Calls of `call` in about `seconds`, per second."""
    n, start = 0, time.perf_counter()
    deadline = start + seconds
    while True:
        for _ in range(16):
            call()
        n += 16
        now = time.perf_counter()
        if now >= deadline:
            return n / (now - start)


def beside_busy(call, seconds):
    """calls_per_second() while another thread spins in pure Python."""
    stop = threading.Event()

    def spin():
        x = 0
        while not stop.is_set():
            x += 1

    t = threading.Thread(target=spin)
    t.start()
    try:
        time.sleep(0.01)  # spinning
        n, start = 0, time.perf_counter()
        while time.perf_counter() - start < seconds:
            call()
            n += 1
        return n / (time.perf_counter() - start)
    finally:
        stop.set()
        t.join()


def in_parallel(call, threads, seconds):
    """Calls per second of `threads` Python threads each calling `call`."""
    counts = [0] * threads
    go = threading.Barrier(threads + 1)
    stop = threading.Event()

    def run(k):
        go.wait()
        n = 0
        while not stop.is_set():
            for _ in range(8):
                call()
            n += 8
        counts[k] = n

    pool = [threading.Thread(target=run, args=(k,)) for k in range(threads)]
    for t in pool:
        t.start()
    go.wait()
    start = time.perf_counter()
    time.sleep(seconds)
    stop.set()
    for t in pool:
        t.join()
    return sum(counts) / (time.perf_counter() - start)


def measure(call, policies, rounds, seconds, threads):
    """{policy: {"alone", "busy", "parallel"}: best calls/s}, the policies
    (a threshold each) alternating round by round."""
    best = {p: {"alone": 0.0, "busy": 0.0, "parallel": 0.0} for p in policies}
    for _ in range(rounds):
        for name, threshold in policies.items():
            _vorntext._release_gil_above(threshold)
            b = best[name]
            b["alone"] = max(b["alone"], calls_per_second(call, seconds))
            b["busy"] = max(b["busy"], beside_busy(call, seconds))
            b["parallel"] = max(b["parallel"], in_parallel(call, threads, seconds))
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer, shorter rounds: noisier figures")
    parser.add_argument("--threads", type=int, default=4, help="Python threads calling at once (default 4)")
    args = parser.parse_args()
    rounds, seconds = (2, 0.1) if args.quick else (5, 0.25)
    module = _vorntext._release_gil_above(0)
    _vorntext._release_gil_above(module)
    policies = {"kept": 1 << 62, "let go": 0}

    print(f"GIL policy: calls/s, best of {rounds} rounds of {seconds} s; threshold {module} ns of work "
          f"(the module's); {args.threads} threads for 'at once'; load {os.getloadavg()[0]:.1f}, "
          f"{os.cpu_count()} CPUs\n")
    print("| Call | alone: kept | let go | beside a busy thread: kept | let go | "
          f"{args.threads} threads at once: kept | let go | the module | beside busy / alone |")
    print("|---|---:|---:|---:|---:|---:|---:|---|---:|")
    sizes = [100, 512, 2048, 4096, 8192, 12_000, 16_384, 32_768]
    verdicts = []
    for size in sizes:
        text = text_of(size)
        best = measure(lambda: vorntext.fingerprint(text), policies, rounds, seconds, args.threads)
        k, g = best["kept"], best["let go"]
        # What the module does at this size (its estimate: 2 ns a byte, python/src/gil.h).
        m = g if 2 * size >= module else k
        ratio = m["busy"] / m["alone"]
        print(f"| fingerprint(), {size:,} B | {k['alone']:,.0f} | {g['alone']:,.0f} | {k['busy']:,.0f} | "
              f"{g['busy']:,.0f} | {k['parallel']:,.0f} | {g['parallel']:,.0f} | "
              f"{'lets go' if m is g else 'keeps'} | {ratio:.2f}x |")
        if size == 100:
            verdicts.append(f"- 100-byte text beside a busy thread: {ratio:.2f}x its speed alone "
                            f"(target >= {TARGET}x: {'met' if ratio >= TARGET else 'NOT met'})")
        if size == 12_000:
            verdicts.append(f"- 12 KB text alone: {m['alone'] / g['alone']:.2f}x the speed with the GIL always let go "
                            "(target: not slower, 1.0x within the noise)")
    a, b = vorntext.fingerprint(text_of(100)), vorntext.fingerprint(text_of(200))
    best = measure(lambda: vorntext.similarity(a, b), {"kept": 1 << 62}, rounds, seconds, args.threads)
    k = best["kept"]
    print(f"| similarity() | {k['alone']:,.0f} | | {k['busy']:,.0f} | | {k['parallel']:,.0f} | | keeps | "
          f"{k['busy'] / k['alone']:.2f}x |")
    _vorntext._release_gil_above(module)
    print()
    print("\n".join(verdicts))
    print(f"(load {os.getloadavg()[0]:.1f} at the end)")


if __name__ == "__main__":
    main()
