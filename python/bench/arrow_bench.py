"""vorntext.signatures() over an Arrow string column against the same texts
as a Python list, with the peak memory of each, measured in the same run.

Each case runs in a child process of its own, in alternating rounds (the
best time of each counts): it builds its input, then its peak resident
memory is reset and read again after the call (/proc/self/clear_refs), so
the peak is that of the call with its input held. The Arrow column is one
array of type string over two large buffers (offsets and data), exported
through __arrow_c_array__ by the ctypes producer of python/tests/arrow_c.py;
the list holds the same texts as str. A third case is what an Arrow column
costs when it must first become a list: the conversion (the fastest there is,
in C: one str per text) and the call. With --baseline, the same work done by
C++ on plain threads (python_bench_baseline): the bound of any Python path,
so that how far the Arrow path is from it shows what is left to take.

Texts: the 500 Brown documents (about 12 KB each; scripts/fetch-corpora.sh
fetches them) and the same text cut into pieces of about 100 bytes at word
boundaries, 10 and 5 times over.

    cmake --build --preset default --target run-arrow-bench
    (or: PYTHONPATH=build/default/python /usr/bin/python3 python/bench/arrow_bench.py [--quick]
         [--baseline build/default/python/python_bench_baseline])
"""

import argparse
import array
import ctypes
import gc
import json
import os
import pathlib
import platform
import re
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python" / "tests"))

from signatures_bench import best_cxx, brown_documents, pieces  # noqa: E402  (beside this file)

MODES = ("arrow", "list", "arrow to list")
# How much faster the Arrow path must be: at least 1.5 times for short texts,
# no slower for documents (within 3%, the noise of a shared machine).
TARGETS = {"100-byte texts": 1.5, "documents": 0.97}


def write_texts(texts, stem):
    """The texts as an Arrow string array's two buffers, in two files, and
    separated by NUL bytes for the C++ baseline in a third."""
    data = [t.encode() for t in texts]
    offsets = array.array("i", [0])
    for d in data:
        offsets.append(offsets[-1] + len(d))
    pathlib.Path(stem + ".data").write_bytes(b"".join(data))
    pathlib.Path(stem + ".offsets").write_bytes(offsets.tobytes())
    pathlib.Path(stem + ".nul").write_bytes(b"\0".join(data))


def memory():
    status = pathlib.Path("/proc/self/status").read_text()
    return {k: int(v) * 1024 for k, v in re.findall(r"^(VmRSS|VmHWM):\s+(\d+) kB", status, re.M)}


def child(stem, mode, threads, reps):
    """One case: prints its best time, the memory its input holds and the
    call's peak, as JSON."""
    import vorntext
    from arrow_c import ArrayExport
    from vorntext import _vorntext

    gc.collect()
    before = memory()["VmRSS"]
    buffers = []
    for suffix in (".offsets", ".data"):
        path = pathlib.Path(stem + suffix)
        buf = ctypes.create_string_buffer(path.stat().st_size)
        with open(path, "rb") as f:
            f.readinto(buf)
        buffers.append(buf)
    n = len(buffers[0]) // 4 - 1
    column = ArrayExport.over("u", n, [None] + buffers)
    if mode == "list":
        texts = _vorntext._arrow_texts(column)
        del column, buffers
        gc.collect()
        run = lambda: vorntext.signatures(texts, threads=threads)  # noqa: E731
    elif mode == "arrow":
        run = lambda: vorntext.signatures(column, threads=threads)  # noqa: E731
    else:
        run = lambda: vorntext.signatures(_vorntext._arrow_texts(column), threads=threads)  # noqa: E731
    held = memory()["VmRSS"] - before
    best, peak = float("inf"), None
    for _ in range(reps):
        gc.collect()
        pathlib.Path("/proc/self/clear_refs").write_text("5")  # VmHWM := VmRSS
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
        assert len(result.signatures) == n
        if peak is None:
            peak = memory()["VmHWM"] - before
        del result
    print(json.dumps({"seconds": best, "held": held, "peak": peak, "texts": n}))


