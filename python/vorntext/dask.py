"""Near-duplicate search over a corpus spread across a Dask cluster, with the
answers of vorn-text dedup.

    import vorntext.dask
    found = vorntext.dask.dedup("corpus/*.jsonl.gz", id="id", text="text")
    found.compute()  # or found.to_parquet(...), found.to_csv(...)

The work is a graph of tasks over numpy arrays: two exchanges from the P
input partitions to buckets (P of them by default) and back, and two from
partition to partition (nothing passes through the client or the
scheduler):

1. fingerprints, one task per input partition (the batch path, the GIL
   released); a document is known by its key, (partition << 32) | place,
   whose order is the input order. The partition's lanes stay where they
   were made;
2. repeated ids: a 128-bit hash of each id and its key (24 bytes) go to the
   bucket of the hash; all but the first document of an id are left out;
3. candidates: each document's band rows (24 bytes a band: band, key,
   document and a hash of all its lanes) go to the bucket of the band's key,
   where the pairs of each band's documents are listed, copies (the same
   hash of all lanes) paired with the first of them only;
4. verification: each candidate goes to its first document's partition,
   which sends it on to its second document's partition with the first
   document's lanes (1 KiB, once per partition it goes to), where the lanes
   are compared. From here on a partition keeps only its documents in a
   pair (their keys, lanes, ranks and ids), and tasks take only those;
5. clusters: union-find over each partition's pairs, the forests (28 bytes
   a document in a pair) merged in a tree; the survivors chosen by the
   rule, then each member's similarity to its survivor computed where the
   member's lanes are, the survivors' lanes sent there once.

Each partition's lanes are held where they were made until step 4 and are
sent whole only when the scheduler moves the task that takes them to a
worker that would otherwise wait: less often with its work stealing off
(distributed.scheduler.work-stealing), but still by its placement.

What a task hands on to later ones (the fingerprints, the rows and pairs of
each exchange, the documents in a pair, the survivors' lanes) is held by a
handle (_Stored): in memory while the worker's share of them fits in
`memory` bytes, else in a file in the worker's local directory. Every
bucket takes a piece of every partition, so until the buckets have run a
worker holds about 2 KiB for each document of its own partitions: past
`memory`, a worker's memory holds the tasks it runs, a partition or a
bucket each, whatever the corpus. The clusters' last merge (28 bytes a
document in a pair) is the one task that grows with the whole corpus.
"""

from __future__ import annotations

import hashlib
import itertools
import json
import math
import mmap
import operator
import os
import pickle
import secrets
import tempfile
import threading
import weakref
from collections.abc import Mapping
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import dask
import dask.bag
import dask.dataframe as dd
import dask.sizeof
import numpy
import pandas
from dask.core import quote
from dask.delayed import Delayed
from dask.highlevelgraph import HighLevelGraph

from . import _vorntext
from ._dedup import _KEEP, DEFAULT_THRESHOLD, _banding, _threshold

__all__ = ["dedup"]

_LANES = _vorntext.SIGNATURE_LANES
# Forests merged per task in the clusters' tree.
_MERGE_FAN_IN = 8
# JSON Lines files are read in blocks of this many bytes (compressed ones
# whole: they cannot be split).
_BLOCKSIZE = 16 << 20
_U64 = numpy.uint64
_DECODER = json.JSONDecoder()


class _File:
    """A file of stored objects, deleted once no handle to one of them (and
    so no key of Dask's) is left."""

    def __init__(self, path: str) -> None:
        self.path = path
        weakref.finalize(self, _unlink, path)


def _unlink(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


class _Held:
    """The bytes of stored objects this process keeps in memory, and its
    limit: what passes it goes to files."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.bytes = 0
        self.limit: Optional[int] = None  # the last task's, for what arrives from other workers

    def take(self, n: int, limit: Optional[int]) -> bool:
        """Whether n more bytes fit in `limit` (None: _default_memory()), counted if so."""
        limit = _default_memory() if limit is None else limit
        with self.lock:
            self.limit = limit
            if self.bytes + n > limit:
                return False
            self.bytes += n
            return True

    def give(self, n: int) -> None:
        with self.lock:
            self.bytes -= n


# One per worker process: its tasks share its memory.
_HELD = _Held()


class _Stored:
    """An object that a task hands on to later tasks: in memory while the
    process's stored objects fit in the run's `memory`, else in a file in
    the worker's local directory (see _store), so that past that the
    worker's memory holds only the tasks it is running. Sent to another
    process, it carries its contents, which the receiver stores as it
    stores its own: a path means nothing on another machine."""

    __slots__ = ("value", "file", "head", "buffers", "nbytes", "__weakref__")

    def __init__(self, value: Any, nbytes: int, file: Optional[_File] = None, head: Tuple[int, int] = (0, 0),
                 buffers: Sequence[Tuple[int, int]] = ()) -> None:
        self.value, self.nbytes, self.file, self.head, self.buffers = value, nbytes, file, head, buffers
        if file is None:
            weakref.finalize(self, _HELD.give, nbytes)

    def load(self) -> Any:
        """The object; from a file, its arrays over the file's pages (copied on write)."""
        if self.file is None:
            return self.value
        with open(self.file.path, "rb") as f:
            view = memoryview(mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_COPY))
        at, size = self.head
        return pickle.loads(view[at:at + size], buffers=[view[a:a + n] for a, n in self.buffers])

    def __reduce__(self) -> Tuple[Any, Tuple[Any]]:
        return _arrived, (self.load(),)


