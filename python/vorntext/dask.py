"""Near-duplicate search over a corpus spread across a Dask cluster, with the
answers of vorn-text dedup.

    import vorntext.dask
    found = vorntext.dask.dedup("corpus/*.jsonl.gz", id="id", text="text")
    found.compute()  # or found.to_parquet(...), found.to_csv(...)

The stages, each a set of tasks on the workers (nothing but small counts
passes through the client or the scheduler):

1. fingerprints, per input partition, on the batch path (the GIL released);
   a document is known by its key, (partition << 32) | place, whose order is
   the input order;
2. exact copies: documents shuffled by a hash of their lanes, so that equal
   signatures meet, and each later copy paired with the first;
3. candidates: the band keys of the others shuffled so that each band's
   bucket meets in one partition, and its pairs listed once;
4. verification: each candidate shuffled to its documents' lanes and checked
   on all 128;
5. clusters: union-find over each partition's pairs, the partitions' forests
   merged in a tree; each cluster's survivor is its first document, and
   every member's similarity to it is computed where its lanes are.
"""

from __future__ import annotations

import json
from typing import Any, List, Optional, Tuple, Union

import dask
import dask.bag
import dask.dataframe as dd
import numpy
import pandas

from . import _vorntext, signatures
from ._dedup import DEFAULT_THRESHOLD, _banding, _threshold

__all__ = ["dedup"]

_LANES = _vorntext.SIGNATURE_LANES
_LANE_BYTES = 8 * _LANES
# Forests merged per task in the clusters' tree.
_MERGE_FAN_IN = 8


def _keys(partition: int, n: int) -> numpy.ndarray:
    return (numpy.uint64(partition) << numpy.uint64(32)) | numpy.arange(n, dtype=numpy.uint64)


def _fingerprint(records: Any, partition: int, id: str, text: str) -> pandas.DataFrame:
    """One input partition's documents: key, id, and the lanes of those with words."""
    if isinstance(records, pandas.DataFrame):
        ids, texts = records[id].tolist(), records[text].tolist()
    else:
        records = list(records)
        try:
            ids, texts = [r[id] for r in records], [r[text] for r in records]
        except KeyError as e:
            raise ValueError(f"a document has no member {e.args[0]!r}") from None
    sigs = signatures(texts, threads=1)
    keep = sigs.shingles != 0  # texts without words are in no cluster, as with vorn-text dedup
    keys = _keys(partition, len(texts))[keep]
    lanes = numpy.ascontiguousarray(sigs.signatures[keep])
    # Equal lanes, equal hash: what the exact copies are shuffled by.
    h = numpy.zeros(len(lanes), dtype=numpy.uint64)
    for i in range(0, _LANES, 16):
        h ^= lanes[:, i] * numpy.uint64(0x9E3779B97F4A7C15 + i)
    # The lanes travel as one bytes object per document: a frame of 128
    # columns costs pandas far more per operation.
    raw = lanes.astype("<u8", copy=False).tobytes()
    return pandas.DataFrame({
        "key": keys,
        "id": pandas.Series([ids[i] for i in numpy.flatnonzero(keep)], dtype=object),
        "h": h,
        "lanes": pandas.Series([raw[i:i + _LANE_BYTES] for i in range(0, len(raw), _LANE_BYTES)], dtype=object),
    })


def _lanes_of(frame: pandas.DataFrame, column: str = "lanes") -> numpy.ndarray:
    return numpy.frombuffer(b"".join(frame[column].tolist()), dtype="<u8").reshape(-1, _LANES)


def _agreeing(frame: pandas.DataFrame, other: str) -> numpy.ndarray:
    return (_lanes_of(frame) == _lanes_of(frame, other)).sum(axis=1).astype(numpy.uint32)


def _copies(frame: pandas.DataFrame) -> pandas.DataFrame:
    """Within one partition of documents shuffled by their lanes' hash: each
    document's representative, the first document with the same lanes."""
    lanes = _lanes_of(frame)
    keys = frame["key"].to_numpy()
    # By lanes, then by key (lexsort sorts by its last key first).
    order = numpy.lexsort([keys] + [lanes[:, i] for i in reversed(range(_LANES))])
    rep = keys.copy()
    if len(order) > 1:
        sorted_lanes = lanes[order]
        same = numpy.all(sorted_lanes[1:] == sorted_lanes[:-1], axis=1)
        # A run of equal lanes, sorted by key: its first is everyone's representative.
        starts = numpy.concatenate(([True], ~same))
        first = numpy.maximum.accumulate(numpy.where(starts, numpy.arange(len(order)), 0))
        rep[order] = keys[order][first]
    return frame.assign(rep=rep)


