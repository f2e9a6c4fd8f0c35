"""vorntext.dask.dedup() on a real cluster of two worker processes, against
vorn-text dedup on the same documents, whatever the partitions; with a
worker killed in the middle of the run; with each survivor rule and the
documents the program skips; with files compressed whatever their names."""

import bz2
import gzip
import io
import json
import lzma
import os
import random
import signal
import subprocess
import time
import zipfile

import dask
import dask.bag
import dask.dataframe as dd
import numpy
import pandas
import pytest
import zstandard
from distributed import Client, LocalCluster, wait
from distributed.protocol import deserialize, serialize

import vorntext
import vorntext.dask

from arrow_c import StreamExport
from test_dedup import cli_dedup, corpus, write_jsonl


@pytest.fixture(scope="module")
def client():
    # One cluster for the module: starting one takes seconds. A worker asking
    # a killed one for data gives up after 2 s, not the default 30.
    with dask.config.set({"distributed.comm.timeouts.connect": "2s"}), LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                      silence_logs=50) as cluster, Client(cluster) as c:
        yield c


@pytest.fixture(scope="module")
def docs(tmp_path_factory):
    d = tmp_path_factory.mktemp("corpus")
    docs = [dict(doc, id=str(doc["id"])) for doc in corpus(seed=5, n=300)]
    for i in range(3):  # three files, read in name order
        write_jsonl(d / f"part-{i}.jsonl", docs[i * 100:(i + 1) * 100])
    (d / "part-3.jsonl").write_bytes(b"")  # a partition without documents
    return d, docs


def expected(cli, directory, docs, *options):
    """The command line's clusters and pairs, and each member's similarity to its cluster's first document."""
    clusters, pairs = cli_dedup(cli, directory / "part-0.jsonl", "--jsonl", directory / "part-1.jsonl",
                                "--jsonl", directory / "part-2.jsonl", *options)
    sigs = vorntext.signatures([d["text"] for d in docs]).signatures
    row = {d["id"]: i for i, d in enumerate(docs)}
    members = sorted((d, k + 1, c[0], float((sigs[row[d]] == sigs[row[c[0]]]).mean()))
                     for k, c in enumerate(clusters) for d in c)
    return members, sorted(pairs)


def rows(frame):
    return sorted(frame.itertuples(index=False, name=None))


def stored_files(client):
    """The files of stored objects in each worker's directory."""
    return client.run(lambda dask_worker: [f for f in os.listdir(dask_worker.local_directory)
                                           if f.startswith("vorntext-")])


def test_a_stored_object_moves_with_its_contents_and_its_file_goes_with_it(client):
    lanes = numpy.arange(3000, dtype=numpy.uint64).reshape(-1, 3)
    held = vorntext.dask.store.HELD
    before = held.bytes
    # Past the memory given, to a file; within it, in memory, counted until let go.
    stored, kept = vorntext.dask.store.put(0, {"lanes": lanes, "ids": ["a", 7]})[0], \
        vorntext.dask.store.put(1 << 30, lanes)[0]
    assert kept.file is None and held.bytes >= before + lanes.nbytes
    path = stored.file.path
    moved = deserialize(*serialize(stored))  # as Dask sends it to another worker
    del stored, kept
    # Arrived, it is stored as the receiver stores its own: here, in memory.
    assert not os.path.exists(path) and moved.file is None and held.bytes == before + moved.nbytes
    value = moved.load()
    assert value["ids"] == ["a", 7] and (value["lanes"] == lanes).all()
    del moved, value
    assert held.bytes == before
    # On a worker, in its own directory, which Dask clears of a dead worker's files.
    assert all(client.run(lambda dask_worker: os.path.dirname(vorntext.dask.store.put(0, 0)[0].file.path)
                          == dask_worker.local_directory).values())


