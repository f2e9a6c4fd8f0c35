#!/usr/bin/env python3
"""Scores vorn-text dedup's pairs against the planted near-duplicates.

A pair is a true near-duplicate when the true Jaccard similarity of the two
documents' shingle sets (every three consecutive words of the lowercased text,
split at white space; all words when there are fewer than three) is at least
the threshold. The candidates for that are every pair within a family of
make_planted.py plus every reported pair, so a reported pair of unrelated
documents is judged by its true similarity too.

  recall     true near-duplicates reported / true near-duplicates
  precision  reported pairs that are true near-duplicates / reported pairs

Also printed: the share of reported pairs that are planted (whatever their
similarity), and both figures again without the pairs whose true similarity
lies within MARGIN of the threshold, where a 128-lane estimate (standard
deviation about 0.04 at 0.65, 0.035 at 0.8) cannot tell the sides apart.

With --truth T the pairs are judged against the true similarity T instead
of the threshold dedup ran with (to see what a lower or higher threshold
trades). --brief prints only the RESULT line.

Usage: score.py CORPUS_DIR DEDUP_OUTPUT THRESHOLD [MARGIN] [--truth T] [--brief]
"""
import collections
import itertools
import json
import os
import sys


def shingles(path):
    with open(path, encoding="utf-8") as f:
        words = f.read().lower().split()
    if not words:
        return frozenset()
    if len(words) < 3:
        return frozenset([tuple(words)])
    return frozenset(tuple(words[i:i + 3]) for i in range(len(words) - 2))


def jaccard(a, b):
    return len(a & b) / len(a | b) if a or b else 1.0


def main():
    args = sys.argv[1:]
    brief = "--brief" in args
    if brief:
        args.remove("--brief")
    truth_at = None
    if "--truth" in args:
        i = args.index("--truth")
        truth_at = float(args[i + 1])
        del args[i:i + 2]
    corpus, output, threshold = args[0], args[1], float(args[2])
    margin = float(args[3]) if len(args) > 3 else 0.05
    if truth_at is not None:
        threshold = truth_at
    docs = os.path.join(corpus, "docs")
    families = collections.defaultdict(list)
    with open(os.path.join(corpus, "families.tsv"), encoding="utf-8") as f:
        next(f)
        for line in f:
            rel, family, _ = line.rstrip("\n").split("\t")
            families[family].append(rel)

    reported = {}
    with open(output, encoding="utf-8") as f:
        for line in f:
            r = json.loads(line)
            if r["type"] == "pair":
                a, b = (os.path.relpath(r[k], docs) for k in ("a", "b"))
                reported[tuple(sorted((a, b)))] = r["similarity"]

    cache = {}

    def sh(rel):
        if rel not in cache:
            cache[rel] = shingles(os.path.join(docs, rel))
        return cache[rel]

    planted = {tuple(sorted(p)) for members in families.values() for p in itertools.combinations(members, 2)}
    true_sim = {p: jaccard(sh(p[0]), sh(p[1])) for p in planted | set(reported)}
    truth = {p for p, s in true_sim.items() if s >= threshold}
    hits = truth & set(reported)
    recall = len(hits) / len(truth) if truth else 1.0
    precision = len(hits) / len(reported) if reported else 1.0

    report = print if not brief else (lambda *a, **k: None)
    report(f"planted pairs: {len(planted)}, of them at true similarity >= {threshold}: {len(truth & planted)}")
    report(f"reported pairs: {len(reported)} ({len(set(reported) - planted)} outside the planted families)")
    report(f"recall:    {recall:.4f} ({len(hits)} of {len(truth)} true near-duplicates reported)")
    report(f"precision: {precision:.4f} ({len(hits)} of {len(reported)} reported pairs at true similarity >= {threshold})")
    report(f"planted:   {len(set(reported) & planted) / len(reported) if reported else 1.0:.4f} of the reported pairs")
    near = {p for p in true_sim if abs(true_sim[p] - threshold) < margin}
    far_truth, far_reported = truth - near, set(reported) - near
    far_hits = far_truth & far_reported
    far_recall = len(far_hits) / len(far_truth) if far_truth else 1.0
    far_precision = len(far_hits) / len(far_reported) if far_reported else 1.0
    report(f"without the {len(near)} pairs within {margin} of the threshold: recall {far_recall:.4f} "
          f"({len(far_hits)} of {len(far_truth)}), precision {far_precision:.4f} ({len(far_hits)} of {len(far_reported)})")
    missed = sorted(true_sim[p] for p in truth - set(reported))
    wrong = sorted(true_sim[p] for p in set(reported) - truth)
    if missed:
        report(f"missed, by true similarity: {', '.join(f'{s:.3f}' for s in missed)}")
    if wrong:
        report(f"reported below the threshold, by true similarity: {', '.join(f'{s:.3f}' for s in wrong)}")
    errors = [reported[p] - true_sim[p] for p in reported]
    if errors:
        mean = sum(errors) / len(errors)
        sd = (sum((e - mean) ** 2 for e in errors) / len(errors)) ** 0.5
        report(f"estimate minus true similarity over the reported pairs: mean {mean:+.4f}, sd {sd:.4f}")
    # The planted pairs' true similarities, in twentieths, to show how many sit near the threshold.
    bins = collections.Counter(min(int(true_sim[p] * 20), 19) for p in planted)
    report("planted pairs by true similarity: " +
          ", ".join(f"{b / 20:.2f}-{(b + 1) / 20:.2f}: {bins[b]}" for b in sorted(bins)))
    print(f"RESULT recall={recall:.4f} precision={precision:.4f} far_recall={far_recall:.4f} "
          f"far_precision={far_precision:.4f}")


if __name__ == "__main__":
    main()