def _band_rows(frame: pandas.DataFrame, bands: int, rows: int) -> pandas.DataFrame:
    """Every representative's band keys: one row (band, key of the band, document) per band."""
    reps = frame[frame["key"] == frame["rep"]]
    keys = _vorntext._band_keys(_lanes_of(reps), bands, rows)
    n = len(reps)
    return pandas.DataFrame({
        "band": numpy.tile(numpy.arange(bands, dtype=numpy.uint16), n),
        "bkey": keys.reshape(-1),
        "doc": numpy.repeat(reps["key"].to_numpy(), bands),
    })


def _candidates(frame: pandas.DataFrame) -> pandas.DataFrame:
    """Every pair of documents sharing a bucket in this partition's buckets,
    each once, the earlier document first."""
    a_out, b_out = [numpy.empty(0, numpy.uint64)], [numpy.empty(0, numpy.uint64)]
    if len(frame):
        frame = frame.sort_values(["band", "bkey", "doc"])
        band, bkey, doc = (frame[c].to_numpy() for c in ("band", "bkey", "doc"))
        starts = numpy.flatnonzero(numpy.concatenate(([True], (band[1:] != band[:-1]) | (bkey[1:] != bkey[:-1]))))
        sizes = numpy.diff(numpy.append(starts, len(doc)))
        end = numpy.repeat(starts + sizes, sizes)  # where each document's bucket ends
        at = numpy.arange(len(doc))
        # Each document with the one d places after it in its bucket, for d
        # from 1 to the largest bucket's size.
        for d in range(1, int(sizes.max())):
            at = at[at + d < end[at]]
            a_out.append(doc[at])
            b_out.append(doc[at + d])
    return pandas.DataFrame({"a": numpy.concatenate(a_out), "b": numpy.concatenate(b_out)}).drop_duplicates()


def _local_forest(pairs: pandas.DataFrame) -> pandas.DataFrame:
    """Union-find over one partition's pairs: each document with the first
    document of its component here."""
    return _components(pairs["a"].to_numpy(numpy.uint64), pairs["b"].to_numpy(numpy.uint64))


def _components(a: numpy.ndarray, b: numpy.ndarray) -> pandas.DataFrame:
    nodes, inverse = numpy.unique(numpy.concatenate([a, b]), return_inverse=True)
    n = len(nodes)
    parent = numpy.arange(n)
    ia, ib = inverse[: len(a)], inverse[len(a):]
    # Hooking each edge's larger root under its smaller one, then pointer
    # jumping, until no edge joins two trees: the root of each tree is its
    # smallest node, whose key is the first document in input order.
    while True:
        ra, rb = parent[ia], parent[ib]
        lo, hi = numpy.minimum(ra, rb), numpy.maximum(ra, rb)
        moving = lo != hi
        if not moving.any():
            break
        numpy.minimum.at(parent, hi[moving], lo[moving])
        while True:
            jumped = parent[parent]
            if numpy.array_equal(jumped, parent):
                break
            parent = jumped
    return pandas.DataFrame({"doc": nodes, "root": nodes[parent]})


def _merge_forests(*forests: pandas.DataFrame) -> pandas.DataFrame:
    f = pandas.concat(forests, ignore_index=True)
    return _components(f["doc"].to_numpy(), f["root"].to_numpy())


def _number(forest: pandas.DataFrame) -> pandas.DataFrame:
    """Clusters numbered from 1 in the order of their first document."""
    roots = numpy.unique(forest["root"].to_numpy())
    return forest.assign(cluster=(numpy.searchsorted(roots, forest["root"].to_numpy()) + 1).astype(numpy.uint32))


