"""Near-duplicate search over documents in memory, and the persistent index:
the dedup engine of vorn-text dedup and vorn-text index, with ids and texts
from Python."""

from __future__ import annotations

import datetime
import math
import os
import threading
import weakref
from typing import Any, Hashable, Iterable, Iterator, List, NamedTuple, Optional, Sequence, Set, Tuple, Union

import numpy

from . import _vorntext
from ._columns import INT64_MIN, UINT64_MAX, ids_of, texts_of
from ._options import DEFAULT_THRESHOLD, options, segment_flag


class Pair(NamedTuple):
    """Two near-duplicate documents: a comes before b in the input."""

    a: Any
    b: Any
    similarity: float
    """The share of the 128 signature lanes on which the two agree."""
    cluster: int


_NO_SKIPS = numpy.empty(0, dtype=numpy.int64)
_NO_SKIPS.flags.writeable = False

# Members compared with their survivors at a time: 16 MiB of lanes gathered.
_AGREEING_BLOCK = 8192
# Documents Index.list() reads from the engine at a time.
_LISTED_AT_ONCE = 4096


def _id_type(ids: Sequence[Any], what: str) -> str:
    """The one Arrow type that holds every id: utf8, binary, int64 (or
    uint64 past it), double or bool. Ids of several types, or of another
    (tuples, None), or integers past 64 bits have none."""
    kinds = set()
    low, high = 0, 0
    for v in ids:
        if isinstance(v, (bool, numpy.bool_)):
            kinds.add("bool")
        elif isinstance(v, (int, numpy.integer)):
            kinds.add("int")
            low, high = min(low, int(v)), max(high, int(v))
        elif isinstance(v, (float, numpy.floating)):
            kinds.add("double")
        elif isinstance(v, str):
            kinds.add("utf8")
        elif isinstance(v, bytes):
            kinds.add("binary")
        else:
            kinds.add(type(v).__name__)
    if not kinds:
        return "utf8"
    if len(kinds) > 1 or not kinds <= {"bool", "int", "double", "utf8", "binary"}:
        raise TypeError(f"{what}: ids of {' and '.join(sorted(kinds))}, where an Arrow column holds one type "
                        "(str, bytes, int, float or bool); to_pandas() keeps them as they are")
    kind = kinds.pop()
    if kind != "int":
        return kind
    if INT64_MIN <= low and high < 1 << 63:
        return "int64"
    if low >= 0 and high <= UINT64_MAX:
        return "uint64"
    raise ValueError(f"{what}: the id {low if low < INT64_MIN else high} is wider than 64 bits, which no Arrow "
                     "integer column holds; to_pandas() keeps it as it is")


def _as_python(ids: Sequence[Any], kind: str) -> List[Any]:
    """Ids as _arrow_table takes them for their column's type."""
    if kind in ("int64", "uint64"):
        return [int(v) for v in ids]
    if kind == "double":
        return [float(v) for v in ids]
    if kind == "bool":
        return [bool(v) for v in ids]
    return list(ids)


class _Table:
    """A result table, both ways a dataframe library takes one: the Arrow C
    stream interface (__arrow_c_stream__: pyarrow.table(t),
    polars.from_arrow(t), DuckDB read it without a copy) and to_pandas(), a
    pandas DataFrame. Ids keep their type: in the DataFrame as they are (an
    object column); in Arrow as the one type that holds them all (str:
    string, bytes: binary, int: int64, or uint64 past it, float: double,
    bool: bool), a TypeError for ids of several types or of another, a
    ValueError for integers wider than 64 bits."""

    _name = "table"
    _arrow: Any = None  # the exported table, made when first asked for

    def __init__(self, columns: List[Tuple[str, str, Any]]) -> None:
        # (name, "ids" or the column's Arrow type, values)
        self._columns = columns

    def __getstate__(self) -> dict:
        # Pickled without the exported table, which is made again when asked for.
        return {k: v for k, v in self.__dict__.items() if k != "_arrow"}

    @property
    def column_names(self) -> List[str]:
        return [c[0] for c in self._columns]

    def __len__(self) -> int:
        return len(self._columns[0][2])

    def _exported(self) -> Any:
        if self._arrow is None:
            columns = []
            # One type for all the table's ids: a survivor's column is its members'.
            id_type = _id_type([v for _, kind, values in self._columns if kind == "ids" for v in values], self._name)
            for name, kind, values in self._columns:
                if kind == "ids":
                    kind = id_type
                    values = _as_python(values, kind)
                if kind == "double" and isinstance(values, numpy.ndarray) and numpy.isnan(values).any():
                    columns.append((name, kind, values, (~numpy.isnan(values)).tolist()))
                else:
                    columns.append((name, kind, values))
            self._arrow = _vorntext._arrow_table(columns)
        return self._arrow

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        """A PyCapsule "arrow_array_stream": one record batch of the columns
        (built on the first call; every call then exports the same buffers)."""
        return self._exported().__arrow_c_stream__(requested_schema)

    def to_pandas(self) -> Any:
        """The table as a pandas DataFrame (ids as objects, the numbers in
        numpy dtypes); a new one at each call."""
        import pandas

        data = {}
        for name, kind, values in self._columns:
            data[name] = pandas.Series(values, dtype=object) if kind == "ids" else numpy.asarray(values)
        return pandas.DataFrame(data)

    def __repr__(self) -> str:
        return f"<vorntext {self._name}: {len(self)} rows of {', '.join(self.column_names)}>"


