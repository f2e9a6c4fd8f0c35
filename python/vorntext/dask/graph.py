"""vorntext.dask.dedup(): the graph of the search's tasks (stages.py) over
the input's partitions (inputs.py), written as one mapping, and the result
frames it returns: the documents in clusters, the pairs, the documents kept
and those skipped.

Internal to vorntext.dask, which exports dedup().
"""

from __future__ import annotations

import itertools
import operator
import secrets
from typing import Any, Dict, List, Optional, Tuple, Union

import dask
import dask.bag
import dask.dataframe as dd
import numpy
import pandas
from dask.core import quote
from dask.delayed import Delayed
from dask.highlevelgraph import HighLevelGraph

from .. import _vorntext
from .._options import DEFAULT_THRESHOLD, options, segment_flag
from . import inputs, stages
from .store import Stored, loaded

__all__ = ["dedup"]

# Forests merged per task in the clusters' tree: its last task merges up to
# this many, each step of it a wait for the one before.
MERGE_FAN_IN = 32

_FOUND_META = pandas.DataFrame({"id": pandas.Series(dtype=object), "cluster": numpy.empty(0, numpy.uint32),
                                "survivor": pandas.Series(dtype=object), "similarity": numpy.empty(0, float)})
_PAIRS_META = pandas.DataFrame({"a": pandas.Series(dtype=object), "b": pandas.Series(dtype=object),
                                "similarity": numpy.empty(0, float), "cluster": numpy.empty(0, numpy.uint32)})
_SKIPPED_META = pandas.DataFrame({"partition": numpy.empty(0, numpy.int64), "place": numpy.empty(0, numpy.int64),
                                  "id": pandas.Series(dtype=object), "why": pandas.Series(dtype=object)})


def _members(held: Stored, labels: Dict[str, numpy.ndarray], *survivors: Stored) -> pandas.DataFrame:
    """The partition's documents in clusters: id, cluster, survivor and the similarity to it."""
    held = held.load()
    survivors = loaded(survivors)
    keys = numpy.concatenate([s["keys"] for s in survivors])
    order = numpy.argsort(keys)
    keys = keys[order]
    s_lanes = numpy.concatenate([s["lanes"] for s in survivors])[order]
    s_ids = numpy.concatenate([s["ids"] for s in survivors])[order]
    which = numpy.searchsorted(keys, labels["survivor"])
    at = numpy.searchsorted(held["keys"], labels["doc"])
    agree = _vorntext._agreeing(held["lanes"][at], s_lanes[which])
    return pandas.DataFrame({"id": held["ids"][at], "cluster": labels["cluster"].astype(numpy.uint32),
                             "survivor": s_ids[which], "similarity": agree / float(stages.LANES)})


def _pair_frame(held: Stored, verified: Dict[str, Any], labels: Dict[str, numpy.ndarray]) -> pandas.DataFrame:
    """The pairs whose second document is in this partition, by ids, with their cluster."""
    held = held.load()
    b = verified["b"]
    cluster = labels["cluster"][numpy.searchsorted(labels["doc"], b)] if len(b) else numpy.empty(0, numpy.uint32)
    return pandas.DataFrame({"a": pandas.Series(verified["ids_a"], dtype=object),
                             "b": held["ids"][numpy.searchsorted(held["keys"], b)],
                             "similarity": verified["agree"] / float(stages.LANES),
                             "cluster": cluster.astype(numpy.uint32)})


def _skipped(part: Stored, repeated: numpy.ndarray) -> pandas.DataFrame:
    """The partition's documents left out of the search, with why."""
    part = part.load()
    why = dict(part["skipped"])
    for place in stages.place_of(repeated).tolist():
        why[place] = "repeats the id of an earlier document"
    places = sorted(why)
    partition = int(part["keys"][0]) >> 32 if len(part["keys"]) else 0
    return pandas.DataFrame({"partition": numpy.full(len(places), partition, numpy.int64),
                             "place": numpy.asarray(places, numpy.int64),
                             "id": pandas.Series([part["ids"][i] for i in places], dtype=object),
                             "why": pandas.Series([why[i] for i in places], dtype=object)})


