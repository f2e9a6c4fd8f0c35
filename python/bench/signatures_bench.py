"""Documents and MB per second of vorntext.signatures() beside the same work
done in C++ (python_bench_baseline: the library's C function over the same
texts on the same number of threads), measured in the same run, in
alternating rounds; the best round of each counts.

Texts: the 500 Brown documents (scripts/fetch-corpora.sh fetches them) and
the same text cut into pieces of about 100 bytes at word boundaries. Python
gets them as str (what a pipeline holds) and as UTF-8 bytes; the C++
program reads the bytes from a file.

    cmake --build --preset default --target run-python-bench
    (or: PYTHONPATH=build/default/python /usr/bin/python3 python/bench/signatures_bench.py
         --baseline build/default/python/python_bench_baseline [--quick])
"""

import argparse
import json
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
    best = float("inf")
    for _ in range(reps):
        start = time.perf_counter()
        vorntext.signatures(texts, threads=threads)
        best = min(best, time.perf_counter() - start)
    return best


def best_cxx(baseline, path, threads, reps):
    out = subprocess.run([baseline, str(path), str(threads), str(reps)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)["seconds"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline", required=True, help="the python_bench_baseline program")
    parser.add_argument("--quick", action="store_true", help="fewer rounds: noisier figures")
    args = parser.parse_args()
    rounds, reps = (3, 1) if args.quick else (10, 2)

    documents = brown_documents()
    sets = {"Brown documents": documents, "100-byte texts": pieces(documents)}
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, texts in sets.items():
            encoded = [t.encode() for t in texts]
            path = pathlib.Path(tmp, "texts")
            path.write_bytes(b"\0".join(encoded))
            size = sum(map(len, encoded))
            for threads in (1, 2):
                best = {"C++": float("inf"), "str": float("inf"), "bytes": float("inf")}
                for _ in range(rounds):
                    best["C++"] = min(best["C++"], best_cxx(args.baseline, path, threads, reps))
                    best["str"] = min(best["str"], best_python(texts, threads, reps))
                    best["bytes"] = min(best["bytes"], best_python(encoded, threads, reps))
                rows.append((name, threads, len(texts), size, best))
                print(f"measured {name}, {threads} thread(s)", file=sys.stderr)

    print(f"vorntext.signatures() against C++ doing the same work (best of {rounds} rounds of {reps})\n")
    print("| Texts | Threads | C++ docs/s | C++ MB/s | Python str docs/s | MB/s | ratio | "
          "Python bytes docs/s | MB/s | ratio | Target |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for name, threads, n, size, best in rows:
        cells = []
        for side in ("C++", "str", "bytes"):
            cells += [f"{n / best[side]:,.0f}", f"{size / best[side] / 1e6:.1f}"]
            if side != "C++":
                cells.append(f"{best['C++'] / best[side]:.2f}x")
        target = TARGETS[name]
        worst = min(best["C++"] / best["str"], best["C++"] / best["bytes"])
        verdict = f">= {target}x {'met' if worst >= target else 'NOT met'}"
        print(f"| {name} ({n} texts, {size / 1e6:.1f} MB) | {threads} | " + " | ".join(cells) + f" | {verdict} |")
    print()
    for name in sets:
        one, two = (r[4] for r in rows if r[0] == name)
        print(f"- {name}, 2 threads against 1: C++ {one['C++'] / two['C++']:.2f}x, "
              f"Python str {one['str'] / two['str']:.2f}x, bytes {one['bytes'] / two['bytes']:.2f}x")


if __name__ == "__main__":
    main()
