"""Documents per second of vorntext.dask.dedup() on LocalClusters of worker
processes (1 and 2 of one thread each unless --workers says otherwise:
"8" is eight of one thread, "4x2" four of two), beside vorn-text dedup in
one process on the same JSON Lines corpus, with each worker's peak memory,
the bytes the workers sent each other (per document and by stage), the CPU
time of the workers' processes per document (which the machine's load does
not change as it changes the time) and the time the tasks of each stage
took. Each cluster's speed is compared with the first's, measured in the
same run.

The corpus: synthetic documents (--documents, words from a 5,000-word
vocabulary, a quarter of them edited copies of another), or the planted
benchmark's texts (--planted DIR: the docs directory that
bench/dedup/make_planted.py writes).

Usage: PYTHONPATH=build/ci/python /usr/bin/python3 python/bench/dask_bench.py
           --cli build/ci/tools/vorn-text [--documents N | --planted DIR]
           [--per-partition D | --partitions P] [--memory-limit BYTES] [--memory BYTES] [--workers 1,8,4x2]
           [--work-stealing on|off] [--rounds R]
"""

import argparse
import collections
import json
import operator
import os
import pathlib
import random
import resource
import subprocess
import tempfile
import time

from distributed import Client, LocalCluster

import dask
import dask.utils
import vorntext.dask
from vorntext.dask.store import STAY


def synthetic(n, path, seed=1):
    """Writes n documents to path; returns its size in bytes."""
    rng = random.Random(seed)
    vocab = [f"w{i}" for i in range(5000)]
    kept = []  # a sample of earlier texts to copy from: memory stays small
    with open(path, "w", encoding="utf-8") as f:
        for i in range(n):
            if kept and rng.random() < 0.25:
                words = rng.choice(kept).split()
                for _ in range(rng.randint(0, 3)):
                    words[rng.randrange(len(words))] = rng.choice(vocab)
            else:
                words = [rng.choice(vocab) for _ in range(rng.randint(40, 120))]
            text = " ".join(words)
            if len(kept) < 20000:
                kept.append(text)
            else:
                kept[rng.randrange(len(kept))] = text
            f.write(json.dumps({"id": f"d{i}", "text": text}) + "\n")
    return n


def planted(directory, path):
    files = sorted(p for p in pathlib.Path(directory).rglob("*") if p.is_file())
    with open(path, "w", encoding="utf-8") as f:
        for p in files:
            text = p.read_text(encoding="utf-8", errors="replace")
            f.write(json.dumps({"id": str(p.relative_to(directory)), "text": text}) + "\n")
    return len(files)


def run_cli(cli, path):
    start = time.perf_counter()
    subprocess.run([cli, "dedup", "--jsonl", path, "--output", os.devnull], check=True,
                   stderr=subprocess.DEVNULL)
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    return seconds, peak


def worker_stats(dask_worker):
    """Peak resident memory (KiB), bytes received from other workers by key,
    and the CPU seconds the process has used."""
    received = collections.Counter()
    for t in getattr(dask_worker, "transfer_incoming_log", []):
        for key, size in t.get("keys", {}).items():
            received[str(key)] += size
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_maxrss, received, usage.ru_utime + usage.ru_stime


def _stage(key):
    """A task key's function name."""
    name = key if isinstance(key, str) else str(key[0])
    return name.split("-")[0].lstrip("('")


# The stages whose outputs Dask counts as STAY times their bytes (a
# partition's state, vorntext/dask/store.py): their bytes sent are counted
# as they are.
WEIGHED = ("_fingerprint (partition)", "_attach (held)")


def stages_of(collection):
    """Each key's stage (as str(key)): a piece taken from a task's output
    counts as that task's; the pieces of a partition's fingerprints and
    what its attach task keeps are named apart."""
    graph = dict(collection.__dask_graph__())
    parts = sum(1 for k in graph if _stage(k) == "_fingerprint")

    def stage(key):
        task, index = graph.get(key), None
        while isinstance(task, tuple) and task and task[0] is operator.getitem:
            inner, index = task[1], task[2]  # a key, or the getitem of a piece of one
            if isinstance(inner, tuple) and inner and inner[0] is operator.getitem:
                task = inner
            else:
                key, task = inner, graph.get(inner)
        name = _stage(key)
        if name == "_fingerprint":  # the partition itself, or its pieces for the buckets
            name += " (partition)" if index == 0 else " (rows)"
        elif name == "_attach" and index == parts:  # what the partition keeps for the later stages
            name += " (held)"
        return name

    return {str(k): stage(k) for k in graph}


