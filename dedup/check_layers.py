#!/usr/bin/python3
"""Checks the engine's include direction: check_layers.py [ROOT]

The engine's layers, lowest first, are io, formats, corpus, search, index and
run: a file of one layer includes headers of its own layer and those below,
never one above. Its public headers (dedup/include/vorn/dedup/LAYER/NAME.h,
installed) include no private one (dedup/LAYER/NAME.h). Code outside the
engine that ships with it (tools/, python/src/) includes only public ones.
ROOT is the source tree (default: the one holding this script). Prints each
offending include as FILE:LINE and exits 1 when there is one.
"""

import pathlib
import re
import sys

LAYERS = ["io", "formats", "corpus", "search", "index", "run"]
RANK = {name: i for i, name in enumerate(LAYERS)}
# What the engine includes of its own: "dedup/LAYER/..." (private) or
# "vorn/dedup/LAYER/..." (public).
INCLUDE = re.compile(r'^\s*#\s*include\s*"((vorn/)?dedup/([^/"]+)/[^"]+)"')
SOURCES = {".h", ".cpp"}
# Shipped code outside the engine, which sees only its public headers.
OUTSIDE = ["tools", "python/src"]


def includes(path):
    """(line number, header, public, layer) of each engine header `path` includes."""
    for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
        m = INCLUDE.match(line)
        if m:
            yield number, m.group(1), m.group(2) is not None, m.group(3)


def layer_of(root, path):
    """The layer of an engine file and whether it is a public header; (None, _) outside the engine."""
    rel = path.relative_to(root / "dedup").parts
    if rel[:3] == ("include", "vorn", "dedup"):
        return rel[3], True
    return rel[0], False


def check(root):
    problems = []
    engine = root / "dedup"
    for path in sorted(engine.rglob("*")):
        if path.suffix not in SOURCES or "test" in path.relative_to(engine).parts:
            continue
        layer, public = layer_of(root, path)
        rel = path.relative_to(root)
        if layer not in RANK:
            problems.append(f"{rel}: in no layer (dedup/ holds {', '.join(LAYERS)}, lowest first)")
            continue
        for number, header, header_public, header_layer in includes(path):
            where = f"{rel}:{number}: {header}"
            if header_layer not in RANK:
                problems.append(f"{where}: a header in no layer")
            elif RANK[header_layer] > RANK[layer]:
                problems.append(f"{where}: {layer} includes the higher layer {header_layer}")
            if public and not header_public:
                problems.append(f"{where}: a public header includes a private one")
    for outside in OUTSIDE:
        for path in sorted((root / outside).rglob("*")):
            if path.suffix not in SOURCES or "test" in path.relative_to(root / outside).parts:
                continue
            for number, header, header_public, _ in includes(path):
                if not header_public:
                    problems.append(f"{path.relative_to(root)}:{number}: {header}: private to the engine")
    return problems


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    problems = check(root.resolve())
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