# Each with another share of its state in files: all of it, none, some.
@pytest.mark.parametrize("source, memory", [("glob", 0), ("bag", None), ("dataframe", 20_000)])
def test_dedup_equals_the_command_line(client, cli, docs, source, memory, monkeypatch):
    # Forests merged two at a time: a tree of several levels over these few partitions.
    monkeypatch.setattr(vorntext.dask.graph, "MERGE_FAN_IN", 2)
    directory, documents = docs
    members, pairs = expected(cli, directory, documents, "--threshold", "0.6")
    assert len(pairs) > 20 and any(m[3] < 1.0 for m in members)
    collection = {
        "glob": lambda: str(directory / "part-*.jsonl"),
        "bag": lambda: dask.bag.from_sequence(documents, npartitions=7),
        "dataframe": lambda: dd.from_pandas(pandas.DataFrame(documents), npartitions=4),
    }[source]()
    lazy = vorntext.dask.dedup(collection, threshold=0.6, pairs=True, kept=True,
                               partitions=3 if source == "bag" else None, memory=memory)
    found, found_pairs, kept = client.compute(list(lazy), sync=True)
    assert list(found.columns) == ["id", "cluster", "survivor", "similarity"]
    assert rows(found) == members
    assert rows(found_pairs) == pairs
    # The kept documents, whole and in input order: all but the survivors' near-duplicates.
    dropped = {m[0] for m in members if m[0] != m[2]}
    assert (kept.to_dict("records") if source == "dataframe" else kept) == \
        [d for d in documents if d["id"] not in dropped]
    # What the tasks stored is deleted once Dask lets their results go.
    deadline = time.monotonic() + 10
    while any(stored_files(client).values()) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any(stored_files(client).values())


@pytest.mark.parametrize("fmt", ["jsonl", "csv"])
def test_the_command_lines_rows_of_documents_read_by_pandas_equal_the_dask_result(client, cli, docs, tmp_path, fmt):
    directory, documents = docs
    out = tmp_path / f"documents.{fmt}"
    inputs = [arg for i in range(3) for arg in ("--jsonl", str(directory / f"part-{i}.jsonl"))]
    subprocess.run([str(cli), "dedup", *inputs, "--threshold", "0.6", "--keep", "longest", "--records", "documents",
                    "--format", fmt, "--output", str(out)], check=True, capture_output=True)
    ids = {"id": str, "survivor": str}  # ids such as "10012" stay text
    # precise_float: pandas' own JSON parser rounds some numbers otherwise (0.78125 to 0.7812500000000001).
    frame = pandas.read_json(out, lines=True, dtype=ids, precise_float=True) if fmt == "jsonl" else \
        pandas.read_csv(out, dtype=ids)
    found = client.compute(vorntext.dask.dedup(str(directory / "part-*.jsonl"), threshold=0.6, keep="longest"),
                           sync=True)
    assert list(frame.columns) == list(found.columns) and not frame.isna().any().any()
    assert rows(frame) == rows(found)
    assert (frame["survivor"] != frame.groupby("cluster")["id"].transform("first")).any()  # "longest" moved some
    # vorntext.dedup()'s table of documents too, in the command line's order.
    table = vorntext.dedup([d["id"] for d in documents], [d["text"] for d in documents], 0.6,
                           keep="longest").documents.to_pandas()
    assert table.drop(columns="kept").to_dict("list") == frame.to_dict("list")
    assert list(table.dtypes[:4]) == list(found.dtypes)


def test_a_dataframe_whose_text_column_is_on_arrow_memory_is_read_through_arrow(monkeypatch, docs):
    _, documents = docs
    records = [dict(d, score=i % 5) for i, d in enumerate(documents[:150])]
    records[5]["text"] = None
    records[8]["id"] = None
    records[11]["score"], records[12]["score"] = None, "high"
    frame = dd.from_pandas(pandas.DataFrame(records), npartitions=3)

    def run():  # in this process, where the producers below live
        return dask.compute(*vorntext.dask.dedup(frame, threshold=0.6, keep="score", pairs=True, skipped=True),
                            scheduler="sync")

    want = run()
    exported = []

    def arrow_of(column):  # each partition's texts as a column on Arrow memory (string[pyarrow]) exports them
        exported.append(StreamExport("u", column.tolist(), chunks=2))
        return exported[-1]

    monkeypatch.setattr(vorntext.dask.inputs, "arrow_of", arrow_of)
    got = run()
    assert len(exported) == 3
    for column in exported:
        column.check_released()
    assert [rows(g) for g in got] == [rows(w) for w in want]
    assert len(want[0]) > 10
    assert list(want[2]["why"]) == ["no 'text'", "no 'id'", "'score' is not a number (keep='score')"]
    assert (want[0]["id"] != want[0]["survivor"]).any()


def test_a_worker_killed_mid_run_changes_nothing(client, cli, docs):
    directory, documents = docs
    members, _ = expected(cli, directory, documents)

    def slowly(partition):  # the run lasts past the kill, however fast the machine
        time.sleep(0.3)
        return partition

    bag = dask.bag.from_sequence(documents, npartitions=6).map_partitions(slowly)
    future = client.compute(vorntext.dask.dedup(bag, memory=0))
    # Once a worker holds some of the work's results, its process dies: the
    # nanny starts another and the scheduler has its lost tasks run again.
    while not (holding := [w for w, n in client.run(lambda dask_worker: len(dask_worker.data)).items() if n]):
        time.sleep(0.05)
    pid = client.run(os.getpid, workers=holding[:1])[holding[0]]
    assert not future.done()
    os.kill(pid, signal.SIGKILL)
    wait(future, timeout=120)
    assert rows(future.result()) == members