def _documents(collection: Any, id: str, text: str) -> List[Any]:
    """The collection's partitions, as delayed objects in input order."""
    if isinstance(collection, str):
        lines = dask.bag.read_text(collection, compression="infer")
        collection = lines.filter(str.strip).map(json.loads)  # blank lines are no documents
    if isinstance(collection, (dask.bag.Bag, dd.DataFrame)):
        return collection.to_delayed()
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
) -> Union[dd.DataFrame, Tuple[Any, ...]]:
    """Finds the near-duplicates in a corpus on a Dask cluster, lazily.

    collection: a Dask bag of mappings, a Dask dataframe, or a glob of JSON
    Lines files (plain or compressed, by their suffix), one object a
    document; `id` and `text` name the members (columns) to read. Ids
    should be distinct.

    Returns a Dask dataframe with one row per document in a cluster:
    id, cluster (numbered from 1 in the order of its first document in the
    input), survivor (the id of the document the cluster keeps: with
    keep="first", the only rule here, its first document) and similarity
    (to the survivor, on all 128 lanes). With pairs=True, also the pairs:
    a, b (ids, a before b in the input), similarity, cluster. Clusters, pairs
    and survivors equal vorn-text dedup's on the same documents in the same
    order, whatever the partitions and workers. With kept=True, also the
    documents kept (all but the members of clusters that are not their
    survivor), as the input has them: a bag of its objects for a bag or a
    glob (kept.map(json.dumps).to_textfiles("out/*.jsonl") writes them back
    as partitioned JSON Lines), a dataframe for a dataframe. With either,
    the result is a tuple: the dataframe, then the pairs, then the kept.

    threshold, bands and rows as for vorntext.dedup(); partitions: how many
    partitions the shuffles use (default: as many as the input has).
    """
    if not (isinstance(keep, str) and keep == "first"):
        raise ValueError(f"keep must be 'first' here, not {keep!r}: each cluster keeps its first document "
                         "(vorntext.dedup() takes the other rules)")
    t = _threshold(threshold)
    b, r = _banding(bands, rows)
    if b == 0:
        b, r = _vorntext._banding(t)
    needed = _vorntext._lanes_needed(t)

    parts = _documents(collection, id, text)
    meta_docs = _fingerprint([], 0, "id", "text")
    docs = dd.from_delayed([dask.delayed(_fingerprint)(p, i, id, text) for i, p in enumerate(parts)],
                           meta=meta_docs, verify_meta=False)
    npart = partitions or max(1, docs.npartitions)

    # Exact copies meet by their lanes' hash.
    grouped = docs.shuffle("h", npartitions=npart).map_partitions(_copies, meta=meta_docs.assign(rep=numpy.uint64(0)))
    copies = grouped[grouped["key"] != grouped["rep"]]
    copy_pairs = copies[["rep", "key"]].rename(columns={"rep": "a", "key": "b"})
    copy_pairs = copy_pairs.assign(agree=numpy.uint32(_LANES))

    # Candidates: each band's buckets meet in one partition.
    band_meta = pandas.DataFrame({"band": numpy.empty(0, numpy.uint16), "bkey": numpy.empty(0, numpy.uint64),
                                  "doc": numpy.empty(0, numpy.uint64)})
    band_rows = grouped.map_partitions(_band_rows, b, r, meta=band_meta)
    cand_meta = pandas.DataFrame({"a": numpy.empty(0, numpy.uint64), "b": numpy.empty(0, numpy.uint64)})
    candidates = band_rows.shuffle(["band", "bkey"], npartitions=npart).map_partitions(_candidates, meta=cand_meta)
    candidates = candidates.shuffle("a", npartitions=npart).map_partitions(
        lambda f: f.drop_duplicates(), meta=cand_meta)

    # Verified on all lanes: each candidate meets its documents' lanes.
    lanes = docs[["key", "lanes"]]
    with_a = candidates.merge(lanes, left_on="a", right_on="key", npartitions=npart).drop(columns="key")
    with_a = with_a.rename(columns={"lanes": "a_lanes"})
    with_b = with_a.merge(lanes, left_on="b", right_on="key", npartitions=npart).drop(columns="key")

    def verify(f: pandas.DataFrame) -> pandas.DataFrame:
        agree = _agreeing(f, "a_lanes")
        out = pandas.DataFrame({"a": f["a"].to_numpy(numpy.uint64), "b": f["b"].to_numpy(numpy.uint64),
                                "agree": agree})
        return out[out["agree"] >= needed]

    pair_meta = cand_meta.assign(agree=numpy.empty(0, numpy.uint32))
    verified = with_b.map_partitions(verify, meta=pair_meta)
    all_pairs = dd.concat([copy_pairs, verified])

    # Clusters: per-partition forests merged in a tree on the workers.
    forests = [dask.delayed(_local_forest)(p) for p in all_pairs.to_delayed()]
    while len(forests) > 1:
        forests = [dask.delayed(_merge_forests)(*forests[i:i + _MERGE_FAN_IN])
                   for i in range(0, len(forests), _MERGE_FAN_IN)]
    forest_meta = pandas.DataFrame({"doc": numpy.empty(0, numpy.uint64), "root": numpy.empty(0, numpy.uint64),
                                    "cluster": numpy.empty(0, numpy.uint32)})
    labels = dd.from_delayed([dask.delayed(_number)(forests[0])], meta=forest_meta, verify_meta=False)
    labels = labels.repartition(npartitions=npart) if npart > 1 else labels

    # Each member beside its survivor: ids and lanes from where they were fingerprinted.
    members = labels.merge(docs[["key", "id", "lanes"]], left_on="doc", right_on="key",
                           npartitions=npart).drop(columns="key")
    survivors = members[members["doc"] == members["root"]][["cluster", "id", "lanes"]]
    survivors = survivors.rename(columns={"id": "survivor", "lanes": "s_lanes"})
    joined = members.merge(survivors, on="cluster", npartitions=npart)

    def result(f: pandas.DataFrame) -> pandas.DataFrame:
        agree = _agreeing(f, "s_lanes")
        return pandas.DataFrame({"id": f["id"].to_numpy(object),
                                 "cluster": f["cluster"].to_numpy(numpy.uint32),
                                 "survivor": f["survivor"].to_numpy(object), "similarity": agree / float(_LANES)})

    out_meta = pandas.DataFrame({"id": pandas.Series(dtype=object),
                                 "cluster": numpy.empty(0, numpy.uint32), "survivor": pandas.Series(dtype=object),
                                 "similarity": numpy.empty(0, float)})
    found = joined.map_partitions(result, meta=out_meta)
    extra: List[Any] = []
    if pairs:
        extra.append(_pairs(all_pairs, labels, docs, npart))
    if kept:
        extra.append(_kept(collection, parts, labels))
    return (found, *extra) if extra else found


