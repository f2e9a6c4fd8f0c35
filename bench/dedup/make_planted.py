#!/usr/bin/env python3
"""Plants near-duplicates in a corpus of text files, reproducibly.

Every original document is copied to OUT/docs/original/. With probability
--copy-rate it gets a planted copy in OUT/docs/planted/, and with
--second-copy-rate a second one, each made from the original by editing a
fraction of its words drawn uniformly from [--min-edit, --max-edit]. An edit
changes a word (to a word drawn from the whole corpus), deletes it, or moves a
run of one to three words elsewhere in the text. OUT/families.tsv lists every
document with its family (the original's name) and its edit fraction; the
documents of one family are the planted near-duplicate pairs.

Usage: make_planted.py SOURCE_DIR OUT_DIR [--seed N] [options]
"""
import argparse
import os
import random
import sys


def edit(words, fraction, vocabulary, rng):
    words = list(words)
    for _ in range(round(fraction * len(words))):
        if len(words) < 4:
            break
        op = rng.choice(("change", "delete", "move"))
        i = rng.randrange(len(words))
        if op == "change":
            words[i] = rng.choice(vocabulary)
        elif op == "delete":
            del words[i]
        else:
            span = words[i:i + rng.randint(1, 3)]
            del words[i:i + len(span)]
            j = rng.randrange(len(words) + 1)
            words[j:j] = span
    return words


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("source")
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=8)
    ap.add_argument("--copy-rate", type=float, default=0.6)
    ap.add_argument("--second-copy-rate", type=float, default=0.2)
    ap.add_argument("--min-edit", type=float, default=0.01)
    ap.add_argument("--max-edit", type=float, default=0.05)
    a = ap.parse_args()

    rng = random.Random(a.seed)
    names = sorted(n for n in os.listdir(a.source) if os.path.isfile(os.path.join(a.source, n)))
    if not names:
        sys.exit(f"make_planted.py: no files in {a.source}")
    texts = {}
    for n in names:
        with open(os.path.join(a.source, n), encoding="utf-8") as f:
            texts[n] = f.read()
    vocabulary = sorted({w for t in texts.values() for w in t.split()})

    os.makedirs(os.path.join(a.out, "docs", "original"), exist_ok=True)
    os.makedirs(os.path.join(a.out, "docs", "planted"), exist_ok=True)
    rows = []
    for n in names:
        stem = os.path.splitext(n)[0]
        rel = os.path.join("original", n)
        with open(os.path.join(a.out, "docs", rel), "w", encoding="utf-8") as f:
            f.write(texts[n])
        rows.append((rel, stem, 0.0))
        copies = 0
        if rng.random() < a.copy_rate:
            copies = 2 if rng.random() < a.second_copy_rate else 1
        words = texts[n].split()
        for c in range(1, copies + 1):
            fraction = rng.uniform(a.min_edit, a.max_edit)
            edited = edit(words, fraction, vocabulary, rng)
            rel = os.path.join("planted", f"{stem}-{c}.txt")
            lines = [" ".join(edited[k:k + 16]) for k in range(0, len(edited), 16)]
            with open(os.path.join(a.out, "docs", rel), "w", encoding="utf-8") as f:
                f.write("\n".join(lines) + "\n")
            rows.append((rel, stem, fraction))
    with open(os.path.join(a.out, "families.tsv"), "w", encoding="utf-8") as f:
        f.write("path\tfamily\tedit_fraction\n")
        for rel, family, fraction in rows:
            f.write(f"{rel}\t{family}\t{fraction:.4f}\n")
    planted = sum(1 for r in rows if r[2] > 0)
    print(f"{len(rows)} documents, {planted} planted copies of {len(names)} originals (seed {a.seed})", file=sys.stderr)


if __name__ == "__main__":
    main()