@pytest.mark.parametrize("rule", ["last", "longest", "score"])
def test_survivors_and_skipped_documents_as_the_command_line(client, cli, tmp_path, rule):
    docs = [dict(d, id=str(d["id"])) for d in corpus(seed=3)]
    rng = random.Random(1)
    for d in docs:
        d["score"] = rng.choice([1, 2, 2, 3.5])  # ties, between copies too
    first = next(d for d in docs if d["text"])  # a document with words claims its id
    odd = [
        (dict(first, text=docs[9]["text"]), "repeats the id of an earlier document"),
        ({"id": "surrogate", "text": docs[9]["text"] + " \ud800"}, "'text' is not well-formed UTF-8"),
        ({"id": "no-text"}, "no 'text'"),
    ]
    if rule == "score":
        odd.append(({"id": "no-score", "text": docs[9]["text"], "score": "high"}, "'score' is not a number"))
    docs[40:40] = [d for d, _ in odd]
    # A copy of a later document's text (one copied again further on) whose
    # id repeats: skipped, it is not the first of those lanes.
    texts = [d.get("text") for d in docs]
    copied = next(t for t in texts if t and t != first["text"] and texts.count(t) > 1)
    early = (dict(first, text=copied), "repeats the id of an earlier document")
    docs.insert(docs.index(first) + 1, early[0])
    odd.insert(0, early)
    write_jsonl(tmp_path / "a.jsonl", docs[:60])
    write_jsonl(tmp_path / "b.jsonl", docs[60:])
    kept_file, removed_file = tmp_path / "kept.out", tmp_path / "removed.out"  # not matched by the glob
    run = subprocess.run([str(cli), "dedup", "--jsonl", str(tmp_path / "a.jsonl"), "--jsonl", str(tmp_path / "b.jsonl"),
                          "--keep", rule, "--write-kept", str(kept_file), "--write-removed", str(removed_file)],
                         capture_output=True)
    assert run.returncode == 1  # documents were skipped
    removed = {}
    for line in removed_file.read_text().splitlines():
        rec = json.loads(line)
        removed[rec["id"]] = rec["survivor"]

    found, kept, skipped = client.compute(list(vorntext.dask.dedup(
        str(tmp_path / "*.jsonl"), keep=rule, kept=True, skipped=True, blocksize=8000)), sync=True)
    assert {m: s for m, s in zip(found["id"], found["survivor"]) if m != s} == removed
    assert any(m != c for m, c in zip(found["id"], found["survivor"]))
    assert kept == [json.loads(line) for line in kept_file.read_text().splitlines()]
    assert list(skipped["id"]) == [d["id"] for d, _ in odd]
    assert all(why.startswith(w) for why, (_, w) in zip(skipped["why"], odd))


def test_documents_without_an_id_and_lines_that_are_not_json_are_skipped(client, tmp_path):
    text = " ".join(f"w{i}" for i in range(40))
    (tmp_path / "docs.jsonl").write_text("\n".join([
        json.dumps({"id": "a", "text": text}),
        '{"id": "broken", "text": ',
        json.dumps({"text": text}),
        json.dumps({"id": None, "text": text}),
        "",
        json.dumps({"id": "b", "text": text + " w41"}),
        '{"id": "c", "text": "x"} {"id": "d"}',
    ]) + "\n")
    found, skipped = client.compute(list(vorntext.dask.dedup(str(tmp_path / "*.jsonl"), skipped=True)), sync=True)
    sigs = vorntext.signatures([text, text + " w41"]).signatures
    assert rows(found) == [("a", 1, "a", 1.0), ("b", 1, "a", float((sigs[0] == sigs[1]).mean()))]
    assert [(p, i, w.split(":")[0]) for p, i, w in zip(skipped["place"], skipped["id"], skipped["why"])] == \
        [(1, None, "not JSON"), (2, None, "no 'id'"), (3, None, "no 'id'"), (5, None, "not JSON")]


BOM = b"\xef\xbb\xbf"


def zstd(data):
    return zstandard.ZstdCompressor().compress(data)


def zip_of(*contents):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for i, data in enumerate(contents):
            z.writestr(f"docs-{i}.jsonl", data)
    return out.getvalue()