def _arrived(value: Any) -> _Stored:
    return _store(_HELD.limit, value)[0]


@dask.sizeof.sizeof.register(_Stored)
def _stored_size(stored: _Stored) -> int:
    # What moving it costs, for the scheduler's choice of worker.
    return stored.nbytes


def _worker() -> Any:
    try:
        from distributed import get_worker

        return get_worker()
    except (ImportError, ValueError):  # not on a worker: the threaded or synchronous scheduler
        return None


def _default_memory() -> int:
    """A quarter of the worker's memory limit, or 1 GiB without one."""
    manager = getattr(_worker(), "memory_manager", None)
    limit = getattr(manager, "memory_limit", None)
    return int(limit) // 4 if limit else 1 << 30


def _store(memory: Optional[int], *values: Any) -> List[_Stored]:
    """The values as handles: held in memory when they fit in `memory` bytes
    (None: _default_memory()) beside what this process holds already, else
    written to one new file in the worker's local
    directory (pickled, their arrays' bytes apart and aligned)."""
    sizes = [dask.sizeof.sizeof(v) for v in values]
    if _HELD.take(sum(sizes), memory):
        return [_Stored(v, size) for v, size in zip(values, sizes)]
    worker = _worker()
    fd, path = tempfile.mkstemp(prefix="vorntext-", dir=worker.local_directory if worker else None)
    file = _File(path)
    out = []
    with open(fd, "wb") as f:
        for value in values:
            buffers: List[pickle.PickleBuffer] = []
            head = pickle.dumps(value, protocol=5, buffer_callback=buffers.append)
            at = f.tell()
            f.write(head)
            places = []
            for b in buffers:
                raw = b.raw()
                f.write(bytes(-f.tell() % 64))
                places.append((f.tell(), raw.nbytes))
                f.write(raw)
            out.append(_Stored(None, len(head) + sum(size for _, size in places), file, (at, len(head)), places))
    return out


def _loaded(stored: Sequence[_Stored]) -> List[Any]:
    return [s.load() for s in stored]


def _partition_of(keys: numpy.ndarray) -> numpy.ndarray:
    return (keys >> _U64(32)).astype(numpy.int64)


def _place_of(keys: numpy.ndarray) -> numpy.ndarray:
    return (keys & _U64(0xFFFFFFFF)).astype(numpy.int64)


def _split_by(keys: numpy.ndarray, parts: int) -> numpy.ndarray:
    """Where each partition's run begins in keys sorted by partition, and where the last ends."""
    return numpy.searchsorted(_partition_of(keys), numpy.arange(parts + 1))


def _records(data: Any, kind: str) -> List[Any]:
    """One input partition's documents: a block of JSON Lines (see _lines),
    mappings or a dataframe's rows."""
    if kind == "lines":
        return _lines(_read_block(*data))
    if kind == "frame":
        return data.to_dict("records")
    return list(data)


def _lines(block: bytes) -> List[Any]:
    """A block of JSON Lines as documents: blank lines (of spaces, tabs and
    carriage returns, as vorn-text dedup has them) are none; a line that is
    not JSON is a document that is skipped. _fingerprint reads blocks with
    _vorntext._fingerprint_lines, which counts lines alike."""
    # Bytes that are not UTF-8 reach the texts as lone surrogates, which
    # skip their document as the program skips it.
    text = block.decode("utf-8", "surrogateescape")
    decode = _DECODER.raw_decode  # without json.loads's wrapping, which costs more than the parsing
    out: List[Any] = []
    for line in text.split("\n"):
        line = line.strip(" \t\r")
        if not line:
            continue
        try:
            value, end = decode(line)
            out.append(value if end == len(line) else _Malformed(f"not JSON: extra data at {end}"))
        except ValueError as e:
            out.append(_Malformed(f"not JSON: {e}"))
    return out


def _read_block(fs: Any, path: str, start: int, length: Optional[int]) -> bytes:
    """The lines of a file that begin in [start, start + length), or a
    whole (compressed) file when length is None."""
    from fsspec.utils import infer_compression, read_block

    if length is None:
        with fs.open(path, "rb", compression=infer_compression(path)) as f:
            return f.read()
    with fs.open(path, "rb") as f:
        return read_block(f, start, length, delimiter=b"\n")