class Documents(_Table):
    """Every document in a cluster, one row each, by cluster, then in input
    order: id, cluster (uint32, from 1), survivor (the id its cluster keeps),
    similarity (float64: the share of lanes it agrees on with the survivor;
    1.0 for the survivor itself) and kept (bool: it is the survivor). The
    columns of vorntext.dask.dedup()'s result, and kept."""

    _name = "documents"


class Pairs(List[Pair]):
    """The pairs, a list of Pair, and a table of them as Documents is one
    (__arrow_c_stream__, to_pandas()): a, b (ids), similarity (float64),
    cluster (uint32), the columns of vorntext.dask.dedup()'s pairs."""

    def _table(self) -> _Table:
        t = _Table([("a", "ids", [p.a for p in self]), ("b", "ids", [p.b for p in self]),
                    ("similarity", "double", numpy.asarray([p.similarity for p in self], numpy.float64)),
                    ("cluster", "uint32", numpy.asarray([p.cluster for p in self], numpy.uint32))])
        t._name = "pairs"
        return t

    @property
    def column_names(self) -> List[str]:
        return ["a", "b", "similarity", "cluster"]

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        """A PyCapsule "arrow_array_stream" of the pairs' table."""
        return self._table().__arrow_c_stream__(requested_schema)

    def to_pandas(self) -> Any:
        """The pairs as a pandas DataFrame: a, b (objects), similarity, cluster (uint32)."""
        return self._table().to_pandas()


class _Found(NamedTuple):
    clusters: List[List[Any]]
    pairs: List[Pair]
    survivors: List[Any]


class Dedup(_Found):
    """What dedup() found: the clusters of near-duplicates, numbered from 1 in
    the order of their first document, the pairs that join them, and the
    document each cluster keeps.

    clusters[k - 1]: the ids of cluster k, in input order.
    pairs: every pair at or above the threshold, by cluster, then in input
    order (a Pairs: a list that is also a table).
    survivors[k - 1]: the id that cluster k keeps.

    Beside the three fields (so that the result still unpacks into three):
    documents, a table of every document in a cluster, and skipped, the
    indices of the documents left out because their id or text was null
    (an Arrow null, a pandas NA), in order."""

    skipped: numpy.ndarray = _NO_SKIPS

    def __new__(cls, clusters: List[List[Any]], pairs: List[Pair], survivors: List[Any], *,
                similarities: Optional[Sequence[Sequence[float]]] = None,
                skipped: Optional[numpy.ndarray] = None) -> "Dedup":
        """similarities[k - 1][j]: the similarity of clusters[k - 1][j] to
        its survivor; without them the documents' similarities are null
        (NaN in pandas) but the survivors' own, 1.0."""
        self = super().__new__(cls, clusters, pairs if isinstance(pairs, Pairs) else Pairs(pairs), survivors)
        if skipped is not None and len(skipped):
            self.skipped = skipped
        self._similarities = similarities
        return self

    @property
    def duplicates(self) -> Set[Any]:
        """The ids to drop: every member of a cluster but its survivor."""
        return {d for members, kept in zip(self.clusters, self.survivors) for d in members if d != kept}

    @property
    def documents(self) -> Documents:
        """Every document in a cluster, one row each (see Documents)."""
        table = self.__dict__.get("_documents")
        if table is None:
            table = self.__dict__["_documents"] = self._documents_table()
        return table

    def _documents_table(self) -> Documents:
        ids, survivor, kept, cluster = [], [], [], []
        similarity: List[float] = []
        given = self.__dict__.get("_similarities")
        for k, (members, s) in enumerate(zip(self.clusters, self.survivors)):
            ids += members
            survivor += [s] * len(members)
            # The survivor by its place: ids are distinct, and == may not be exact (numpy's int64 against uint64).
            at = next((j for j, d in enumerate(members) if d is s), None)
            if at is None:
                at = members.index(s)
            kept += [j == at for j in range(len(members))]
            cluster += [k + 1] * len(members)
            similarity += list(given[k]) if given is not None else [1.0 if j == at else numpy.nan
                                                                   for j in range(len(members))]
        return Documents([("id", "ids", ids), ("cluster", "uint32", numpy.asarray(cluster, numpy.uint32)),
                          ("survivor", "ids", survivor),
                          ("similarity", "double", numpy.asarray(similarity, numpy.float64)),
                          ("kept", "bool", numpy.asarray(kept, bool))])