def _kept(data: Any, kind: str, part: Stored, repeated: numpy.ndarray, labels: Dict[str, numpy.ndarray]) -> Any:
    """The partition's documents as the input has them, but those skipped and
    the members of clusters that are not their survivor."""
    part = part.load()
    drop = numpy.zeros(len(part["keys"]), bool)
    drop[numpy.asarray([i for i, _ in part["skipped"]], numpy.int64)] = True
    drop[stages.place_of(repeated)] = True
    drop[stages.place_of(labels["doc"][labels["doc"] != labels["survivor"]])] = True
    if kind == "frame":
        return data.iloc[numpy.flatnonzero(~drop)]
    return [r for r, d in zip(inputs.records(data, kind), drop) if not d]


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
    blocksize: int = inputs.BLOCKSIZE,
    memory: Optional[int] = None,
    segment: bool = False,
) -> Union[dd.DataFrame, Tuple[Any, ...]]:
    """Finds the near-duplicates in a corpus on a Dask cluster, lazily.

    collection: a Dask bag of mappings, a Dask dataframe, or a glob of JSON
    Lines files, one object a document; `id` and `text` name the members
    (columns) to read. A file is told by its first bytes, whatever its name:
    gzip, zstd (which needs python3-zstandard on the workers), bzip2, xz or
    a zip archive of one file is read whole and decoded; any other is text,
    read in blocks of `blocksize` bytes. A UTF-8 byte-order mark at the
    start of a file's text is dropped, as vorn-text drops it. A file that is
    neither (a NUL byte in its first 8 KiB, or a UTF-16 byte-order mark)
    raises ValueError here, or in the task that decodes it when it is
    compressed, as damaged compressed data does.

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

    segment=True: each text is segmented before it is fingerprinted, as
    with vorn-text dedup --segment (one space between the characters of
    scripts written without spaces, so that each is a word; spaced text is
    unchanged), on the workers.
    """
    o = options(threshold, bands, rows, keep, memory=memory, mappings=True)
    seg = segment_flag(segment)
    b, r = (o.bands, o.rows) if o.bands else _vorntext._banding(o.threshold)
    needed = _vorntext._lanes_needed(o.threshold)
    for name, v in (("blocksize", blocksize), ("partitions", 1 if partitions is None else partitions)):
        if isinstance(v, bool) or not isinstance(v, int) or v < 1:
            raise ValueError(f"{name} must be a positive int, not {v!r}")

    if isinstance(collection, str):  # JSON Lines, whose members are named by strings
        for name, v in (("id", id), ("text", text)):
            if not isinstance(v, str):
                raise TypeError(f"{name} must be a str, a member's name in the JSON objects, not {type(v).__name__}")
    sources, kind = inputs.partitions(collection, blocksize)
    n = len(sources)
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

    data = [d.key if kind != "lines" else quote(d) for d in sources]
    made = [task("_fingerprint", (p,), stages.fingerprint, d, kind, p, id, text, keep, b, r, m, salt, memory, seg)
            for p, d in enumerate(data)]
    fp = [at(x, 0) for x in made]

    # Repeated ids and shared hashes of all lanes, found where their hashes
    # meet; the copies among the latter once the repeats are known. The
    # bucket's two tasks take the same pieces.
    sent = [[at(x, 1, j) for x in made] for j in range(m)]
    found = [task("_repeats", (j,), stages.repeats, sent[j]) for j in range(m)]
    all_repeated = [at(f, 0) for f in found]
    alike = [at(f, 1) for f in found]
    repeated = [task("_repeated_in", (p,), stages.repeated_in, p, all_repeated) for p in range(n)]

    # Candidates, listed where each band's bucket meets, the repeats and copies left out.
    buckets = [task("_bucket", (j,), stages.bucket, sent[j], all_repeated, alike, j, n, memory) for j in range(m)]

    # Verified on all lanes: each pair's first document's lanes go to its second's partition.
    # Later stages take only `held`: the lanes of the documents in no pair go
    # with the partition's fingerprints.
    attached = [task("_attach", (p,), stages.attach, f, [at(x, p) for x in buckets], n, pairs, memory)
                for p, f in enumerate(fp)]
    held = [at(x, n) for x in attached]
    verified = [task("_verify", (p,), stages.verify, h, [at(x, p) for x in attached], needed)
                for p, h in enumerate(held)]

    # Clusters: per-partition forests merged in a tree on the workers.
    forests = [task("_local_forest", (p,), stages.local_forest, v) for p, v in enumerate(verified)]
    level = 0
    while len(forests) > MERGE_FAN_IN:
        level += 1
        forests = [task("_merge_forests", (level, i), stages.merge_forests, *forests[i:i + MERGE_FAN_IN])
                   for i in range(0, len(forests), MERGE_FAN_IN)]
    # The last merge, by the rule, with which partition needs which survivors' lanes: one task.
    labels = task("_labels", (0,), stages.labels, forests, keep, n)
    label = [at(labels, p) for p in range(n)]
    survivors = [task("_survivor_lanes", (q,), stages.survivor_lanes, h, at(labels, n + q), n, memory)
                 for q, h in enumerate(held)]
    members = [task("_members", (p,), _members, h, label[p], *[at(s, p) for s in survivors])
               for p, h in enumerate(held)]

    layer = f"vorntext-dedup-{token}"
    whole = HighLevelGraph.from_collections(layer, graph, dependencies=sources if kind != "lines" else ())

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