class _Malformed:
    """A line of a JSON Lines file that holds no document."""

    def __init__(self, why: str) -> None:
        self.why = why


def _missing(value: Any) -> bool:
    return value is None or (isinstance(value, float) and math.isnan(value))


def _fingerprint_records(records: Sequence[Any], id: str, text: str, field: Optional[str]) -> Tuple[
        List[Any], numpy.ndarray, numpy.ndarray, numpy.ndarray, numpy.ndarray, Dict[int, str]]:
    """Documents fingerprinted in Python, as _vorntext._fingerprint_lines
    fingerprints a block of JSON Lines: their ids, lanes, shingle counts,
    canonical lengths and ranks (by the member `field`), and those skipped."""
    n = len(records)
    ids: List[Any] = [None] * n
    texts: List[Any] = [""] * n
    ranks = numpy.zeros(n)
    skipped: Dict[int, str] = {}
    for i, r in enumerate(records):
        if type(r) is not dict and not isinstance(r, Mapping):  # the common case first: it is every document
            skipped[i] = r.why if isinstance(r, _Malformed) else f"not an object but {type(r).__name__}"
            continue
        ids[i] = d = r.get(id)
        t = r.get(text)
        if type(t) is str and type(d) is str and field is None:
            texts[i] = t
        elif _missing(d):
            skipped[i] = f"no {id!r}"
        elif not isinstance(t, (str, bytes)):
            skipped[i] = f"no {text!r}" if _missing(t) else f"{text!r} is {type(t).__name__}, not text"
        elif field is None:
            texts[i] = t
        else:
            v = r.get(field)
            if _missing(v):
                ranks[i] = -numpy.inf  # below every document with a value
            elif isinstance(v, (int, float)) and not isinstance(v, bool):
                ranks[i] = float(v)
            else:
                skipped[i] = f"{field!r} is not a number (keep={field!r})"
                continue
            texts[i] = t
    try:
        lanes, _, shingles, lengths = _vorntext.signatures(texts, 1)
    except ValueError:
        # Text that is not well-formed UTF-8 (or a str with a lone
        # surrogate) is skipped, as vorn-text dedup skips it.
        for i, t in enumerate(texts):
            try:
                t.encode("utf-8") if isinstance(t, str) else bytes(t).decode("utf-8")
            except UnicodeError as e:
                skipped[i] = f"{text!r} is not well-formed UTF-8: {e.reason} at {e.start}"
                texts[i] = ""
        lanes, _, shingles, lengths = _vorntext.signatures(texts, 1)
    return ids, lanes, shingles, lengths, ranks, skipped


def _fingerprint(data: Any, kind: str, partition: int, id: str, text: str, keep: str, bands: int, rows: int,
                 buckets: int, salt: int, memory: Optional[int]) -> Tuple[_Stored, List[_Stored], List[_Stored]]:
    """One input partition fingerprinted: each document's id, lanes, rank and
    whether it has words, and the documents skipped, with why; then the
    rows it sends to each bucket: the ids' hashes and the band rows. All
    stored, the rows apart from the partition: their file goes once the
    buckets have run."""
    field = keep if keep not in _KEEP else None
    if kind == "lines":
        # Parsed and fingerprinted in C++, by the reader of vorn-text dedup --jsonl, which hashes string ids too.
        ids, lanes, shingles, lengths, ranks, skipped, hashes = _vorntext._fingerprint_lines(
            _read_block(*data), id, text, field, salt)
        skipped = dict(skipped)
    else:
        ids, lanes, shingles, lengths, ranks, skipped = _fingerprint_records(_records(data, kind), id, text, field)
        hashes = None
    n = len(ids)
    if keep in ("longest", "shortest"):
        ranks = lengths.astype(numpy.float64) * (1.0 if keep == "longest" else -1.0)
    ok = shingles != 0  # texts without words are in no cluster, as with vorn-text dedup
    ok[numpy.fromiter(skipped, numpy.int64, len(skipped))] = False
    keys = (_U64(partition) << _U64(32)) | numpy.arange(n, dtype=numpy.uint64)
    part = {"keys": keys, "ids": ids, "lanes": lanes, "ranks": ranks, "searched": ok,
            "skipped": sorted(skipped.items())}
    at = numpy.flatnonzero(ok)
    band_rows, starts = _vorntext._band_rows(lanes[at], keys[at], bands, rows, buckets, salt)
    sent = _store(memory, *_id_rows(part, hashes, buckets),
                  *[band_rows[starts[j]:starts[j + 1]] for j in range(buckets)])
    return _store(memory, part)[0], sent[:buckets], sent[buckets:]


