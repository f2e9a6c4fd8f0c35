"""The tasks of vorntext.dask.dedup(): one input partition fingerprinted,
the exchange of id hashes, hashes of all lanes and band rows through the
buckets, the pairs verified on all lanes where their documents are, and the
clusters' forests merged, their survivors chosen and the survivors' lanes
sent where their members are. What a task hands on is stored (store.py); a
document is known by its key, (partition << 32) | place.

Internal to vorntext.dask: its names are used by the other modules of the
package, not by callers.
"""

from __future__ import annotations

import hashlib
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy

from .. import _vorntext
from .._options import KEEP_RULES
from .inputs import documents
from .store import STAY, Stored, loaded, put

LANES = _vorntext.SIGNATURE_LANES
U64 = numpy.uint64


def partition_of(keys: numpy.ndarray) -> numpy.ndarray:
    return (keys >> U64(32)).astype(numpy.int64)


def place_of(keys: numpy.ndarray) -> numpy.ndarray:
    return (keys & U64(0xFFFFFFFF)).astype(numpy.int64)


def split_by(keys: numpy.ndarray, parts: int) -> numpy.ndarray:
    """Where each partition's run begins in keys sorted by partition, and where the last ends."""
    return numpy.searchsorted(partition_of(keys), numpy.arange(parts + 1))


def fingerprint(data: Any, kind: str, partition: int, id: str, text: str, keep: str, bands: int, rows: int,
                buckets: int, salt: int, memory: Optional[int],
                segment: bool = False) -> Tuple[Stored, List[Stored]]:
    """One input partition fingerprinted: each document's id, lanes, rank and
    whether it has words, and the documents skipped, with why; then what it
    sends to each bucket, as one piece: its searched documents' id hashes
    and hashes of all lanes (as rows (hash, key): 24 and 16 bytes a
    document), and their band rows (the band's group and the document's
    place: 12 bytes a band), which the bucket's two tasks take. All
    stored, the pieces apart from the partition: their file goes once the
    buckets have run. segment: the texts are segmented first."""
    field = keep if keep not in KEEP_RULES else None
    ids, lanes, shingles, lengths, ranks, skipped, hashes = documents(data, kind, id, text, field, salt, segment)
    n = len(ids)
    if keep in ("longest", "shortest"):
        ranks = lengths.astype(numpy.float64) * (1.0 if keep == "longest" else -1.0)
    ok = shingles != 0  # texts without words are in no cluster, as with vorn-text dedup
    ok[numpy.fromiter(skipped, numpy.int64, len(skipped))] = False
    keys = (U64(partition) << U64(32)) | numpy.arange(n, dtype=numpy.uint64)
    part = {"keys": keys, "ids": ids, "lanes": lanes, "ranks": ranks, "searched": ok,
            "skipped": sorted(skipped.items())}
    at = numpy.flatnonzero(ok)
    groups, places, starts, same = _vorntext._band_rows(lanes[at], keys[at], bands, rows, buckets, salt)
    id_rows = _by_bucket(numpy.column_stack([_id_hashes(part, at, hashes), keys[at]]), buckets)
    same_rows = _by_bucket(numpy.column_stack([same, keys[at]]), buckets)
    sent = put(memory, *[{"ids": id_rows[j], "same": same_rows[j], "groups": groups[starts[j]:starts[j + 1]],
                          "places": places[starts[j]:starts[j + 1]]} for j in range(buckets)])
    return put(memory, part, weight=STAY)[0], sent


def _id_hash(value: Any) -> bytes:
    """128 bits that only equal ids (of one type) share: for every id of a
    bag or dataframe, and those of JSON Lines that are not strings."""
    if isinstance(value, str):
        raw = b"s" + value.encode("utf-8", "surrogatepass")
    else:
        raw = (type(value).__qualname__ + ":" + repr(value)).encode("utf-8", "surrogatepass")
    return hashlib.blake2b(raw, digest_size=16).digest()


def _id_hashes(part: Dict[str, Any], at: numpy.ndarray, hashes: Optional[numpy.ndarray]) -> numpy.ndarray:
    """The ids' 128-bit hashes of the documents `at`, as (len(at), 2) rows;
    `hashes` has those of string ids (one row per document) when they were
    made with the fingerprints."""
    ids = part["ids"]
    if hashes is None:
        return numpy.frombuffer(b"".join(_id_hash(ids[i]) for i in at), dtype="<u8").reshape(-1, 2)
    hashes = hashes[at]
    for k, i in enumerate(at.tolist()):
        if type(ids[i]) is not str:
            hashes[k] = numpy.frombuffer(_id_hash(ids[i]), dtype="<u8")
    return hashes