def _lanes(texts_or_signatures: Any, threads: Optional[int], segment: bool) -> Tuple[
        numpy.ndarray, numpy.ndarray, Optional[numpy.ndarray], numpy.ndarray]:
    """The signatures, which of them have words to compare, the lengths of
    their canonical texts when texts were given, and which are null (in an
    Arrow column or a pandas Series, or Signatures made of one): texts are
    fingerprinted (an Arrow column, or a pandas Series on Arrow memory, in
    place), segmented when `segment` says so; a Signatures result carries
    its shingle counts, and must have been made with the same `segment`; a
    bare signature array is compared whole, taken for what the caller says."""
    from . import Signatures

    if isinstance(texts_or_signatures, Signatures):
        if bool(texts_or_signatures.segment) != segment:
            raise ValueError("signatures of segmented texts cannot be compared with those of texts as they are: "
                             f"these were made with segment={not segment}, and segment={segment} is asked for")
        return texts_or_signatures.signatures, texts_or_signatures.shingles != 0, None, texts_or_signatures.skipped
    if isinstance(texts_or_signatures, numpy.ndarray) and texts_or_signatures.dtype.kind != "O":
        if texts_or_signatures.ndim != 2:
            raise ValueError(f"signatures must have the shape (n, {_vorntext.SIGNATURE_LANES}), "
                             f"not {texts_or_signatures.shape}")
        return texts_or_signatures, numpy.ones(len(texts_or_signatures), dtype=bool), None, _NO_SKIPS
    source, missing = texts_of(texts_or_signatures)
    lanes, _, shingles, lengths, nulls = _vorntext.signatures(source, threads, skipped=True, segment=segment)
    return lanes, shingles != 0, lengths, _skips(nulls, missing)


def _skips(*indices: Optional[numpy.ndarray]) -> numpy.ndarray:
    found = [i for i in indices if i is not None and len(i)]
    return numpy.unique(numpy.concatenate(found)).astype(numpy.int64) if found else _NO_SKIPS