def _id_hash(value: Any) -> bytes:
    """128 bits that only equal ids (of one type) share: for every id of a
    bag or dataframe, and those of JSON Lines that are not strings."""
    if isinstance(value, str):
        raw = b"s" + value.encode("utf-8", "surrogatepass")
    else:
        raw = (type(value).__qualname__ + ":" + repr(value)).encode("utf-8", "surrogatepass")
    return hashlib.blake2b(raw, digest_size=16).digest()


def _id_rows(part: Dict[str, Any], hashes: Optional[numpy.ndarray], buckets: int) -> List[numpy.ndarray]:
    """The searched documents' (id hash, key) rows, by the bucket of the hash;
    `hashes` has those of string ids (one row per document) when they were
    made with the fingerprints."""
    at = numpy.flatnonzero(part["searched"])
    ids = part["ids"]
    if hashes is None:
        hashes = numpy.frombuffer(b"".join(_id_hash(ids[i]) for i in at), dtype="<u8").reshape(-1, 2)
    else:
        hashes = hashes[at]
        for k, i in enumerate(at.tolist()):
            if type(ids[i]) is not str:
                hashes[k] = numpy.frombuffer(_id_hash(ids[i]), dtype="<u8")
    rows = numpy.column_stack([hashes, part["keys"][at]]) if len(at) else numpy.empty((0, 3), numpy.uint64)
    dest = rows[:, 0] % _U64(buckets)
    order = numpy.argsort(dest, kind="stable")
    bounds = numpy.searchsorted(dest[order], numpy.arange(buckets + 1))
    rows = rows[order]
    return [rows[bounds[j]:bounds[j + 1]] for j in range(buckets)]


def _repeats(pieces: Sequence[_Stored]) -> numpy.ndarray:
    """Of one bucket's ids, the documents whose id an earlier one has."""
    rows = numpy.concatenate(_loaded(pieces))
    order = numpy.lexsort((rows[:, 2], rows[:, 1], rows[:, 0]))
    rows = rows[order]
    later = numpy.flatnonzero((rows[1:, 0] == rows[:-1, 0]) & (rows[1:, 1] == rows[:-1, 1])) + 1
    return rows[later, 2]


def _repeated_in(partition: int, repeated: Sequence[numpy.ndarray]) -> numpy.ndarray:
    """The documents of one partition whose id an earlier one has, in order
    (every bucket's are few: all of them go to each partition)."""
    keys = numpy.concatenate(repeated)
    return numpy.sort(keys[_partition_of(keys) == partition])


def _bucket(pieces: Sequence[_Stored], repeated: Sequence[numpy.ndarray], parts: int,
            memory: Optional[int]) -> List[_Stored]:
    """One bucket's candidate pairs and copies, but those of documents whose
    id repeats an earlier one's, by their first document's partition, with
    the pairs' second documents by theirs (each piece stored)."""
    rows = numpy.concatenate(_loaded(pieces))
    repeated = numpy.concatenate(repeated)
    if len(repeated):
        rows = rows[~numpy.isin(rows[:, 1] & _U64((1 << 56) - 1), repeated)]
    candidates, copies = _vorntext._bucket_pairs(rows)
    seconds = numpy.unique(numpy.concatenate([candidates[:, 1], copies[:, 1]]))
    cb, kb, sb = _split_by(candidates[:, 0], parts), _split_by(copies[:, 0], parts), _split_by(seconds, parts)
    return _store(memory, *[(candidates[cb[p]:cb[p + 1]], copies[kb[p]:kb[p + 1]], seconds[sb[p]:sb[p + 1]])
                    for p in range(parts)])


def _unique_rows(pieces: Sequence[numpy.ndarray]) -> numpy.ndarray:
    """The pairs of all pieces, each once, by their second document (the
    order _attach sends them in)."""
    rows = numpy.concatenate(pieces)
    rows = rows[numpy.lexsort((rows[:, 0], rows[:, 1]))]
    new = numpy.ones(len(rows), bool)
    new[1:] = (rows[1:] != rows[:-1]).any(axis=1)
    return rows[new]


def _attach(part: _Stored, found: Sequence[_Stored], parts: int, with_ids: bool,
            memory: Optional[int]) -> List[_Stored]:
    """The pairs whose first document is here, each once, by their second
    document's partition, with the lanes and rank of each first document
    once per partition (`first` numbers it for each pair); then what the
    later stages need of this partition: the keys, lanes, ranks and ids of
    its documents in a pair (every other document's are let go here). The
    pieces are stored together and what is kept apart, so that a file of
    the pieces goes once they have been verified."""
    part = part.load()
    found = _loaded(found)
    candidates = _unique_rows([f[0] for f in found])
    copies = _unique_rows([f[1] for f in found])
    pairs = numpy.concatenate([candidates, copies])
    copy = numpy.concatenate([numpy.zeros(len(candidates), bool), numpy.ones(len(copies), bool)])
    order = numpy.argsort(pairs[:, 1], kind="stable")  # two sorted runs
    pairs, copy = pairs[order], copy[order]
    ids = _objects(part["ids"])
    bounds = _split_by(pairs[:, 1], parts)
    out = []
    for p in range(parts):
        s = slice(bounds[p], bounds[p + 1])
        firsts, first = numpy.unique(pairs[s, 0], return_inverse=True)
        a = _place_of(firsts)
        out.append({"pairs": pairs[s], "copy": copy[s], "first": first, "lanes": part["lanes"][a],
                    "ranks": part["ranks"][a], "ids": ids[a] if with_ids else None})
    keys = numpy.unique(numpy.concatenate([pairs[:, 0], *[f[2] for f in found]]))
    at = _place_of(keys)
    kept = {"keys": keys, "lanes": part["lanes"][at], "ranks": part["ranks"][at], "ids": ids[at]}
    return _store(memory, *out) + _store(memory, kept)