def _by_bucket(rows: numpy.ndarray, buckets: int) -> List[numpy.ndarray]:
    """Rows whose first column is a hash, by the bucket of the hash."""
    dest = rows[:, 0] % U64(buckets)
    order = numpy.argsort(dest, kind="stable")
    bounds = numpy.searchsorted(dest[order], numpy.arange(buckets + 1))
    rows = rows[order]
    return [rows[bounds[j]:bounds[j + 1]] for j in range(buckets)]


def repeats(pieces: Sequence[Stored]) -> Tuple[numpy.ndarray, numpy.ndarray]:
    """Of one bucket's ids, the documents whose id an earlier one has; and of
    its hashes of all lanes, those that more than one document has, as rows
    (hash, key): the copies, once the repeats are known."""
    pieces = loaded(pieces)
    rows = numpy.concatenate([p["ids"] for p in pieces])
    rows = rows[numpy.lexsort((rows[:, 2], rows[:, 1], rows[:, 0]))]
    later = numpy.flatnonzero((rows[1:, 0] == rows[:-1, 0]) & (rows[1:, 1] == rows[:-1, 1])) + 1
    same = numpy.concatenate([p["same"] for p in pieces])
    same = same[numpy.lexsort((same[:, 1], same[:, 0]))]
    shared = numpy.zeros(len(same), bool)
    shared[1:] = same[1:, 0] == same[:-1, 0]
    shared[:-1] |= shared[1:]
    return rows[later, 2], same[shared]


def copies(alike: numpy.ndarray, repeated: numpy.ndarray) -> numpy.ndarray:
    """Of rows (hash of all lanes, key), but those of documents whose id
    repeats an earlier one's: the copies, as rows (first, copy), where first
    is the first document with the same lanes, sorted."""
    if len(repeated):
        alike = alike[~numpy.isin(alike[:, 1], repeated)]
    alike = alike[numpy.lexsort((alike[:, 1], alike[:, 0]))]
    first = numpy.ones(len(alike), bool)
    first[1:] = alike[1:, 0] != alike[:-1, 0]
    firsts = alike[numpy.flatnonzero(first), 1][numpy.cumsum(first) - 1]
    pairs = numpy.column_stack([firsts, alike[:, 1]])[~first]
    return pairs[numpy.lexsort((pairs[:, 1], pairs[:, 0]))]


def repeated_in(partition: int, repeated: Sequence[numpy.ndarray]) -> numpy.ndarray:
    """The documents of one partition whose id an earlier one has, in order
    (every bucket's are few: all of them go to each partition)."""
    keys = numpy.concatenate(repeated)
    return numpy.sort(keys[partition_of(keys) == partition])


def bucket(pieces: Sequence[Stored], repeated: Sequence[numpy.ndarray], alike: Sequence[numpy.ndarray], own: int,
           parts: int, memory: Optional[int]) -> List[Stored]:
    """One bucket's candidate pairs, but those of documents whose id repeats
    an earlier one's or whose lanes an earlier one has (found in `alike`, the
    shared hashes of all lanes of every bucket), and the copies of the
    bucket's own hashes (alike[own]; each paired with the first document of
    its lanes only), by their first document's partition, with the pairs'
    second documents by theirs (each piece stored)."""
    pieces = loaded(pieces)
    repeated = numpy.concatenate(repeated)
    own_copies = copies(alike[own], repeated)
    left_out = numpy.unique(numpy.concatenate([repeated, copies(numpy.concatenate(alike), repeated)[:, 1]]))
    candidates = _vorntext._bucket_pairs([(p["groups"], p["places"]) for p in pieces], left_out)
    seconds = numpy.unique(numpy.concatenate([candidates[:, 1], own_copies[:, 1]]))
    cb, kb, sb = split_by(candidates[:, 0], parts), split_by(own_copies[:, 0], parts), split_by(seconds, parts)
    return put(memory, *[(candidates[cb[p]:cb[p + 1]], own_copies[kb[p]:kb[p + 1]], seconds[sb[p]:sb[p + 1]])
                 for p in range(parts)])


def _unique_rows(pieces: Sequence[numpy.ndarray]) -> numpy.ndarray:
    """The pairs of all pieces, each once, by their second document (the
    order attach() sends them in)."""
    rows = numpy.concatenate(pieces)
    rows = rows[numpy.lexsort((rows[:, 0], rows[:, 1]))]
    new = numpy.ones(len(rows), bool)
    new[1:] = (rows[1:] != rows[:-1]).any(axis=1)
    return rows[new]


def _objects(items: List[Any]) -> numpy.ndarray:
    """A list as a one-dimensional array of objects (tuples stay whole)."""
    return numpy.fromiter(items, dtype=object, count=len(items))


