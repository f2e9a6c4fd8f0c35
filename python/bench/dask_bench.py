"""Documents per second of vorntext.dask.dedup() on a LocalCluster of 1 and
of 2 worker processes (one thread each), beside vorn-text dedup in one
process on the same JSON Lines corpus, with each worker's peak memory.

The corpus: synthetic documents (--documents, words from a 5,000-word
vocabulary, a quarter of them edited copies of another), or the planted
benchmark's texts (--planted DIR: bench/dedup/run.sh's corpus/docs).

Usage: PYTHONPATH=build/ci/python /usr/bin/python3 python/bench/dask_bench.py
           --cli build/ci/tools/vorn-text [--documents N | --planted DIR] [--partitions P]
"""

import argparse
import json
import os
import pathlib
import random
import resource
import subprocess
import tempfile
import time

import dask.bag
from distributed import Client, LocalCluster

import vorntext.dask


def synthetic(n, seed=1):
    rng = random.Random(seed)
    vocab = [f"w{i}" for i in range(5000)]
    docs = []
    for i in range(n):
        if docs and rng.random() < 0.25:
            words = docs[rng.randrange(len(docs))]["text"].split()
            for _ in range(rng.randint(0, 3)):
                words[rng.randrange(len(words))] = rng.choice(vocab)
        else:
            words = [rng.choice(vocab) for _ in range(rng.randint(40, 120))]
        docs.append({"id": f"d{i}", "text": " ".join(words)})
    return docs


def planted(directory):
    return [{"id": str(p.relative_to(directory)), "text": p.read_text(encoding="utf-8", errors="replace")}
            for p in sorted(pathlib.Path(directory).rglob("*")) if p.is_file()]


def run_cli(cli, path):
    start = time.perf_counter()
    subprocess.run([cli, "dedup", "--jsonl", path, "--output", os.devnull], check=True,
                   stderr=subprocess.DEVNULL)
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    return seconds, peak


def run_dask(workers, path, partitions):
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                      silence_logs=50) as cluster, Client(cluster) as client:
        client.run(lambda: None)  # the workers are up
        start = time.perf_counter()
        # The input split in `partitions` blocks of the file.
        size = os.path.getsize(path)
        bag = dask.bag.read_text(path, blocksize=max(1 << 20, size // partitions + 1)).map(json.loads)
        found = vorntext.dask.dedup(bag)
        rows = found.shape[0].compute()
        seconds = time.perf_counter() - start
        peaks = client.run(lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
    return seconds, rows, sorted(peaks.values())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--documents", type=int, default=20000)
    ap.add_argument("--planted")
    ap.add_argument("--partitions", type=int, default=8)
    args = ap.parse_args()
    docs = planted(args.planted) if args.planted else synthetic(args.documents)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "docs.jsonl")
        with open(path, "w", encoding="utf-8") as f:
            for d in docs:
                f.write(json.dumps(d) + "\n")
        n = len(docs)
        mb = os.path.getsize(path) / 1e6
        print(f"corpus: {n} documents, {mb:.1f} MB of JSON Lines ({'planted' if args.planted else 'synthetic'})")
        cli_s, cli_peak = run_cli(args.cli, path)
        print(f"vorn-text dedup (one process, every CPU): {n / cli_s:9.0f} documents/s, peak {cli_peak / 1024:.0f} MiB")
        for workers in (1, 2):
            s, rows, peaks = run_dask(workers, path, args.partitions)
            print(f"dask, {workers} worker(s) x 1 thread:        {n / s:9.0f} documents/s "
                  f"({(n / s) / (n / cli_s):.2f}x the program; {rows} documents in clusters), "
                  f"peak per worker {', '.join(f'{p / 1024:.0f}' for p in peaks)} MiB")


if __name__ == "__main__":
    main()