def _pairs(all_pairs: dd.DataFrame, labels: dd.DataFrame, docs: dd.DataFrame, npart: int) -> dd.DataFrame:
    """The pairs by their documents' ids, with their cluster."""
    ids = docs[["key", "id"]]
    named = all_pairs.merge(labels[["doc", "cluster"]], left_on="a", right_on="doc", npartitions=npart)
    named = named.merge(ids.rename(columns={"id": "a_id"}), left_on="a", right_on="key", npartitions=npart)
    named = named.merge(ids.rename(columns={"id": "b_id", "key": "bkey"}), left_on="b", right_on="bkey",
                        npartitions=npart)
    pair_frame = named.map_partitions(
        lambda f: pandas.DataFrame({"a": f["a_id"].to_numpy(object), "b": f["b_id"].to_numpy(object),
                                    "similarity": f["agree"].to_numpy(float) / _LANES,
                                    "cluster": f["cluster"].to_numpy(numpy.uint32)}),
        meta=pandas.DataFrame({"a": pandas.Series(dtype=object), "b": pandas.Series(dtype=object),
                               "similarity": numpy.empty(0, float), "cluster": numpy.empty(0, numpy.uint32)}))
    return pair_frame


def _drop_positions(split: pandas.DataFrame, partition: int) -> numpy.ndarray:
    """Of the documents to drop, the places of those from one input partition."""
    keys = split["doc"].to_numpy(numpy.uint64)
    mine = keys >> numpy.uint64(32) == numpy.uint64(partition)
    return (keys[mine] & numpy.uint64(0xFFFFFFFF)).astype(numpy.int64)


def _keep_records(records: Any, *drops: numpy.ndarray) -> Any:
    drop = numpy.concatenate(drops) if drops else numpy.empty(0, numpy.int64)
    if isinstance(records, pandas.DataFrame):
        return records.iloc[numpy.setdiff1d(numpy.arange(len(records)), drop)]
    dropped = set(drop.tolist())
    return [r for i, r in enumerate(records) if i not in dropped]


def _kept(collection: Any, parts: List[Any], labels: dd.DataFrame) -> Any:
    """The input's documents but the members that are not their cluster's
    survivor, each partition filtered where it is read."""
    dropped = labels[labels["doc"] != labels["root"]][["doc"]].to_delayed()
    kept_parts = [dask.delayed(_keep_records)(part, *[dask.delayed(_drop_positions)(d, p) for d in dropped])
                  for p, part in enumerate(parts)]
    if isinstance(collection, dd.DataFrame):
        return dd.from_delayed(kept_parts, meta=collection._meta, verify_meta=False)
    return dask.bag.from_delayed(kept_parts)