def attach(part: Stored, found: Sequence[Stored], parts: int, with_ids: bool,
           memory: Optional[int]) -> List[Stored]:
    """The pairs whose first document is here, each once, by their second
    document's partition, with the lanes and rank of each first document
    once per partition (`first` numbers it for each pair); then what the
    later stages need of this partition: the keys, lanes, ranks and ids of
    its documents in a pair (every other document's are let go here). The
    pieces are stored together and what is kept apart, so that a file of
    the pieces goes once they have been verified."""
    part = part.load()
    found = loaded(found)
    candidates = _unique_rows([f[0] for f in found])
    copies = _unique_rows([f[1] for f in found])
    pairs = numpy.concatenate([candidates, copies])
    copy = numpy.concatenate([numpy.zeros(len(candidates), bool), numpy.ones(len(copies), bool)])
    order = numpy.argsort(pairs[:, 1], kind="stable")  # two sorted runs
    pairs, copy = pairs[order], copy[order]
    ids = _objects(part["ids"])
    bounds = split_by(pairs[:, 1], parts)
    out = []
    for p in range(parts):
        s = slice(bounds[p], bounds[p + 1])
        firsts, first = numpy.unique(pairs[s, 0], return_inverse=True)
        a = place_of(firsts)
        out.append({"pairs": pairs[s], "copy": copy[s], "first": first, "lanes": part["lanes"][a],
                    "ranks": part["ranks"][a], "ids": ids[a] if with_ids else None})
    keys = numpy.unique(numpy.concatenate([pairs[:, 0], *[f[2] for f in found]]))
    at = place_of(keys)
    kept = {"keys": keys, "lanes": part["lanes"][at], "ranks": part["ranks"][at], "ids": ids[at]}
    return put(memory, *out) + put(memory, kept, weight=STAY)


def verify(held: Stored, arriving: Sequence[Stored], needed: int) -> Dict[str, Any]:
    """The pairs whose second document is here, compared on all lanes: those
    at the threshold, with both ranks (and the first's id, when asked)."""
    held = held.load()
    arriving = loaded(arriving)
    pairs = numpy.concatenate([x["pairs"] for x in arriving])
    copy = numpy.concatenate([x["copy"] for x in arriving])
    offsets = numpy.cumsum([0] + [len(x["lanes"]) for x in arriving[:-1]])
    first = numpy.concatenate([x["first"] + o for x, o in zip(arriving, offsets)])
    lanes_a = numpy.concatenate([x["lanes"] for x in arriving])[first]
    ranks_a = numpy.concatenate([x["ranks"] for x in arriving])[first]
    b = numpy.searchsorted(held["keys"], pairs[:, 1])
    agree = _vorntext._agreeing(lanes_a, held["lanes"][b])
    if not numpy.all(agree[copy] == LANES):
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
    return {"doc": nodes, "rank": ranks, "cluster": cluster,
            "survivor": nodes[survivors][cluster.astype(numpy.int64) - 1]}


def local_forest(verified: Dict[str, Any]) -> Dict[str, numpy.ndarray]:
    a, b = verified["a"], verified["b"]
    return _forest(numpy.concatenate([a, b]), numpy.concatenate([verified["rank_a"], verified["rank_b"]]), a, b,
                   "first")


def _merge(forests: Sequence[Dict[str, numpy.ndarray]], keep: str) -> Dict[str, numpy.ndarray]:
    docs = numpy.concatenate([f["doc"] for f in forests])
    roots = numpy.concatenate([f["survivor"] for f in forests])
    edge = docs != roots
    return _forest(docs, numpy.concatenate([f["rank"] for f in forests]), docs[edge], roots[edge], keep)


def merge_forests(*forests: Dict[str, numpy.ndarray]) -> Dict[str, numpy.ndarray]:
    return _merge(forests, "first")


def labels(forests: Sequence[Dict[str, numpy.ndarray]], keep: str, parts: int) -> List[Any]:
    """Every document in a cluster with its cluster, numbered from 1 in the
    order of its first document, and its survivor by `keep`, by partition;
    then, by partition, its survivors with the partitions that need their
    lanes (wanted())."""
    f = _merge(forests, keep)
    bounds = split_by(f["doc"], parts)
    out = [{k: f[k][bounds[p]:bounds[p + 1]] for k in ("doc", "cluster", "survivor")} for p in range(parts)]
    return out + wanted(*out)


def wanted(*labels: Dict[str, numpy.ndarray]) -> List[numpy.ndarray]:
    """For each partition, its survivors with the partitions that need their
    lanes, as rows (survivor, partition), by survivor."""
    rows = numpy.concatenate([numpy.column_stack([s, numpy.full(len(s), p, numpy.uint64)])
                              for p, s in enumerate(numpy.unique(lab["survivor"]) for lab in labels)])
    rows = rows[numpy.lexsort((rows[:, 1], rows[:, 0]))]
    bounds = split_by(rows[:, 0], len(labels))
    return [rows[bounds[q]:bounds[q + 1]] for q in range(len(labels))]


def survivor_lanes(held: Stored, wanted: numpy.ndarray, parts: int, memory: Optional[int]) -> List[Stored]:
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
    return put(memory, *out)