def run_dask(workers, threads, path, blocksize, memory_limit, memory, stealing):
    # The scheduler runs in this process and reads the setting as it starts;
    # the workers get this process's settings from their nannies. They spill
    # only by their processes' memory: what the search stores in files would
    # count in their memory otherwise (Dask sees the bytes it stands for).
    with dask.config.set({"distributed.scheduler.work-stealing": stealing,
                          "distributed.worker.memory.target": False}), \
            LocalCluster(n_workers=workers, threads_per_worker=threads, processes=True, dashboard_address=None,
                         silence_logs=50, memory_limit=memory_limit) as cluster, Client(cluster) as client:
        client.run(lambda: None)  # the workers are up
        idle = client.run(worker_stats)
        start = time.perf_counter()
        found = vorntext.dask.dedup(path, blocksize=blocksize, memory=memory)
        with __import__("distributed").get_task_stream(client) as stream:
            rows = len(found.compute())
        seconds = time.perf_counter() - start
        stats = client.run(worker_stats)
        partitions = found.npartitions
        stage = stages_of(found)
    stages = collections.Counter()
    spans = {}  # each stage's first start and last stop
    began = min((s["start"] for task in stream.data for s in task["startstops"]), default=0)
    for task in stream.data:
        for s in task["startstops"]:
            if s["action"] == "compute":
                name = _stage(task["key"])
                stages[name] += s["stop"] - s["start"]
                first, last = spans.get(name, (s["start"], s["stop"]))
                spans[name] = (min(first, s["start"]), max(last, s["stop"]))
            elif s["action"] == "transfer":
                stages["(transfers)"] += s["stop"] - s["start"]
    cpu = sum(v[2] for v in stats.values()) - sum(v[2] for v in idle.values())
    peaks = sorted(v[0] for v in stats.values())
    idle_peaks = sorted(v[0] for v in idle.values())
    received = collections.Counter()
    for v in stats.values():
        for key, size in v[1].items():
            name = stage.get(key, _stage(key))
            received[name] += size // STAY if name in WEIGHED else size
    timeline = sorted(((a - began, b - began, k) for k, (a, b) in spans.items() if b - a > 0.005))
    return seconds, rows, peaks, idle_peaks, received, stages, partitions, cpu, timeline


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--documents", type=int, default=20000)
    ap.add_argument("--planted")
    ap.add_argument("--per-partition", type=int, default=50000,
                    help="documents per input partition, about (the file is read in blocks of that many)")
    ap.add_argument("--partitions", type=int,
                    help="this many input partitions instead (blocks of the file's size over it): a multiple of "
                         "the worker threads keeps them all busy")
    ap.add_argument("--memory-limit", default="auto", help="each worker's memory limit (Dask spills past 60%%)")
    ap.add_argument("--memory", type=dask.utils.parse_bytes,
                    help="dedup(memory=): what a worker keeps in memory of the search's state, the rest in files "
                         "(default: a quarter of its memory limit)")
    ap.add_argument("--corpus", help="the synthetic corpus's file, written when missing, kept for later runs")
    ap.add_argument("--workers", default="1,2",
                    help="the clusters to run, comma-separated: W worker processes of one thread, or WxT of T threads")
    ap.add_argument("--work-stealing", choices=("on", "off"), default="off",
                    help="the scheduler's work stealing (off: fewer partitions moved between workers)")
    ap.add_argument("--rounds", type=int, default=1, help="the best of this many runs of each (the machine is shared)")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path = args.corpus or os.path.join(tmp, "docs.jsonl")
        if args.planted:
            n = planted(args.planted, path)
        elif os.path.exists(path):
            with open(path, "rb") as f:
                n = sum(1 for _ in f)
        else:
            n = synthetic(args.documents, path)
        size = os.path.getsize(path)
        blocksize = max(1 << 16, -(-size // args.partitions) if args.partitions else size * args.per_partition // n)
        print(f"corpus: {n} documents, {size / 1e6:.1f} MB of JSON Lines "
              f"({'planted' if args.planted else 'synthetic'}); blocks of {blocksize / 1e6:.1f} MB")
        cli_s, cli_peak = min(run_cli(args.cli, path) for _ in range(args.rounds))
        print(f"vorn-text dedup (one process, every CPU): {n / cli_s:9.0f} documents/s, peak {cli_peak / 1024:.0f} MiB"
              f" (load {os.getloadavg()[0]:.1f})")
        # Round after round of every layout, so that a spell of load on a
        # shared machine spoils no layout alone; the best round of each counts.
        layouts = [(w, int(w.partition("x")[0]), int(w.partition("x")[2] or 1)) for w in args.workers.split(",")]
        best = {}
        for _ in range(args.rounds):
            for layout, workers, threads in layouts:
                r = run_dask(workers, threads, path, blocksize, args.memory_limit, args.memory,
                             args.work_stealing == "on")
                if layout not in best or r[0] < best[layout][0]:
                    best[layout] = (*r, os.getloadavg()[0])
        first = layouts[0][0]
        for layout, workers, threads in layouts:
            s, rows, peaks, idle, received, stages, parts, cpu, timeline, load = best[layout]
            print(f"dask, {workers} worker(s) x {threads} thread(s):   {n / s:9.0f} documents/s "
                  f"({best[first][0] / s:.2f}x {first}; {(n / s) / (n / cli_s):.2f}x the program; {parts} partitions; "
                  f"{rows} documents in clusters; workers' CPU {1e6 * cpu / n:.1f} us a document; load {load:.1f})")
            limit = "" if args.memory_limit == "auto" else f", limit {args.memory_limit}"
            limit += "" if args.memory is None else f", memory={args.memory}"
            print(f"  peak per worker {', '.join(f'{p / 1024:.0f}' for p in peaks)} MiB "
                  f"(idle {', '.join(f'{p / 1024:.0f}' for p in idle)} MiB{limit}); "
                  f"{sum(received.values()) / 1e6:.1f} MB sent between workers "
                  f"({sum(received.values()) / n:.0f} bytes a document: "
                  + ", ".join(f"{k} {v / n:.0f}" for k, v in received.most_common()) + ")")
            total = sum(v for k, v in stages.items() if k != "(transfers)")
            print("  task time by stage: " + ", ".join(
                f"{k} {v:.1f} s ({100 * v / total:.0f}%)" if k != "(transfers)" else f"{k} {v:.1f} s"
                for k, v in stages.most_common()))
            print("  stages from the first task's start: " +
                  ", ".join(f"{k} {a:.2f}-{b:.2f} s" for a, b, k in timeline))
        if "1" in best and "8" in best:
            ratio = best["1"][0] / best["8"][0]
            print(f"- 8 workers against 1: {ratio:.2f}x (target >= 5x: {'met' if ratio >= 5 else 'NOT met'}; "
                  f"load {best['1'][-1]:.1f} and {best['8'][-1]:.1f})")


if __name__ == "__main__":
    main()
