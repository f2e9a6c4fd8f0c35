#!/usr/bin/env python3
"""Writes a JSON Lines corpus of a given size to standard output.

Round after round, every document of SOURCE_DIR is written with fresh edits
(a different fraction of its words changed, deleted or moved in each
round, as make_planted.py edits them), so each round is a new family of
near-duplicates of the originals rather than exact copies; with probability
--copy-rate a document also gets a near-duplicate within its round. Records
are {"id": ..., "text": ..., "quality": ...} until --bytes of them are out.

Usage: make_jsonl.py SOURCE_DIR --bytes N [--seed N] | zstd >corpus.jsonl.zst
"""
import argparse
import json
import os
import random
import sys

from make_planted import edit


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("source")
    ap.add_argument("--bytes", type=int, required=True)
    ap.add_argument("--seed", type=int, default=8)
    ap.add_argument("--copy-rate", type=float, default=0.3)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    names = sorted(n for n in os.listdir(a.source) if os.path.isfile(os.path.join(a.source, n)))
    words = {}
    for n in names:
        with open(os.path.join(a.source, n), encoding="utf-8") as f:
            words[n] = f.read().split()
    vocabulary = sorted({w for ws in words.values() for w in ws})
    out = sys.stdout
    written = documents = 0
    round_ = 0
    while written < a.bytes:
        round_ += 1
        for n in names:
            copies = 2 if rng.random() < a.copy_rate else 1
            # The first round keeps the originals; later ones are edited
            # enough (10-30%) to be families of their own.
            base = words[n] if round_ == 1 else edit(words[n], rng.uniform(0.1, 0.3), vocabulary, rng)
            for c in range(copies):
                text = base if c == 0 else edit(base, rng.uniform(0.01, 0.05), vocabulary, rng)
                line = json.dumps({"id": f"{n}-{round_}-{c}", "text": " ".join(text),
                                   "quality": rng.randrange(1000)}) + "\n"
                out.write(line)
                written += len(line)
                documents += 1
                if written >= a.bytes:
                    break
            if written >= a.bytes:
                break
    print(f"{documents} documents, {written} bytes in {round_} rounds (seed {a.seed})", file=sys.stderr)


if __name__ == "__main__":
    main()