def dedup(
    ids: Iterable[Hashable],
    texts_or_signatures: Any,
    threshold: float = DEFAULT_THRESHOLD,
    keep: Union[str, Sequence[float], numpy.ndarray] = "first",
    *,
    bands: Optional[int] = None,
    rows: Optional[int] = None,
    threads: Optional[int] = None,
    memory: Optional[int] = None,
    tmp: Optional[Union[str, os.PathLike]] = None,
    segment: bool = False,
) -> Dedup:
    """Finds the near-duplicates among documents, as vorn-text dedup does.

    ids: one distinct, hashable id per document (str, int, ...): any
    iterable, a numpy array, a pandas Series or an Arrow column of strings,
    binary or numbers (integers come as Python ints, compared exactly).
    texts_or_signatures: the documents' texts (str or UTF-8 bytes-like, any
    iterable, an Arrow column of strings or binary, or a pandas Series, read
    in place when it is on Arrow memory), the Signatures that signatures()
    returned for them, or an (n, 128) uint64 signature array. Texts without
    words (no shingles) are in no cluster, as with vorn-text dedup; a bare
    array cannot tell them, so give the Signatures instead. A document whose
    id or text is null (an Arrow null, or a missing value of a pandas
    Series: NaN, None, NA) is skipped: in no cluster, its index in the
    result's `skipped`.

    Pairs are the documents whose signatures agree on at least `threshold`
    of their 128 lanes among those that share a band (bands and rows:
    the LSH banding; default chosen from the threshold, as the command line
    does); copies with identical signatures are each paired with the first
    of them only. Clusters, pairs and their order equal vorn-text dedup's
    for the same documents in the same order.

    segment=True: texts are segmented before they are fingerprinted, as
    with vorn-text dedup --segment (see signatures()); Signatures given
    must have been made with the same segment, or ValueError.

    keep: which document a cluster keeps, as vorn-text dedup --keep chooses
    it: "first" or "last" in input order, "longest" or "shortest" by the
    length of the canonical text (these need the texts), or numbers, one per
    document, the highest winning (as --keep with a numeric member): a
    sequence, a numpy array, a pandas Series or an Arrow numeric column.
    Integers compare exactly, int64 and uint64 alike (never through a
    double); a number that is missing (NaN, None, a pandas NA, an Arrow
    null) ranks below every other, as a document without the member does
    with --keep. Ties go to the earliest document in input order.

    The work runs with the GIL released on `threads` threads (default: every
    CPU); Ctrl-C stops it. The search's own data (about 1.3 KiB a document
    beside the signatures given) takes at most `memory` bytes (at least
    64 KiB; default: a quarter of the memory this process may use, as with
    vorn-text dedup) and goes to temporary files without names in `tmp`
    (default: $TMPDIR, else /tmp) past that, with the same answer. Raises
    TypeError for wrong types, ValueError for repeated ids, a count of ids
    (or of keep's numbers) unlike the count of documents, keep's numbers
    wider than 64 bits (a Python int past them, a Decimal), keep="longest"
    or "shortest" without the texts, text that is not well-formed UTF-8 or
    settings out of range.
    """
    o = options(threshold, bands, rows, keep, threads, memory)
    seg = segment_flag(segment)
    id_list, null_ids = ids_of(ids)
    null_id = set() if null_ids is None else set(null_ids.tolist())
    seen: dict = {}
    for i, d in enumerate(id_list):
        if i not in null_id and seen.setdefault(d, i) != i:
            raise ValueError(f"ids[{i}] repeats ids[{seen[d]}]: {d!r}")
    if o.values is not None and len(o.values) != len(id_list):
        raise ValueError(f"keep has {len(o.values)} numbers for {len(id_list)} documents")
    lanes, compared, lengths, null_texts = _lanes(texts_or_signatures, threads, seg)
    if len(lanes) != len(id_list):
        raise ValueError(f"{len(id_list)} ids for {len(lanes)} documents")
    if lengths is None and o.keep in ("longest", "shortest"):
        raise ValueError(f"keep={o.keep!r} ranks by the length of the canonical texts: give the texts, "
                         "not their signatures")
    skipped = _skips(null_ids, null_texts)
    if len(skipped):
        compared = compared.copy()
        compared[skipped] = False
    cluster_of, pairs, survivors = _vorntext._search(
        lanes, numpy.ascontiguousarray(compared, dtype=bool), o.threshold, o.bands, o.rows, o.threads, o.memory or 0,
        os.fspath(tmp) if tmp is not None else "", o.keep,
        lengths if lengths is not None else numpy.empty(0, numpy.uint64),
        o.values if o.values is not None else numpy.empty(0, numpy.float64))

    in_cluster = numpy.flatnonzero(cluster_of)
    order = in_cluster[numpy.argsort(cluster_of[in_cluster], kind="stable")]
    bounds = numpy.searchsorted(cluster_of[order], numpy.arange(1, int(cluster_of.max(initial=0)) + 2))
    clusters = [[id_list[i] for i in order[bounds[k]:bounds[k + 1]]] for k in range(len(bounds) - 1)]
    lanes_total = float(_vorntext.SIGNATURE_LANES)
    pair_list = [Pair(id_list[a], id_list[b_], agree / lanes_total, int(cluster_of[a]))
                 for a, b_, agree in pairs.tolist()]
    # Each member's similarity to its survivor, on all lanes, as vorntext.dask
    # reports it; a block at a time, so that the lanes gathered stay small.
    to_survivor = survivors.astype(numpy.int64)[cluster_of[order].astype(numpy.int64) - 1]
    agree = numpy.empty(len(order))
    for at in range(0, len(order), _AGREEING_BLOCK):
        block = slice(at, at + _AGREEING_BLOCK)
        agree[block] = _vorntext._agreeing(lanes[order[block]], lanes[to_survivor[block]]) / lanes_total
    similarities = [agree[bounds[k]:bounds[k + 1]].tolist() for k in range(len(bounds) - 1)]
    return Dedup(clusters, pair_list, [id_list[i] for i in survivors.tolist()], similarities=similarities,
                 skipped=skipped)