def test_files_are_told_by_their_bytes_as_the_command_line_tells_them(client, cli, docs, tmp_path):
    # A zstd file and a gzip file named .jsonl, and a byte-order mark on the first line of a plain one.
    directory, documents = docs
    for i, encode in enumerate([zstd, gzip.compress, lambda data: BOM + data]):
        (tmp_path / f"part-{i}.jsonl").write_bytes(encode((directory / f"part-{i}.jsonl").read_bytes()))
    members, pairs = expected(cli, directory, documents, "--threshold", "0.6")
    assert expected(cli, tmp_path, documents, "--threshold", "0.6") == (members, pairs)
    found, found_pairs, skipped = client.compute(list(vorntext.dask.dedup(
        str(tmp_path / "part-*.jsonl"), threshold=0.6, pairs=True, skipped=True, blocksize=5000)), sync=True)
    assert rows(found) == members and rows(found_pairs) == pairs
    assert skipped.empty  # the first line with its mark too


SKIPPABLE = b"\x5a\x2a\x4d\x18" + (5).to_bytes(4, "little") + b"skip!"
ENCODINGS = {  # how a file of JSON Lines is written, named docs.jsonl whatever it holds
    "zstd, two frames after a skippable one": lambda data: SKIPPABLE + zstd(data[:999]) + zstd(data[999:]),
    "gzip, two members": lambda data: gzip.compress(data[:999]) + gzip.compress(data[999:]),
    "gzip of a byte-order mark": lambda data: gzip.compress(BOM + data),
    "bzip2": bz2.compress,
    "xz": lzma.compress,
    "zip of one file": zip_of,
}


def everything(client, path):
    return [rows(r) if isinstance(r, pandas.DataFrame) else r for r in client.compute(
        list(vorntext.dask.dedup(str(path), pairs=True, kept=True, skipped=True)), sync=True)]


@pytest.mark.parametrize("encoding", ENCODINGS)
def test_a_compressed_file_gives_what_the_plain_file_gives(client, tmp_path, encoding):
    data = "".join(json.dumps(dict(d, id=str(d["id"]))) + "\n" for d in corpus(seed=3)).encode()
    (tmp_path / "plain.jsonl").write_bytes(data)
    (tmp_path / "docs.jsonl").write_bytes(ENCODINGS[encoding](data))
    found, pairs, kept, skipped = plain = everything(client, tmp_path / "plain.jsonl")
    assert found and pairs and kept and not skipped
    assert everything(client, tmp_path / "docs.jsonl") == plain


LINE = json.dumps({"id": "a", "text": "one two three"}).encode() + b"\n"
NOT_READ = {  # a file's bytes and the error they give, from the call or from the task that reads the file
    "binary": (b"\x00\x01\x02" + LINE, "call",
               "neither text nor gzip, zstd, bzip2, xz or zip data (a NUL byte at offset 0)"),
    "text, then a NUL": (LINE * 100 + b"\x00", "call", "(a NUL byte at offset 3700)"),
    "UTF-16": ('{"id": "a"}\n'.encode("utf-16"), "call", "text in UTF-16 or UTF-32"),
    "gzip of binary": (gzip.compress(b"\x7fELF\x02\x01\x01\x00"), "read",
                       "gzip data that holds no text (a NUL byte at offset 7"),
    "zstd cut short": (zstd(LINE * 10)[:-3], "read", "damaged zstd data: cut short"),
    "gzip, wrong check": (gzip.compress(LINE)[:-8] + b"\xff" * 8, "read",
                          "damaged gzip data: Error -3 while decompressing data: incorrect data check"),
    "xz, then other bytes": (lzma.compress(LINE) + b"more", "read", "damaged xz data"),
    "zip of two files": (zip_of(LINE, LINE), "read", "a zip archive of 2 files, where only one of one file is read"),
}


@pytest.mark.parametrize("case", NOT_READ)
def test_a_file_neither_text_nor_read_compressed_is_an_error(client, tmp_path, case):
    data, where, message = NOT_READ[case]
    path = tmp_path / "docs.jsonl"
    path.write_bytes(data)
    with pytest.raises(ValueError) as e:
        if where == "call":  # before any task runs
            vorntext.dask.dedup(str(path))
        else:
            lazy = vorntext.dask.dedup(str(path))
            client.compute(lazy, sync=True)
    assert str(e.value).startswith(f"{path}: ") and message in str(e.value)


