"""vorntext.dedup() and vorntext.Index against vorn-text dedup and vorn-text
index on the same documents, and their errors."""

import fcntl
import json
import os
import random
import subprocess
import textwrap
import threading
import time

import numpy
import pytest

import vorntext


def corpus(seed=7, n=120):
    """Documents with near-duplicates (edited copies, copies of copies),
    exact copies, texts without words, unrelated texts; ids of both kinds."""
    rng = random.Random(seed)
    vocab = [f"w{i}" for i in range(400)]
    bases = [[rng.choice(vocab) for _ in range(rng.randint(30, 80))] for _ in range(n // 4)]
    docs = []
    for i in range(n):
        r = rng.random()
        if r < 0.08:
            words = []
        elif r < 0.2 and docs and docs[-1]["text"]:
            docs.append({"id": 10_000 + i, "text": docs[rng.randrange(len(docs))]["text"]})  # a copy, numeric id
            continue
        else:
            words = list(rng.choice(bases))
            for _ in range(rng.randint(0, 4)):
                words[rng.randrange(len(words))] = rng.choice(vocab)
        docs.append({"id": f"doc-{i}", "text": " ".join(words)})
    return docs


def cli_dedup(cli, path, *options):
    out = subprocess.run([str(cli), "dedup", "--jsonl", str(path), *options], check=True, capture_output=True,
                         text=True).stdout
    clusters, pairs = [], []
    for line in out.splitlines():
        rec = json.loads(line)
        if rec["type"] == "cluster":
            clusters.append(rec["members"])
        else:
            pairs.append((rec["a"], rec["b"], rec["similarity"], rec["cluster"]))
    return clusters, pairs


def write_jsonl(path, docs):
    path.write_text("".join(json.dumps(d) + "\n" for d in docs))


@pytest.mark.parametrize("options", [(), ("--threshold", "0.5"), ("--threshold", "0.8", "--bands", "10", "--rows", "3"),
                                     ("--memory", "64K")])
def test_dedup_equals_the_command_line(cli, tmp_path, options):
    docs = corpus()
    write_jsonl(tmp_path / "docs.jsonl", docs)
    clusters, pairs = cli_dedup(cli, tmp_path / "docs.jsonl", *options)
    assert len(clusters) > 3 and any(len(c) > 2 for c in clusters)
    kw = dict(zip(options[::2], options[1::2]))
    args = {"threshold": float(kw.get("--threshold", 0.65))}
    if "--bands" in kw:
        args.update(bands=int(kw["--bands"]), rows=int(kw["--rows"]))
    if "--memory" in kw:  # the least budget: the search's data goes to files
        args.update(memory=64 << 10, tmp=tmp_path)
    # The command line names a document by its id as written: 10003 for the number.
    ids = [str(d["id"]) for d in docs]
    texts = [d["text"] for d in docs]
    by_text = vorntext.dedup(ids, texts, **args, threads=2)
    by_signatures = vorntext.dedup(ids, vorntext.signatures(texts), **args)
    assert by_text == by_signatures
    assert by_text.clusters == clusters
    assert [tuple(p) for p in by_text.pairs] == pairs
    assert by_text.survivors == [c[0] for c in clusters]
    assert by_text.duplicates == {d for c in clusters for d in c[1:]}


def test_dedup_keeps_any_ids_and_leaves_texts_without_words_out():
    ids = [("a", 1), 2.5, None, "d"]
    found = vorntext.dedup(ids, ["one two three four", "", "one two three four", "   "])
    assert found.clusters == [[("a", 1), None]] and found.survivors == [("a", 1)]
    assert found.pairs == [vorntext.Pair(("a", 1), None, 1.0, 1)]
    # A bare array cannot tell the empty texts: the two are then a pair of copies too.
    bare = vorntext.dedup(ids, vorntext.signatures(["one two three four", "", "one two three four", "   "]).signatures)
    assert bare.clusters == [[("a", 1), None], [2.5, "d"]]
    assert vorntext.dedup([], []) == vorntext.Dedup([], [], [])


@pytest.mark.parametrize("call, error, message", [
    (lambda: vorntext.dedup(["a", "a"], ["x y z", "x y z"]), ValueError, "ids[1] repeats ids[0]: 'a'"),
    (lambda: vorntext.dedup(["a"], ["x", "y"]), ValueError, "1 ids for 2 documents"),
    (lambda: vorntext.dedup(["a"], ["x"], keep="best"), ValueError,
     "keep must be 'first', 'last', 'longest', 'shortest' or a sequence of numbers, not 'best'"),
    (lambda: vorntext.dedup(["a", "b"], ["x", "y"], keep=[1, 2**64]), ValueError,
     "keep[1] is 18446744073709551616, wider than 64 bits"),
    (lambda: vorntext.dedup(["a", "b"], ["x", "y"], keep=[1]), ValueError, "keep has 1 numbers for 2 documents"),
    (lambda: vorntext.dedup(["a"], ["x"], keep=["1"]), TypeError, "a sequence of numbers, one per document, not list"),
    (lambda: vorntext.dedup(["a"], ["x"], keep=None), TypeError, "not NoneType"),
    (lambda: vorntext.dedup(["a"], vorntext.signatures(["x"]), keep="longest"), ValueError, "give the texts"),
    (lambda: vorntext.dedup(["a"], ["x"], threshold=0), ValueError, "threshold must be above 0"),
    (lambda: vorntext.dedup(["a"], ["x"], threshold="high"), TypeError, "threshold must be a number"),
    (lambda: vorntext.dedup(["a"], ["x"], bands=4), ValueError, "bands and rows go together"),
    (lambda: vorntext.dedup(["a"], ["x"], bands=40, rows=4), ValueError, "bands times rows must be at most 128"),
    (lambda: vorntext.dedup(["a"], ["x"], memory=1000), ValueError, "memory must be at least 65536 bytes"),
    (lambda: vorntext.dedup(["a"], ["x"], tmp="/nonexistent/dir"), OSError, "/nonexistent/dir"),
    (lambda: vorntext.dedup("ab", ["x", "y"]), TypeError, "ids must be an iterable of ids"),
    (lambda: vorntext.dedup([[1]], ["x"]), TypeError, "unhashable"),
    (lambda: vorntext.dedup(["a"], [b"\xff"]), ValueError, "texts[0] is not well-formed UTF-8 at byte offset 0"),
    (lambda: vorntext.dedup(["a"], numpy.zeros((1, 128), dtype=float)), TypeError, "dtype uint64"),
    (lambda: vorntext.dedup(["a"], numpy.zeros((1, 64), dtype=numpy.uint64)), ValueError, "shape (n, 128)"),
])
def test_dedup_errors(call, error, message):
    with pytest.raises(error) as e:
        call()
    assert message in str(e.value)


@pytest.mark.parametrize("rule", ["first", "last", "longest", "shortest", "score"])
def test_keep_equals_the_command_line(cli, tmp_path, rule):
    docs = corpus(seed=3)
    rng = random.Random(1)
    for d in docs:
        d["score"] = rng.choice([1, 2, 2, 3.5])  # ties, between copies too
    write_jsonl(tmp_path / "docs.jsonl", docs)
    subprocess.run([str(cli), "dedup", "--jsonl", str(tmp_path / "docs.jsonl"), "--keep", rule, "--write-kept",
                    str(tmp_path / "kept.jsonl"), "--write-removed", str(tmp_path / "removed.jsonl")],
                   check=True, capture_output=True)
    kept = [str(json.loads(line)["id"]) for line in (tmp_path / "kept.jsonl").read_text().splitlines()]
    removed = {}
    for line in (tmp_path / "removed.jsonl").read_text().splitlines():
        rec = json.loads(line)
        removed[rec["id"]] = rec["survivor"]

    ids = [str(d["id"]) for d in docs]
    texts = [d["text"] for d in docs]
    found = vorntext.dedup(ids, texts, keep=numpy.array([d["score"] for d in docs]) if rule == "score" else rule)
    assert {m: s for c, s in zip(found.clusters, found.survivors) for m in c if m != s} == removed
    assert [i for i in ids if i not in found.duplicates] == kept
    firsts = sum(s == c[0] for c, s in zip(found.clusters, found.survivors))
    assert (firsts == len(found.clusters)) == (rule == "first")  # every rule but first moves some survivor
    if rule == "score":  # the plain list of numbers chooses the same
        assert vorntext.dedup(ids, texts, keep=[d["score"] for d in docs]) == found


def test_keep_ties_go_to_the_earliest():
    text = "one two three four five"
    ids = ["a", "b", "c", "d"]
    texts = [text, text + " six", text + " six", text]
    assert vorntext.dedup(ids, texts, 0.5, keep=[1, 7, 7, 2]).survivors == ["b"]
    assert vorntext.dedup(ids, texts, 0.5, keep="longest").survivors == ["b"]
    assert vorntext.dedup(ids, texts, 0.5, keep="shortest").survivors == ["a"]
    assert vorntext.dedup(ids, texts, 0.5, keep="last").survivors == ["d"]


DEDUP_CTRL_C_CHILD = textwrap.dedent("""
    import sys, traceback, numpy, vorntext
    # Every pair of 6000 signatures over two values a lane shares a band and
    # passes: minutes of pairs, handed over in batches the whole time.
    lanes = numpy.random.default_rng(1).integers(0, 2, size=(6000, 128), dtype=numpy.uint64)
    print("ready", flush=True)
    try:
        vorntext.dedup(range(6000), lanes, threshold=0.01, bands=128, rows=1, threads=1)
        print("finished")
    except KeyboardInterrupt:
        print("interrupted inside the call" if "_search(" in traceback.format_exc() else "interrupted elsewhere")
""")


def test_ctrl_c_stops_a_long_search(interrupted):
    assert interrupted(DEDUP_CTRL_C_CHILD) == ("interrupted inside the call\n", "", 0)


def cli_index(cli, *args, check=True):
    return subprocess.run([str(cli), "index", *map(str, args)], check=check, capture_output=True, text=True)


def test_index_equals_the_command_line(cli, tmp_path):
    docs = corpus(seed=11)
    docs = [d for d in docs if isinstance(d["id"], str)]  # the index keeps ids as strings
    stored, new = docs[:60], docs[60:]
    write_jsonl(tmp_path / "stored.jsonl", stored)
    write_jsonl(tmp_path / "new.jsonl", new)
    cli_index(cli, "create", tmp_path / "by-cli", "--threshold", "0.6")
    cli_index(cli, "add", tmp_path / "by-cli", "--jsonl", tmp_path / "stored.jsonl")
    expected = {}
    for line in cli_index(cli, "query", tmp_path / "by-cli", "--jsonl", tmp_path / "new.jsonl").stdout.splitlines():
        rec = json.loads(line)
        expected[rec["id"]] = [(m["id"], m["similarity"], m["stored"]) for m in rec["matches"]]
    assert len(expected) > 5 and any(not m[2] for ms in expected.values() for m in ms)

    index = vorntext.Index(tmp_path / "by-python", threshold=0.6)
    added = index.add([d["id"] for d in stored], [d["text"] for d in stored])
    assert len(index) == len(stored)
    for where in (index, vorntext.Index(tmp_path / "by-cli")):  # each reads the other's index
        found = where.query([d["id"] for d in new], [d["text"] for d in new])
        assert {d["id"]: [tuple(m) for m in ms] for d, ms in zip(new, found) if ms} == expected
        assert all(ms.unlisted == 0 for ms in found)
    assert len(index) == len(stored)  # a query adds nothing
    assert sum(map(len, added)) > 0 and all(not m.stored for ms in added for m in ms)

    # Removed in Python, gone for the command line.
    index.remove([stored[0]["id"]])
    stats = json.loads(cli_index(cli, "stats", tmp_path / "by-python").stdout)
    assert (stats["documents"], stats["threshold"]) == (len(stored) - 1, 0.6)


def test_index_errors_change_nothing(tmp_path):
    index = vorntext.Index(tmp_path / "ix")
    index.add(["a", "b"], ["one two three four five", "six seven eight nine"])
    generation = index.stats()["generation"]
    cases = [
        (lambda: index.add(["c", "a"], ["x y z", "p q r"]), ValueError, "the index already holds the id a"),
        (lambda: index.add(["c", "c"], ["x y z", "p q r"]), ValueError, "the id c is given twice"),
        (lambda: index.remove(["a", "zz"]), ValueError, "not in the index: zz"),
        (lambda: index.add([1], ["x"]), TypeError, "ids[0] is int, not a str"),
        (lambda: vorntext.Index(tmp_path / "ix", threshold=0.8), ValueError, "threshold is 0.65, not 0.8"),
        (lambda: vorntext.Index(tmp_path / "ix", max_matches=0), ValueError, "max_matches must be at least 1"),
        (lambda: vorntext.Index(tmp_path / "ix", wait="soon"), TypeError, "wait must be a bool or a number"),
        (lambda: vorntext.Index(tmp_path / "ix", wait=-1), ValueError, "wait must be at least 0 seconds"),
        (lambda: index.add(["a"], ["x y z"], replace="yes"), TypeError, "replace must be a bool"),
        (lambda: index.add(["c", "c"], ["x y z", "p q r"], replace=True), ValueError, "the id c is given twice"),
        (lambda: index.remove(["zz"], missing_ok=1), TypeError, "missing_ok must be a bool"),
        (lambda: index.export(tmp_path / "out", format="csv"), ValueError, 'format must be "binary" or "json"'),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as e:
            call()
        assert message in str(e.value)
    assert index.stats()["generation"] == generation and len(index) == 2
    (tmp_path / "not-an-index").mkdir()
    (tmp_path / "not-an-index" / "file").write_text("x")
    with pytest.raises(ValueError, match="not empty"):
        vorntext.Index(tmp_path / "not-an-index")
    assert os.listdir(tmp_path / "not-an-index") == ["file"]
    # What a create killed before its manifest's rename leaves is taken over.
    (tmp_path / "killed").mkdir()
    (tmp_path / "killed" / "LOCK").write_text("")
    (tmp_path / "killed" / "MANIFEST.tmp").write_text("vorn-text index\n")
    assert len(vorntext.Index(tmp_path / "killed")) == 0


def test_index_replaces_lists_exports_and_removes_what_may_be_missing(cli, tmp_path):
    docs = [d for d in corpus(seed=5) if isinstance(d["id"], str)]
    stored, rest = docs[:50], docs[50:]
    # New versions of some stored documents (edited, or another's text), and new ones.
    again = [{"id": d["id"], "text": d["text"] + " w1 w2"} for d in stored[:10]]
    again += [{"id": stored[10 + i]["id"], "text": d["text"]} for i, d in enumerate(rest[:5])] + rest[5:15]
    write_jsonl(tmp_path / "stored.jsonl", stored)
    write_jsonl(tmp_path / "again.jsonl", again)
    cli_index(cli, "create", tmp_path / "by-cli")
    cli_index(cli, "add", tmp_path / "by-cli", "--jsonl", tmp_path / "stored.jsonl")
    before = time.time()
    index = vorntext.Index(tmp_path / "by-python")
    index.add([d["id"] for d in stored], [d["text"] for d in stored])

    # Replaced as the command line replaces, never matching its own old version.
    expected = {}
    for line in cli_index(cli, "add", tmp_path / "by-cli", "--replace", "--jsonl", tmp_path / "again.jsonl").stdout.splitlines():
        rec = json.loads(line)
        expected[rec["id"]] = (rec.get("replaced", False), [(m["id"], m["similarity"], m["stored"]) for m in rec["matches"]])
    found = index.add([d["id"] for d in again], [d["text"] for d in again], replace=True)
    assert [ms.replaced for ms in found] == [i < 15 for i in range(len(again))]
    assert {d["id"]: (ms.replaced, [tuple(m) for m in ms]) for d, ms in zip(again, found) if ms} == expected
    assert all(m.id != d["id"] for d, ms in zip(again, found) for m in ms)
    assert len(index) == len(stored) + 10

    # Listed in the order added, with when: what the command line lists.
    listed = list(index.list())
    cli_listed = [json.loads(line) for line in cli_index(cli, "list", tmp_path / "by-python").stdout.splitlines()]
    assert [x.id for x in listed] == [x["id"] for x in cli_listed] == [d["id"] for d in stored[15:] + again]
    assert all(before - 1 <= x.added.timestamp() <= time.time() and x.added.tzinfo is not None for x in listed)
    assert cli_listed[0]["added"] == listed[0].added.strftime("%Y-%m-%dT%H:%M:%SZ")

    # Exported as the command line exports; built again from it, the same answers.
    assert index.export(tmp_path / "export.bin") == len(index)
    cli_index(cli, "export", tmp_path / "by-python", "--output", tmp_path / "cli.bin")
    assert (tmp_path / "export.bin").read_bytes() == (tmp_path / "cli.bin").read_bytes()
    assert index.export(tmp_path / "export.json", format="json") == len(index)
    assert json.loads((tmp_path / "export.json").read_text().splitlines()[0])["id"] == listed[0].id
    cli_index(cli, "create", tmp_path / "rebuilt")
    cli_index(cli, "add", tmp_path / "rebuilt", "--fingerprints", tmp_path / "export.bin")
    texts = [d["text"] for d in docs]
    assert vorntext.Index(tmp_path / "rebuilt").query([f"q{i}" for i in range(len(docs))], texts) == \
        index.query([f"q{i}" for i in range(len(docs))], texts)

    # missing_ok: the others removed, the unknown ones' indices returned.
    ids = [stored[20]["id"], "nope", stored[21]["id"], "also nope"]
    assert index.remove(ids, missing_ok=True).tolist() == [1, 3]
    assert len(index) == len(stored) + 8
    with pytest.raises(ValueError, match="not in the index: nope"):
        index.remove(["nope"])


def test_index_waits_for_another_process_at_most_as_long_as_asked(tmp_path):
    index = vorntext.Index(tmp_path / "ix", wait=0.3)
    with open(tmp_path / "ix" / "LOCK", "r+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # another process's writer, as far as the index can tell
        start = time.monotonic()
        with pytest.raises(OSError, match="another process is writing to this index"):
            index.add(["a"], ["one two three"])
        assert time.monotonic() - start >= 0.3
        assert len(index.query(["q"], ["one two three"])) == 1  # a reader takes no lock
        threading.Timer(0.2, lambda: fcntl.flock(lock, fcntl.LOCK_UN)).start()
        vorntext.Index(tmp_path / "ix", wait=30).add(["a"], ["one two three"])
    assert len(index) == 1


def test_an_index_shared_by_threads(tmp_path):
    """Threads add, replace, remove and query through one Index, and through
    another Index of the same directory under another name: the writers take
    turns (none is taken for another process), the readers run alongside,
    and every document is there at the end."""
    (tmp_path / "a").mkdir()
    one = vorntext.Index(tmp_path / "a" / "ix")
    other = vorntext.Index(tmp_path / "a" / ".." / "a" / "ix")
    docs = corpus(seed=9, n=400)
    texts = [d["text"] for d in docs]
    errors, answers = [], []

    def writer(k, index):
        try:
            for b in range(5):
                ids = [f"t{k}-{b}-{i}" for i in range(20)]
                index.add(ids, texts[(k * 100 + b * 20) % 380:][:20])
                index.add(ids[:5], texts[:5], replace=True)
                index.remove([ids[19], "nowhere"], missing_ok=True)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    def reader():
        try:
            for _ in range(10):
                answers.append(len(one.query(["q"] * 50, texts[:50])))
                sum(1 for _ in other.list())
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(k, one if k % 2 else other)) for k in range(6)]
    threads += [threading.Thread(target=reader) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(one) == 6 * 5 * 19 and answers == [50] * 30
    ids = [x.id for x in one.list()]
    assert len(set(ids)) == len(ids) == 6 * 5 * 19
