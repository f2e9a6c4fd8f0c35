"""Documents and MB per second of vorntext.signatures() beside the same work
done in C++ (python_bench_baseline: the library's C function over the same
texts on the same number of threads), measured in the same run, in
alternating rounds, on 1, 2, 4, ... threads up to the CPUs this process may
use; the best round of each counts. With each row: the load average (the
machine may be shared) and the CPU time per document of the Python call,
all threads counted, which the load does not change.

Texts: the 500 Brown documents (about 12 KB each; scripts/fetch-corpora.sh
fetches them) sixteen times over, and the same text cut into pieces of about
100 bytes at word boundaries, ten times over. Python gets them as str (what
a pipeline holds) and as UTF-8 bytes; the C++ program reads the bytes from
a file.

    cmake --build --preset default --target run-python-bench
    (or: PYTHONPATH=build/default/python /usr/bin/python3 python/bench/signatures_bench.py
         --baseline build/default/python/python_bench_baseline [--quick])
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import vorntext

ROOT = pathlib.Path(__file__).resolve().parents[2]
TARGETS = {"Brown documents": 0.9, "100-byte texts": 0.7}


def brown_documents():
    corpora = subprocess.run([str(ROOT / "scripts" / "fetch-corpora.sh")], check=True, capture_output=True,
                             text=True).stdout.strip()
    return [p.read_text(encoding="utf-8") for p in sorted(pathlib.Path(corpora, "brown").glob("*.txt"))]


def pieces(documents, size=100):
    """The documents' words in consecutive texts of about `size` bytes."""
    out, words, length = [], [], 0
    for doc in documents:
        for word in doc.split():
            words.append(word)
            length += len(word.encode()) + 1
            if length >= size:
                out.append(" ".join(words))
                words, length = [], 0
    return out


def best_python(texts, threads, reps):
    """The best wall time of `reps` calls, and the CPU time of that call."""
    best, cpu = float("inf"), 0.0
    for _ in range(reps):
        start, used = time.perf_counter(), time.process_time()
        vorntext.signatures(texts, threads=threads)
        seconds = time.perf_counter() - start
        if seconds < best:
            best, cpu = seconds, time.process_time() - used
    return best, cpu


def best_cxx(baseline, path, threads, reps):
    out = subprocess.run([baseline, str(path), str(threads), str(reps)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)["seconds"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline", required=True, help="the python_bench_baseline program")
    parser.add_argument("--quick", action="store_true", help="fewer rounds: noisier figures")
    args = parser.parse_args()
    rounds, reps = (2, 1) if args.quick else (5, 2)
    cpus = len(os.sched_getaffinity(0))
    counts = [1]
    while counts[-1] * 2 < cpus:
        counts.append(counts[-1] * 2)
    if counts[-1] != cpus:
        counts.append(cpus)

    documents = brown_documents()
    sets = {"Brown documents": documents * 16, "100-byte texts": pieces(documents) * 10}
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, texts in sets.items():
            encoded = [t.encode() for t in texts]
            path = pathlib.Path(tmp, "texts")
            path.write_bytes(b"\0".join(encoded))
            size = sum(map(len, encoded))
            for threads in counts:
                best = {"C++": float("inf"), "str": float("inf"), "bytes": float("inf")}
                cpu = {}
                for _ in range(rounds):
                    best["C++"] = min(best["C++"], best_cxx(args.baseline, path, threads, reps))
                    for side, given in (("str", texts), ("bytes", encoded)):
                        seconds, used = best_python(given, threads, reps)
                        if seconds < best[side]:
                            best[side], cpu[side] = seconds, used
                rows.append((name, threads, len(texts), size, best, cpu, os.getloadavg()[0]))
                print(f"measured {name}, {threads} thread(s)", file=sys.stderr)

    print(f"vorntext.signatures() against C++ doing the same work (best of {rounds} rounds of {reps}; "
          f"{cpus} CPUs)\n")
    print("| Texts | Threads | C++ docs/s | C++ MB/s | Python str docs/s | MB/s | ratio | "
          "Python bytes docs/s | MB/s | ratio | Target | CPU us/doc (str, bytes) | Load |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---:|---:|")
    for name, threads, n, size, best, cpu, load in rows:
        cells = []
        for side in ("C++", "str", "bytes"):
            cells += [f"{n / best[side]:,.0f}", f"{size / best[side] / 1e6:.1f}"]
            if side != "C++":
                cells.append(f"{best['C++'] / best[side]:.2f}x")
        target = TARGETS[name]
        worst = min(best["C++"] / best["str"], best["C++"] / best["bytes"])
        verdict = f">= {target}x {'met' if worst >= target else 'NOT met'}"
        per_doc = f"{1e6 * cpu['str'] / n:.2f}, {1e6 * cpu['bytes'] / n:.2f}"
        print(f"| {name} ({n} texts, {size / 1e6:.1f} MB) | {threads} | " + " | ".join(cells) +
              f" | {verdict} | {per_doc} | {load:.1f} |")
    print()
    for name in sets:
        mine = [r for r in rows if r[0] == name]
        one, most = mine[0][4], mine[-1][4]
        print(f"- {name}, {mine[-1][1]} threads against 1: C++ {one['C++'] / most['C++']:.2f}x, "
              f"Python str {one['str'] / most['str']:.2f}x, bytes {one['bytes'] / most['bytes']:.2f}x")


if __name__ == "__main__":
    main()