def measure(stem, mode, threads, reps):
    out = subprocess.run([sys.executable, __file__, "--child", stem, mode, str(threads), str(reps)], check=True,
                         capture_output=True, text=True, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    return json.loads(out.stdout)


def mib(n):
    return f"{n / 2**20:.1f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds: noisier figures")
    parser.add_argument("--baseline", help="the python_bench_baseline program: C++ doing the same work")
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        stem, mode, threads, reps = args.child
        return child(stem, mode, None if threads == "0" else int(threads), int(reps))
    rounds, reps = (2, 2) if args.quick else (5, 3)

    documents = brown_documents()
    sets = {"100-byte texts": pieces(documents) * 5, "documents": documents * 10}
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")), "?")
    print(f"Machine: {cpu}, {os.cpu_count()} CPUs ({len(os.sched_getaffinity(0))} usable), "
          f"load average {os.getloadavg()[0]:.1f} at the start; Python {platform.python_version()}\n")
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, texts in sets.items():
            stem = os.path.join(tmp, name.split()[0])
            write_texts(texts, stem)
            size = sum(len(t.encode()) for t in texts)
            for threads in (1, 0):
                best = {m: None for m in MODES}
                cxx = float("inf")
                for _ in range(rounds):
                    if args.baseline:
                        # "all": every CPU this process may use, as signatures() takes them.
                        cxx = min(cxx, best_cxx(args.baseline, stem + ".nul",
                                                threads or len(os.sched_getaffinity(0)), reps))
                    for mode in MODES:
                        got = measure(stem, mode, threads, reps)
                        if best[mode] is None or got["seconds"] < best[mode]["seconds"]:
                            best[mode] = dict(got, peak=(best[mode] or got)["peak"], held=(best[mode] or got)["held"])
                rows.append((name, threads, len(texts), size, best, cxx))
                print(f"measured {name}, threads={threads or 'all'}", file=sys.stderr)

    print(f"signatures() over an Arrow string column and over a list of str (best of {rounds} rounds of {reps})\n")
    print("| Texts | Threads | Arrow s | list s | list / Arrow | Arrow to list, then list s | / Arrow | "
          "Arrow: input, peak MiB | list: input, peak MiB | Arrow to list: peak MiB | Target: against list; "
          "against Arrow to list |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for name, threads, n, size, best, _ in rows:
        a, l, c = (best[m] for m in MODES)
        ratio, converted = l["seconds"] / a["seconds"], c["seconds"] / a["seconds"]
        target = TARGETS[name]
        verdict = "; ".join("met" if r >= target else "NOT met" for r in (ratio, converted))
        print(f"| {name} ({n} texts, {size / 1e6:.1f} MB) | {threads or 'all'} | {a['seconds']:.4f} | "
              f"{l['seconds']:.4f} | {ratio:.2f}x | {c['seconds']:.4f} | {converted:.2f}x | "
              f"{mib(a['held'])}, {mib(a['peak'])} | {mib(l['held'])}, {mib(l['peak'])} | {mib(c['peak'])} | "
              f">= {target}x: {verdict} |")
    print("\nPeak: the most resident memory during the call, its input included (the result is 1 KiB a text).")
    print("Arrow to list: what an Arrow column costs without this path, converted to str first (in C).")
    if args.baseline:
        print("\nThe bound: C++ doing the same work on plain threads (python_bench_baseline)\n")
        print("| Texts | Threads | C++ s | Arrow / C++ | list / C++ |")
        print("|---|---:|---:|---:|---:|")
        for name, threads, n, size, best, cxx in rows:
            print(f"| {name} | {threads or 'all'} | {cxx:.4f} | {best['arrow']['seconds'] / cxx:.2f}x | "
                  f"{best['list']['seconds'] / cxx:.2f}x |")


if __name__ == "__main__":
    main()