def test_keep_blocksize_and_memory_are_checked():
    bag = dask.bag.from_sequence([{"id": "a", "text": "x"}])
    with pytest.raises(ValueError, match="keep must be"):
        vorntext.dask.dedup(bag, keep="")
    with pytest.raises(ValueError, match="blocksize must be a positive int"):
        vorntext.dask.dedup(bag, blocksize=0)
    for bad in (-1, 1.5, True):
        with pytest.raises(ValueError, match="memory must be None or an int"):
            vorntext.dask.dedup(bag, memory=bad)
    with pytest.raises(TypeError, match="id must be a str, a member's name in the JSON objects, not int"):
        vorntext.dask.dedup("*.jsonl", id=5)


WORDS = '"text": "one two three four five"'
LINES = [  # a line of JSON Lines, and how its document is skipped (None: searched)
    (b"", None), (b" \t\r", None),  # blank: no document
    (b'{"id": "a", ' + WORDS.encode() + b', "score": 2.5}', None),
    (b'{"id": "b", "text": ', "not JSON"),
    (b'{"id": "b2", "text": "x"} {"id": "b3"}', "not JSON"),
    (b'[1, 2]', "not an object"),
    (b'"just text"', "not an object"),
    (b'{' + WORDS.encode() + b'}', "no 'id'"),
    (b'{"id": null, ' + WORDS.encode() + b'}', "no 'id'"),
    (b'{"id": "c"}', "no 'text'"),
    (b'{"id": "c2", "text": 5}', "'text' is int, not text"),
    (b'{"id": "c3", "text": ["a"]}', "'text' is list, not text"),
    (b'{"id": "d", ' + WORDS.encode() + b', "score": "high"}', "'score' is not a number"),
    (b'{"id": "d2", ' + WORDS.encode() + b', "score": true}', "'score' is not a number"),
    (b'{"id": "d3", ' + WORDS.encode() + b'}', None),  # no score: ranked below all
    (b'{"id": "d4", ' + WORDS.encode() + b', "score": 123456789012345678901234567}', None),
    (b'{"id": "e", "text": "one two \xff three", "score": 1}', "'text' is not well-formed UTF-8"),
    (b'{"id": "e2", "text": "one two \\ud800 three"}', "'text' is not well-formed UTF-8"),
    (b'{"id": "f\xfe", ' + WORDS.encode() + b'}', None),  # the id as the block decoded with surrogateescape
    (b'{"id": 7, ' + WORDS.encode() + b'}', None),
    (b'{"id": 123456789012345678901234567890, ' + WORDS.encode() + b'}', None),
    (b'{"id": -1.5e3, ' + WORDS.encode() + b'}', None),
    (b'{"id": 1E400, ' + WORDS.encode() + b'}', None),
    (b'{"id": "g", "text": ""}', None),  # searched, though with no words it is in no cluster
]


@pytest.mark.parametrize("field", [None, "score"])
def test_json_lines_are_read_in_cplusplus_as_in_python(field):
    block = b"\n".join(line for line, _ in LINES) + b"\n"
    native = vorntext._vorntext._fingerprint_lines(block, "id", "text", field)
    python = vorntext.dask.inputs.fingerprint_records(vorntext.dask.inputs.json_lines(block), "id", "text", field)
    ids, lanes, shingles, lengths, ranks, skipped, hashes = native
    assert [(type(i), i) for i in ids] == [(type(i), i) for i in python[0]]
    # String ids hashed by their bytes (equal ids alike, with this salt only), the others left to Python.
    strings = [type(i) is str for i in ids]
    assert len({bytes(h) for h, s in zip(hashes, strings) if s}) == len(set(i for i in ids if type(i) is str))
    assert not hashes[[not s for s in strings]].any()
    again = vorntext._vorntext._fingerprint_lines(block + block, "id", "text", field, 5)[6]
    assert (again[:len(ids)] == again[len(ids):]).all() and not (again[:len(ids)] == hashes)[strings].any()
    assert ids[13:] == ["d4", "e", "e2", "f\udcfe", 7, 123456789012345678901234567890, -1500.0, float("inf"), "g"]
    for a, b in zip(native[1:5], python[1:5]):
        assert a.dtype == b.dtype and (a == b).all()
    whys = [w for line, w in LINES if line.strip()]
    expected = [(i, w) for i, w in enumerate(whys) if w and (field or not w.startswith("'score'"))]
    for got in (skipped, sorted(python[5].items())):
        assert [i for i, _ in got] == [i for i, _ in expected]
        assert all(w.startswith(e) for (_, w), (_, e) in zip(got, expected)), got
    if field:
        assert list(ranks[[0, 12, 13]]) == [2.5, -numpy.inf, 123456789012345678901234567.0]