def _verify(held: _Stored, arriving: Sequence[_Stored], needed: int) -> Dict[str, Any]:
    """The pairs whose second document is here, compared on all lanes: those
    at the threshold, with both ranks (and the first's id, when asked)."""
    held = held.load()
    arriving = _loaded(arriving)
    pairs = numpy.concatenate([x["pairs"] for x in arriving])
    copy = numpy.concatenate([x["copy"] for x in arriving])
    offsets = numpy.cumsum([0] + [len(x["lanes"]) for x in arriving[:-1]])
    first = numpy.concatenate([x["first"] + o for x, o in zip(arriving, offsets)])
    lanes_a = numpy.concatenate([x["lanes"] for x in arriving])[first]
    ranks_a = numpy.concatenate([x["ranks"] for x in arriving])[first]
    b = numpy.searchsorted(held["keys"], pairs[:, 1])
    agree = _vorntext._agreeing(lanes_a, held["lanes"][b])
    if not numpy.all(agree[copy] == _LANES):
        # Two different signatures with one hash of their lanes (chance: 2**-64 a pair sharing a band).
        raise RuntimeError("two documents' lanes hash alike: run again (another salt)")
    keep = agree >= needed
    with_ids = arriving[0]["ids"] is not None
    return {"a": pairs[keep, 0], "b": pairs[keep, 1], "agree": agree[keep], "rank_a": ranks_a[keep],
            "rank_b": held["ranks"][b[keep]],
            "ids_a": numpy.concatenate([x["ids"] for x in arriving])[first[keep]] if with_ids else None}


def _forest(docs: numpy.ndarray, ranks: numpy.ndarray, a: numpy.ndarray, b: numpy.ndarray,
            keep: str) -> Dict[str, numpy.ndarray]:
    """The components of the edges (a[i], b[i]) over the nodes `docs` (each
    with its rank, repeats allowed): each node with its component's number,
    from 1 in the order of its first node, and its survivor by `keep` (with
    "first", the component's first node)."""
    nodes, first = numpy.unique(docs, return_index=True)
    ranks = numpy.ascontiguousarray(ranks[first], dtype=numpy.float64)
    ia = numpy.searchsorted(nodes, a).astype(numpy.uint32)
    ib = numpy.searchsorted(nodes, b).astype(numpy.uint32)
    cluster, survivors = _vorntext._components(len(nodes), ia, ib, keep, ranks)
    return {"doc": nodes, "rank": ranks, "cluster": cluster, "survivor": nodes[survivors][cluster.astype(numpy.int64) - 1]}


def _local_forest(verified: Dict[str, Any]) -> Dict[str, numpy.ndarray]:
    a, b = verified["a"], verified["b"]
    return _forest(numpy.concatenate([a, b]), numpy.concatenate([verified["rank_a"], verified["rank_b"]]), a, b,
                   "first")


def _merge(forests: Sequence[Dict[str, numpy.ndarray]], keep: str) -> Dict[str, numpy.ndarray]:
    docs = numpy.concatenate([f["doc"] for f in forests])
    roots = numpy.concatenate([f["survivor"] for f in forests])
    edge = docs != roots
    return _forest(docs, numpy.concatenate([f["rank"] for f in forests]), docs[edge], roots[edge], keep)


def _merge_forests(*forests: Dict[str, numpy.ndarray]) -> Dict[str, numpy.ndarray]:
    return _merge(forests, "first")


def _labels(forest: Dict[str, numpy.ndarray], keep: str, parts: int) -> List[Dict[str, numpy.ndarray]]:
    """Every document in a cluster with its cluster, numbered from 1 in the
    order of its first document, and its survivor by `keep`, by partition."""
    f = _merge([forest], keep)
    bounds = _split_by(f["doc"], parts)
    return [{k: f[k][bounds[p]:bounds[p + 1]] for k in ("doc", "cluster", "survivor")} for p in range(parts)]


