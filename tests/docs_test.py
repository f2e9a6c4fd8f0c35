"""The documentation holds: every page's headings step down one level at a
time under one title; every link between pages reaches a file and a heading
that exist; every path of the tree that a page names in code exists; the
whole programs on the C and C++ page are tests/c_example.c and the installed
engine's test program; and every `$` command of a
```console block, run with the built vorn-text in a scratch directory beside
the checkout's files, prints what the page shows (times, rates and memory
figures aside). With --python, the README's Python examples also run as a
doctest against the build tree's package.

Usage: docs_test.py SOURCE_DIR VORN_TEXT [--python PYTHONPATH]
"""

import argparse
import doctest
import glob
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^```(\S*)\s*$")
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
CODE_SPAN = re.compile(r"`([^`\n]+)`")

# What changes from run to run in the program's summaries: seconds, rates,
# memory figures, and when an index's documents were added.
VOLATILE = [
    (re.compile(r"\b\d+(\.\d+)? s\b"), "N s"),
    (re.compile(r"\b\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\b"), "TIME"),
    (re.compile(r"\(\d+ documents/s\)"), "(N documents/s)"),
    (re.compile(r"memory \d+(\.\d+)? [KMGT]?i?B of \d+(\.\d+)? [KMGT]?i?B"), "memory N of N"),
]

failures = []


def fail(page, line, message):
    failures.append(f"{page}:{line}: {message}")


def pages(root):
    found = [root / "README.md", root / "CONTRIBUTING.md", root / "CHANGELOG.md"]
    found += sorted((root / "docs").glob("*.md"))
    return found


def blocks(text):
    """Yields (kind, first line number, lines) for the fenced code blocks, and
    ("prose", n, [line]) for every other line, in order."""
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            yield "prose", i + 1, [lines[i]]
            i += 1
            continue
        start = i
        i += 1
        while i < len(lines) and lines[i] != "```":
            i += 1
        yield m.group(1) or "text", start + 1, lines[start + 1 : i]
        i += 1


def slug(heading):
    """The anchor a heading gets: lowercase, punctuation dropped, spaces as hyphens."""
    s = heading.strip().lower()
    s = re.sub(r"[^\w\- ]", "", s)
    return s.replace(" ", "-")


def anchors(path):
    seen = {}
    out = set()
    for kind, _, lines in blocks(path.read_text(encoding="utf-8")):
        if kind == "prose" and lines[0].startswith("#"):
            s = slug(lines[0].lstrip("#"))
            n = seen.get(s, 0)
            seen[s] = n + 1
            out.add(s if n == 0 else f"{s}-{n}")
    return out


def check_headings(page, rel):
    level = 0
    titles = 0
    for kind, n, lines in blocks(page.read_text(encoding="utf-8")):
        m = re.match(r"^(#+) ", lines[0]) if kind == "prose" else None
        if not m:
            continue
        depth = len(m.group(1))
        if depth == 1:
            titles += 1
            if n != 1:
                fail(rel, n, "the title must be the first line")
        elif depth > level + 1:
            fail(rel, n, f"heading jumps from level {level} to {depth}")
        level = depth
    if titles != 1:
        fail(rel, 1, f"{titles} titles (# headings); a page has one")


def check_links(root, page, rel):
    for kind, n, lines in blocks(page.read_text(encoding="utf-8")):
        if kind != "prose":
            continue
        for target in LINK.findall(lines[0]):
            if re.match(r"^[a-z]+:", target):
                continue  # a web address
            file, _, anchor = target.partition("#")
            dest = (page.parent / file).resolve() if file else page
            if not dest.exists():
                fail(rel, n, f"link to a missing file: {target}")
            elif anchor and (dest.suffix != ".md" or anchor not in anchors(dest)):
                fail(rel, n, f"link to a missing heading: {target}")


def named_paths(text):
    """(line, token) for each token in code (spans and blocks) that looks like
    a path in the tree."""
    for kind, n, lines in blocks(text):
        if kind == "prose":
            line = lines[0]
            if line.startswith("    "):
                pieces = [line]
            else:
                pieces = CODE_SPAN.findall(line)
            for piece in pieces:
                for token in piece.split():
                    yield n, token
        else:
            for k, line in enumerate(lines):
                for token in line.split():
                    yield n + 1 + k, token


def check_paths(root, page, rel, top):
    for n, token in named_paths(page.read_text(encoding="utf-8")):
        token = token.strip("\"'(),;:.`").removeprefix("./")
        first = token.split("/", 1)[0]
        if "/" not in token or first not in top or re.search(r"[<>{}$=]", token):
            continue
        if not glob.glob(str(root / token)):
            fail(rel, n, f"names {token}, which is not in the tree")


def check_c_example(root):
    """The C and C++ pages' whole programs are the files the tests build."""
    page = root / "docs" / "c-and-cpp.md"
    text = page.read_text(encoding="utf-8")
    for kind, path in (("c", "tests/c_example.c"), ("cpp", "packaging/test/dedup_consumer/consumer.cpp")):
        example = (root / path).read_text(encoding="utf-8")
        shown = [lines for k, _, lines in blocks(text) if k == kind]
        if not any("\n".join(lines) + "\n" == example for lines in shown):
            fail("docs/c-and-cpp.md", 1, f"no ```{kind} block is {path} as it is")


def mask(line):
    for pattern, replacement in VOLATILE:
        line = pattern.sub(replacement, line)
    return line


def interleaves(expected, out, err):
    """Whether the expected lines are the two streams' lines merged, each in
    its own order (as a terminal shows them)."""
    reach = {(0, 0)}
    for line in expected:
        reach = {(i + 1, j) for i, j in reach if i < len(out) and out[i] == line} | {
            (i, j + 1) for i, j in reach if j < len(err) and err[j] == line
        }
        if not reach:
            return False
    return (len(out), len(err)) in reach


def sessions(text):
    """(line, command, expected output lines) for each $ command of the
    page's console blocks, in order."""
    for kind, n, lines in blocks(text):
        if kind != "console":
            continue
        k = 0
        while k < len(lines):
            if not lines[k].startswith("$ "):
                yield n + 1 + k, None, [lines[k]]
                k += 1
                continue
            start = n + 1 + k
            command = lines[k][2:]
            while command.endswith("\\") and k + 1 < len(lines):
                k += 1
                command += "\n" + lines[k]
            k += 1
            expected = []
            while k < len(lines) and not lines[k].startswith("$ "):
                expected.append(lines[k])
                k += 1
            yield start, command, expected


def check_console(root, page, rel, vorn_text):
    text = page.read_text(encoding="utf-8")
    if "```console" not in text:
        return
    with tempfile.TemporaryDirectory() as scratch:
        # The checkout's files, as the page's commands name them from its top.
        for entry in root.iterdir():
            if entry.name not in ("build", ".git"):
                os.symlink(entry, pathlib.Path(scratch, entry.name))
        env = dict(os.environ, PATH=f"{pathlib.Path(vorn_text).resolve().parent}:{os.environ['PATH']}", LC_ALL="C.UTF-8")
        for n, command, expected in sessions(text):
            if command is None:
                fail(rel, n, "a console block must start with a $ command")
                continue
            program = command.split()[0]
            if shutil.which(program, path=env["PATH"]) is None:
                print(f"{rel}:{n}: not run: {program} is not installed")
                continue
            ran = subprocess.run(["bash", "-c", command], cwd=scratch, env=env,
                                 capture_output=True, text=True)
            out = [mask(x) for x in ran.stdout.splitlines()]
            err = [mask(x) for x in ran.stderr.splitlines()]
            if ran.returncode != 0:
                fail(rel, n, f"`{command}` exited with {ran.returncode}:\n{ran.stderr}")
            elif not interleaves([mask(x) for x in expected], out, err):
                fail(rel, n, f"`{command}` printed\n" + "\n".join(["  " + x for x in ran.stdout.splitlines()] +
                                                                  ["  (stderr) " + x for x in ran.stderr.splitlines()]))
            print(f"{rel}:{n}: ran {command.splitlines()[0]}")


def check_readme_python(root, pythonpath):
    readme = (root / "README.md").read_text(encoding="utf-8")
    examples = "\n".join("\n".join(lines) + "\n" for kind, _, lines in blocks(readme) if kind == "python")
    env = dict(os.environ, PYTHONPATH=pythonpath, PYTHONDONTWRITEBYTECODE="1")
    script = (
        "import doctest, sys\n"
        "test = doctest.DocTestParser().get_doctest(sys.stdin.read(), {}, 'README.md', 'README.md', 0)\n"
        "runner = doctest.DocTestRunner()\n"
        "runner.run(test)\n"
        "print(f'README.md: {runner.tries} Python examples, {runner.failures} failed')\n"
        "sys.exit(1 if runner.failures or not runner.tries else 0)\n"
    )
    ran = subprocess.run([sys.executable, "-c", script], input=examples, cwd=root, env=env, text=True)
    if ran.returncode != 0:
        fail("README.md", 1, "the Python examples failed")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root", type=pathlib.Path)
    parser.add_argument("vorn_text")
    parser.add_argument("--python", help="PYTHONPATH of the build tree's vorntext package")
    args = parser.parse_args()
    root = args.root.resolve()
    top = {e.name for e in root.iterdir() if e.name not in ("build", ".git")}
    readme_links = {link.partition("#")[0] for link in LINK.findall((root / "README.md").read_text(encoding="utf-8"))}
    for page in pages(root):
        rel = str(page.relative_to(root))
        if not page.exists():
            fail(rel, 0, "missing")
            continue
        check_headings(page, rel)
        check_links(root, page, rel)
        check_paths(root, page, rel, top)
        if rel.startswith("docs/") and rel not in readme_links:
            fail("README.md", 1, f"no link to {rel}")
        check_console(root, page, rel, args.vorn_text)
    check_c_example(root)
    if args.python:
        check_readme_python(root, args.python)
    else:
        print("README.md: the Python examples are not run: this build has no Python package")
    for f in failures:
        print(f, file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