class Match(NamedTuple):
    """A document the index holds (stored) or an earlier one of the same call
    that a new document near-duplicates."""

    id: str
    similarity: float
    stored: bool


class Matches(List[Match]):
    """One document's matches, the oldest first; `unlisted` counts those past
    the index's max_matches; `replaced`: add(replace=True) put the document in
    place of a stored one with its id (which it is not compared with)."""

    unlisted: int = 0
    replaced: bool = False


class Listed(NamedTuple):
    """A document the index holds, as Index.list() gives it."""

    id: str
    added: Optional[datetime.datetime]
    """When the call (or vorn-text run) that added it began, in UTC to the
    second; None for a document added by a version that did not record it."""


class Matched(List[Matches]):
    """What add() and query() return: one Matches per document, in input
    order; `skipped` holds the indices of the documents left out because
    their id or text was null (an Arrow null, a pandas NA), whose Matches
    are empty."""

    skipped: numpy.ndarray = _NO_SKIPS


def _encode_ids(ids: Any) -> Tuple[List[bytes], Optional[numpy.ndarray]]:
    """The ids as the index keeps them, and the indices of the null ones:
    str or bytes (an Arrow binary column's) of any iterable, a pandas Series
    or an Arrow column of strings or binary."""
    if isinstance(ids, (str, bytes)):
        raise TypeError("ids must be an iterable of str, not one " + type(ids).__name__)
    values, missing = ids_of(ids)
    out = []
    for i, d in enumerate(values):
        if isinstance(d, str):
            # surrogateescape: ids that came from bytes (vorn-text's own) go back as they were.
            out.append(d.encode("utf-8", "surrogateescape"))
        elif isinstance(d, bytes) or (d is None and missing is not None):
            out.append(d or b"")
        else:
            raise TypeError(f"ids[{i}] is {type(d).__name__}, not a str")
    return out, missing


class _Writers:
    """The writers of this process to one index directory, one at a time:
    the index's own lock (a lock on its file LOCK) keeps other processes
    out, but would take a second thread of this one for another process."""

    __slots__ = ("lock", "__weakref__")

    def __init__(self) -> None:
        self.lock = threading.Lock()


_writers: "weakref.WeakValueDictionary[Tuple[int, int], _Writers]" = weakref.WeakValueDictionary()
_writers_lock = threading.Lock()  # for _writers, and for making an index


def _writers_of(path: str) -> _Writers:
    """The lock of the writers of the index directory at path, shared by
    every Index of this process on it (by its device and inode)."""
    st = os.stat(path)
    with _writers_lock:
        w = _writers.get((st.st_dev, st.st_ino))
        if w is None:
            w = _writers[(st.st_dev, st.st_ino)] = _Writers()
        return w


def _wait_of(wait: Union[bool, float]) -> Tuple[bool, float]:
    """wait= as the engine takes it: whether, and for at most how long."""
    if isinstance(wait, (bool, numpy.bool_)):
        return bool(wait), math.inf
    if not isinstance(wait, (int, float, numpy.integer, numpy.floating)):
        raise TypeError(f"wait must be a bool or a number of seconds, not {type(wait).__name__}")
    if not wait >= 0:
        raise ValueError(f"wait must be at least 0 seconds, not {wait}")
    return True, float(wait)