def _wanted(*labels: Dict[str, numpy.ndarray]) -> List[numpy.ndarray]:
    """For each partition, its survivors with the partitions that need their
    lanes, as rows (survivor, partition)."""
    rows = numpy.unique(numpy.concatenate(
        [numpy.column_stack([lab["survivor"], numpy.full(len(lab["doc"]), p, numpy.uint64)])
         for p, lab in enumerate(labels)]), axis=0)
    bounds = _split_by(rows[:, 0], len(labels))
    return [rows[bounds[q]:bounds[q + 1]] for q in range(len(labels))]


def _survivor_lanes(held: _Stored, wanted: numpy.ndarray, parts: int, memory: Optional[int]) -> List[_Stored]:
    """The partition's survivors' ids and lanes, for each partition that needs them."""
    held = held.load()
    order = numpy.argsort(wanted[:, 1], kind="stable")
    wanted = wanted[order]
    bounds = numpy.searchsorted(wanted[:, 1], numpy.arange(parts + 1))
    out = []
    for p in range(parts):
        keys = wanted[bounds[p]:bounds[p + 1], 0]
        at = numpy.searchsorted(held["keys"], keys)
        out.append({"keys": keys, "ids": held["ids"][at], "lanes": held["lanes"][at]})
    return _store(memory, *out)


_FOUND_META = pandas.DataFrame({"id": pandas.Series(dtype=object), "cluster": numpy.empty(0, numpy.uint32),
                                "survivor": pandas.Series(dtype=object), "similarity": numpy.empty(0, float)})
_PAIRS_META = pandas.DataFrame({"a": pandas.Series(dtype=object), "b": pandas.Series(dtype=object),
                                "similarity": numpy.empty(0, float), "cluster": numpy.empty(0, numpy.uint32)})
_SKIPPED_META = pandas.DataFrame({"partition": numpy.empty(0, numpy.int64), "place": numpy.empty(0, numpy.int64),
                                  "id": pandas.Series(dtype=object), "why": pandas.Series(dtype=object)})


def _members(held: _Stored, labels: Dict[str, numpy.ndarray], *survivors: _Stored) -> pandas.DataFrame:
    """The partition's documents in clusters: id, cluster, survivor and the similarity to it."""
    held = held.load()
    survivors = _loaded(survivors)
    keys = numpy.concatenate([s["keys"] for s in survivors])
    order = numpy.argsort(keys)
    keys = keys[order]
    s_lanes = numpy.concatenate([s["lanes"] for s in survivors])[order]
    s_ids = numpy.concatenate([s["ids"] for s in survivors])[order]
    which = numpy.searchsorted(keys, labels["survivor"])
    at = numpy.searchsorted(held["keys"], labels["doc"])
    agree = _vorntext._agreeing(held["lanes"][at], s_lanes[which])
    return pandas.DataFrame({"id": held["ids"][at], "cluster": labels["cluster"].astype(numpy.uint32),
                             "survivor": s_ids[which], "similarity": agree / float(_LANES)})


def _objects(items: List[Any]) -> numpy.ndarray:
    """A list as a one-dimensional array of objects (tuples stay whole)."""
    return numpy.fromiter(items, dtype=object, count=len(items))


def _pair_frame(held: _Stored, verified: Dict[str, Any], labels: Dict[str, numpy.ndarray]) -> pandas.DataFrame:
    """The pairs whose second document is in this partition, by ids, with their cluster."""
    held = held.load()
    b = verified["b"]
    cluster = labels["cluster"][numpy.searchsorted(labels["doc"], b)] if len(b) else numpy.empty(0, numpy.uint32)
    return pandas.DataFrame({"a": pandas.Series(verified["ids_a"], dtype=object),
                             "b": held["ids"][numpy.searchsorted(held["keys"], b)],
                             "similarity": verified["agree"] / float(_LANES),
                             "cluster": cluster.astype(numpy.uint32)})


def _skipped(part: _Stored, repeated: numpy.ndarray) -> pandas.DataFrame:
    """The partition's documents left out of the search, with why."""
    part = part.load()
    why = dict(part["skipped"])
    for place in _place_of(repeated).tolist():
        why[place] = "repeats the id of an earlier document"
    places = sorted(why)
    partition = int(part["keys"][0] >> _U64(32)) if len(part["keys"]) else 0
    return pandas.DataFrame({"partition": numpy.full(len(places), partition, numpy.int64),
                             "place": numpy.asarray(places, numpy.int64),
                             "id": pandas.Series([part["ids"][i] for i in places], dtype=object),
                             "why": pandas.Series([why[i] for i in places], dtype=object)})


def _kept(data: Any, kind: str, part: _Stored, repeated: numpy.ndarray, labels: Dict[str, numpy.ndarray]) -> Any:
    """The partition's documents as the input has them, but those skipped and
    the members of clusters that are not their survivor."""
    part = part.load()
    drop = numpy.zeros(len(part["keys"]), bool)
    drop[numpy.asarray([i for i, _ in part["skipped"]], numpy.int64)] = True
    drop[_place_of(repeated)] = True
    drop[_place_of(labels["doc"][labels["doc"] != labels["survivor"]])] = True
    if kind == "frame":
        return data.iloc[numpy.flatnonzero(~drop)]
    return [r for r, d in zip(_records(data, kind), drop) if not d]


def _inputs(collection: Any, blocksize: int) -> Tuple[List[Any], str]:
    """The collection's partitions in input order, as delayed objects, or
    for JSON Lines files the blocks each task reads itself (so that a
    block's text never travels between workers), and what they hold: JSON
    Lines, mappings or dataframe rows."""
    if isinstance(collection, str):
        from fsspec.core import get_fs_token_paths
        from fsspec.utils import infer_compression

        fs, _, paths = get_fs_token_paths(collection)
        if not paths:
            raise ValueError(f"no file matches {collection!r}")
        blocks: List[Any] = []
        for path in sorted(paths):
            if infer_compression(path) is not None:
                blocks.append((fs, path, 0, None))
            else:
                size = fs.size(path)
                blocks.extend((fs, path, start, blocksize) for start in range(0, max(size, 1), blocksize))
        return blocks, "lines"
    if isinstance(collection, dd.DataFrame):
        return collection.to_delayed(), "frame"
    if isinstance(collection, dask.bag.Bag):
        return collection.to_delayed(), "records"
    raise TypeError("dedup() takes a Dask bag or dataframe, or a glob of JSON Lines files, not "
                    + type(collection).__name__)


def dedup(
    collection: Union[str, dask.bag.Bag, dd.DataFrame],
    id: str = "id",
    text: str = "text",
    threshold: float = DEFAULT_THRESHOLD,
    keep: str = "first",
    *,
    bands: Optional[int] = None,
    rows: Optional[int] = None,
    partitions: Optional[int] = None,
    pairs: bool = False,
    kept: bool = False,
    skipped: bool = False,
    blocksize: int = _BLOCKSIZE,
    memory: Optional[int] = None,
) -> Union[dd.DataFrame, Tuple[Any, ...]]:
    """Finds the near-duplicates in a corpus on a Dask cluster, lazily.

    collection: a Dask bag of mappings, a Dask dataframe, or a glob of JSON
    Lines files (plain or compressed, by their suffix; plain ones read in
    blocks of `blocksize` bytes), one object a document; `id` and `text`
    name the members (columns) to read.

    Returns a Dask dataframe with one row per document in a cluster:
    id, cluster (numbered from 1 in the order of its first document in the
    input), survivor (the id of the document the cluster keeps) and
    similarity (to the survivor, on all 128 lanes). keep chooses the
    survivor as vorn-text dedup --keep does: "first" or "last" in input
    order, "longest" or "shortest" canonical text, or the name of a numeric
    member, the highest value winning (a document without it below all
    with it); ties go to the earliest document.

    Documents are skipped, as vorn-text dedup skips them, when they have no
    id (missing, None or NaN), no text, text that is not well-formed UTF-8
    (or a str with a lone surrogate), a `keep` member that is not a number,
    or an id an earlier searched document has (equal and of the same type);
    a JSON Lines line that is not JSON is skipped too. With skipped=True
    the result includes them: partition, place (the document's index in its
    partition, blank lines not counted), id and why.

    With pairs=True, the result includes the pairs: a, b (ids, a before b
    in the input), similarity, cluster. With kept=True, the documents kept
    (all but those skipped and the members of clusters that are not their
    survivor), as the input has them: a bag of its objects for a bag or a
    glob (kept.map(json.dumps).to_textfiles("out/*.jsonl") writes them back
    as partitioned JSON Lines), a dataframe for a dataframe. With any of
    these, the result is a tuple: the dataframe, then the pairs, the kept
    and the skipped, each when asked for. Compute them together
    (dask.compute(*result)) so that the input is read once.

    Clusters, pairs and survivors equal vorn-text dedup's on the same
    documents in the same order, whatever the partitions and workers.
    threshold, bands and rows as for vorntext.dedup(); partitions: how many
    buckets the exchanges meet in (default: as many as the input has
    partitions, which keeps a bucket's share of the work and memory that of
    one input partition).

    memory: the bytes of what tasks hand on to later ones that a worker
    keeps in memory (default: a quarter of the worker's memory limit, or
    1 GiB without one); the rest is written to files in the worker's local
    directory, so that its memory stays bounded however large the corpus
    (0: everything to files).
    """
    if not isinstance(keep, str) or not keep:
        raise ValueError(f"keep must be 'first', 'last', 'longest', 'shortest' or a member's name, not {keep!r}")
    t = _threshold(threshold)
    b, r = _banding(bands, rows)
    if b == 0:
        b, r = _vorntext._banding(t)
    needed = _vorntext._lanes_needed(t)
    for name, v in (("blocksize", blocksize), ("partitions", 1 if partitions is None else partitions)):
        if isinstance(v, bool) or not isinstance(v, int) or v < 1:
            raise ValueError(f"{name} must be a positive int, not {v!r}")
    if memory is not None and (isinstance(memory, bool) or not isinstance(memory, int) or memory < 0):
        raise ValueError(f"memory must be None or an int of at least 0, not {memory!r}")

    inputs, kind = _inputs(collection, blocksize)
    n = len(inputs)
    if n >= 1 << 24:
        raise ValueError(f"{n} partitions: at most 2**24 - 1")
    m = partitions or n  # buckets
    salt = secrets.randbits(64)
    # The graph is written as one mapping: chaining delayed calls merges
    # their graphs at every call, which took seconds at 40 partitions and
    # grew with the square of them.
    token = f"{salt:016x}"
    graph: Dict[Any, Any] = {}
    pieces = itertools.count()

    def task(stage: str, index: Tuple[int, ...], *call: Any) -> Tuple[Any, ...]:
        key = (f"{stage}-{token}", *index)
        graph[key] = call
        return key

    def at(source: Tuple[Any, ...], *index: int) -> Tuple[Any, ...]:
        """A piece of a task's output as a task of its own, so that only the piece moves."""
        call: Any = source
        for i in index:
            call = (operator.getitem, call, i)
        return task("getitem", (next(pieces),), *call)

    data = [d.key if kind != "lines" else quote(d) for d in inputs]
    made = [task("_fingerprint", (p,), _fingerprint, d, kind, p, id, text, keep, b, r, m, salt, memory)
            for p, d in enumerate(data)]
    fp = [at(x, 0) for x in made]

    # Repeated ids, found where their hashes meet.
    all_repeated = [task("_repeats", (j,), _repeats, [at(x, 1, j) for x in made]) for j in range(m)]
    repeated = [task("_repeated_in", (p,), _repeated_in, p, all_repeated) for p in range(n)]

    # Candidates, listed where each band's bucket meets, the repeats left out.
    buckets = [task("_bucket", (j,), _bucket, [at(x, 2, j) for x in made], all_repeated, n, memory)
               for j in range(m)]

    # Verified on all lanes: each pair's first document's lanes go to its second's partition.
    # Later stages take only `held`: the lanes of the documents in no pair go
    # with the partition's fingerprints.
    attached = [task("_attach", (p,), _attach, f, [at(x, p) for x in buckets], n, pairs, memory)
                for p, f in enumerate(fp)]
    held = [at(x, n) for x in attached]
    verified = [task("_verify", (p,), _verify, h, [at(x, p) for x in attached], needed) for p, h in enumerate(held)]

    # Clusters: per-partition forests merged in a tree on the workers.
    forests = [task("_local_forest", (p,), _local_forest, v) for p, v in enumerate(verified)]
    level = 0
    while len(forests) > 1:
        level += 1
        forests = [task("_merge_forests", (level, i), _merge_forests, *forests[i:i + _MERGE_FAN_IN])
                   for i in range(0, len(forests), _MERGE_FAN_IN)]
    labels = task("_labels", (0,), _labels, forests[0], keep, n)
    label = [at(labels, p) for p in range(n)]
    wanted = task("_wanted", (0,), _wanted, *label)
    survivors = [task("_survivor_lanes", (q,), _survivor_lanes, h, at(wanted, q), n, memory)
                 for q, h in enumerate(held)]
    members = [task("_members", (p,), _members, h, label[p], *[at(s, p) for s in survivors])
               for p, h in enumerate(held)]

    layer = f"vorntext-dedup-{token}"
    whole = HighLevelGraph.from_collections(layer, graph, dependencies=inputs if kind != "lines" else ())

    def lazy(keys: List[Any]) -> List[Delayed]:
        return [Delayed(k, whole, layer=layer) for k in keys]

    found = dd.from_delayed(lazy(members), meta=_FOUND_META, verify_meta=False)
    extra: List[Any] = []
    if pairs:
        frames = [task("_pair_frame", (p,), _pair_frame, h, v, lab)
                  for p, (h, v, lab) in enumerate(zip(held, verified, label))]
        extra.append(dd.from_delayed(lazy(frames), meta=_PAIRS_META, verify_meta=False))
    if kept:
        parts = lazy([task("_kept", (p,), _kept, d, kind, f, rep, lab)
                      for p, (d, f, rep, lab) in enumerate(zip(data, fp, repeated, label))])
        extra.append(dd.from_delayed(parts, meta=collection._meta, verify_meta=False) if kind == "frame"
                     else dask.bag.from_delayed(parts))
    if skipped:
        extra.append(dd.from_delayed(lazy([task("_skipped", (p,), _skipped, f, rep)
                                           for p, (f, rep) in enumerate(zip(fp, repeated))]),
                                     meta=_SKIPPED_META, verify_meta=False))
    return (found, *extra) if extra else found