class Index:
    """A persistent near-duplicate index in a directory, as vorn-text index
    keeps it (the two can take turns on one index).

    Index(path) opens the index at path, or makes a new one there when path
    does not exist or is a directory without one (empty, or holding only
    what a make killed before its end left), with the given threshold
    (default 0.65) and banding, fixed from then on; given for an existing
    index, they must be its own. So with segment: True makes an index of
    segmented texts (as vorn-text index create --segment), whose add() and
    query() segment the texts they are given; for an existing index True or
    False must be what it holds (ValueError otherwise), and None, the
    default, takes whatever it holds (a new index: texts as they are).

    Every add() and remove() is one atomic step: when it fails, or Ctrl-C
    stops it, the index is as before. One process writes at a time: another
    writer gets OSError at once, or waits for it with wait=True (wait=SECONDS:
    for at most that long, then OSError). The threads of one process that
    share an Index, or hold Index objects of one directory, take turns by
    themselves: each add() or remove() waits for the one before it, however
    long, and wait= is only about other processes. Queries, list() and
    export() take no lock and run alongside each other and a writer, each
    seeing the index as it was when it began. max_matches: the most matches listed for one document (the
    most similar, then the oldest); tmp: where a query of more than 16,384
    documents keeps the older ones, in files without names (default:
    $TMPDIR, else /tmp).
    """

    def __init__(
        self,
        path: Union[str, os.PathLike],
        *,
        threshold: Optional[float] = None,
        bands: Optional[int] = None,
        rows: Optional[int] = None,
        max_matches: int = 100,
        wait: Union[bool, float] = False,
        tmp: Optional[Union[str, os.PathLike]] = None,
        segment: Optional[bool] = None,
    ) -> None:
        self._path = os.fspath(path)
        if not isinstance(self._path, str):
            raise TypeError("path must be a str or os.PathLike of str")
        o = options(DEFAULT_THRESHOLD if threshold is None else threshold, bands, rows)
        b, r = o.bands, o.rows
        seg = segment_flag(segment, unset=True)
        if isinstance(max_matches, bool) or not isinstance(max_matches, int):
            raise TypeError(f"max_matches must be an int, not {type(max_matches).__name__}")
        if max_matches < 1:
            raise ValueError(f"max_matches must be at least 1, not {max_matches}")
        self._max_matches = max_matches
        self._wait, self._wait_seconds = _wait_of(wait)
        self._tmp = os.fspath(tmp) if tmp is not None else ""
        # Whether a directory without a manifest can be one is the engine's
        # to say: empty, or the leftovers of a create killed before its end.
        # (Two threads making one: the second opens what the first made.)
        with _writers_lock:
            if not os.path.exists(self._path) or (os.path.isdir(self._path) and
                                                   not os.path.lexists(os.path.join(self._path, "MANIFEST"))):
                _vorntext._index_create(self._path, o.threshold, b, r, bool(seg))
        stats = self.stats()
        self._writers = _writers_of(self._path)
        if threshold is not None and o.threshold != stats["threshold"]:
            raise ValueError(f"{self._path}: the index's threshold is {stats['threshold']}, not {threshold}")
        if b and (b, r) != (stats["bands"], stats["rows"]):
            raise ValueError(f"{self._path}: the index has {stats['bands']} bands of {stats['rows']} rows, "
                             f"not {b} of {r}")
        self._segment = int(stats["segment"])
        if seg is not None and seg != bool(self._segment):
            raise ValueError(f"{self._path}: the index holds " +
                             ("segmented texts (made with segment=True)" if self._segment else
                              "texts as they are (made without segment=True)") + f", not segment={seg}")

    @property
    def path(self) -> str:
        return self._path

    @property
    def segment(self) -> bool:
        """Whether the index holds segmented texts: add() and query() then
        segment those they are given."""
        return bool(self._segment)

    def stats(self) -> dict:
        """What the index holds: threshold, bands, rows, segment (the version
        of the transform its texts went through, 0 for none), generation (one more
        with each change), documents, removed (removed but still on disk until
        merged away), segments and bytes."""
        return _vorntext._index_stats(self._path)

    def __len__(self) -> int:
        return int(self.stats()["documents"])

    def _match(self, add: bool, ids: Iterable[str], texts_or_signatures: Any,
               threads: Optional[int], replace: bool = False) -> Matched:
        encoded, null_ids = _encode_ids(ids)
        lanes, has_words, _, null_texts = _lanes(texts_or_signatures, threads, bool(self._segment))
        if len(lanes) != len(encoded):
            raise ValueError(f"{len(encoded)} ids for {len(lanes)} documents")
        skipped = _skips(null_ids, null_texts)
        taken = numpy.ones(len(encoded), bool)
        taken[skipped] = False
        if len(skipped):
            encoded = [e for e, t in zip(encoded, taken.tolist()) if t]
            lanes, has_words = lanes[taken], has_words[taken]
        def match() -> list:
            return _vorntext._index_match(self._path, add, replace, encoded, lanes,
                                          numpy.ascontiguousarray(has_words, dtype=bool), self._max_matches,
                                          self._wait, self._wait_seconds, self._tmp, self._segment)

        if add:
            with self._writers.lock:
                found = iter(match())
        else:
            found = iter(match())
        lanes_total = float(_vorntext.SIGNATURE_LANES)
        result = Matched()
        for t in taken.tolist():
            matches, unlisted, replaced = next(found) if t else ((), 0, False)
            m = Matches(Match(i.decode("utf-8", "surrogateescape"), agree / lanes_total, stored)
                        for i, agree, stored in matches)
            m.unlisted = unlisted
            if replaced:
                m.replaced = True
            result.append(m)
        if len(skipped):
            result.skipped = skipped
        return result

    def add(self, ids: Iterable[str], texts_or_signatures: Any, *, threads: Optional[int] = None,
            replace: bool = False) -> Matched:
        """Adds documents in one step and returns, for each in input order,
        the stored documents and earlier ones of this call it near-duplicates.

        Takes ids (str) and texts or signatures as dedup() does, Arrow
        columns and pandas Series among them, segmenting texts when the
        index holds segmented ones (Signatures must be of its kind); a
        document whose id or text is null is skipped, its index in the
        result's `skipped`. An id the index already holds, or one given
        twice, raises ValueError and adds nothing; with replace=True a
        document whose id the index holds takes the stored one's place in
        the same step (its Matches' `replaced` is True): as if that one were
        removed just before it, neither it nor the call's later documents are
        compared with it.
        """
        if not isinstance(replace, (bool, numpy.bool_)):
            raise TypeError(f"replace must be a bool, not {type(replace).__name__}")
        return self._match(True, ids, texts_or_signatures, threads, bool(replace))

    def query(self, ids: Iterable[str], texts_or_signatures: Any, *, threads: Optional[int] = None) -> Matched:
        """What add() would return for these documents, adding nothing; the
        ids only name them in the matches among themselves."""
        return self._match(False, ids, texts_or_signatures, threads)

    def remove(self, ids: Iterable[str], *, missing_ok: bool = False) -> numpy.ndarray:
        """Removes the documents with these ids in one step; when any is not in
        the index, raises ValueError naming it and removes nothing, or with
        missing_ok=True removes the others. Returns the indices of the ids
        not removed, in order: those skipped because they were null (an
        Arrow null, a pandas NA), and with missing_ok those not in the index;
        none for a list of str the index holds."""
        if not isinstance(missing_ok, (bool, numpy.bool_)):
            raise TypeError(f"missing_ok must be a bool, not {type(missing_ok).__name__}")
        encoded, null_ids = _encode_ids(ids)
        null = set() if null_ids is None else set(null_ids.tolist())
        given = [e for i, e in enumerate(encoded) if i not in null]
        with self._writers.lock:
            missing = set(_vorntext._index_remove(self._path, given, self._wait, self._wait_seconds,
                                                  bool(missing_ok)))
        if not missing:
            return _NO_SKIPS if null_ids is None else null_ids
        return numpy.array([i for i, e in enumerate(encoded) if i in null or e in missing], dtype=numpy.int64)

    def list(self) -> Iterator[Listed]:
        """The documents the index holds, in the order they were added, each
        with when it was added (Listed(id, added)): read as they are asked
        for, from the index as it was at this call."""
        docs = _vorntext._IndexDocuments(self._path, self._tmp)

        def listed() -> Iterator[Listed]:
            utc = datetime.timezone.utc
            while True:
                block = docs.next(_LISTED_AT_ONCE)
                if not block:
                    return
                for i, added in block:
                    yield Listed(i.decode("utf-8", "surrogateescape"),
                                 None if added is None else datetime.datetime.fromtimestamp(added, utc))

        return listed()

    def export(self, path: Union[str, os.PathLike], *, format: str = "binary") -> int:
        """Writes the stored fingerprints to path, in the order they were
        added, as vorn-text fingerprint writes them ("binary", the default, or
        "json"), whole or not at all, and returns how many: an index made
        with this one's threshold, bands and rows (and segment) that is
        given them (vorn-text index add --fingerprints) answers every query
        as this one. The index keeps no counts: each record says 1 word and 1
        shingle (0 for a document without words)."""
        if format not in ("binary", "json"):
            raise ValueError(f'format must be "binary" or "json", not {format!r}')
        return _vorntext._index_export(self._path, os.fspath(path), format == "binary", self._tmp)

    def __repr__(self) -> str:
        return f"vorntext.Index({self._path!r})"
