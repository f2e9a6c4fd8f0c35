"""Near-duplicate search over documents in memory, and the persistent index:
the dedup engine of vorn-text dedup and vorn-text index, with ids and texts
from Python."""

from __future__ import annotations

import os
from typing import Any, Hashable, Iterable, List, NamedTuple, Optional, Sequence, Set, Tuple, Union

import numpy

from . import _vorntext
from ._options import DEFAULT_THRESHOLD, options


class Pair(NamedTuple):
    """Two near-duplicate documents: a comes before b in the input."""

    a: Any
    b: Any
    similarity: float
    """The share of the 128 signature lanes on which the two agree."""
    cluster: int


class Dedup(NamedTuple):
    """What dedup() found: the clusters of near-duplicates, numbered from 1 in
    the order of their first document, the pairs that join them, and the
    document each cluster keeps."""

    clusters: List[List[Any]]
    """clusters[k - 1]: the ids of cluster k, in input order."""
    pairs: List[Pair]
    """Every pair at or above the threshold, by cluster, then in input order."""
    survivors: List[Any]
    """survivors[k - 1]: the id that cluster k keeps."""

    @property
    def duplicates(self) -> Set[Any]:
        """The ids to drop: every member of a cluster but its survivor."""
        return {d for members, kept in zip(self.clusters, self.survivors) for d in members if d != kept}


def _lanes(texts_or_signatures: Any,
           threads: Optional[int]) -> Tuple[numpy.ndarray, numpy.ndarray, Optional[numpy.ndarray]]:
    """The signatures, which of them have words to compare, and the lengths
    of their canonical texts when texts were given: texts are fingerprinted;
    a Signatures result carries its shingle counts; a bare signature array
    is compared whole."""
    from . import Signatures

    if isinstance(texts_or_signatures, Signatures):
        return texts_or_signatures.signatures, texts_or_signatures.shingles != 0, None
    if isinstance(texts_or_signatures, numpy.ndarray):
        if texts_or_signatures.ndim != 2:
            raise ValueError(f"signatures must have the shape (n, {_vorntext.SIGNATURE_LANES}), "
                             f"not {texts_or_signatures.shape}")
        return texts_or_signatures, numpy.ones(len(texts_or_signatures), dtype=bool), None
    lanes, _, shingles, lengths = _vorntext.signatures(texts_or_signatures, threads)
    return lanes, shingles != 0, lengths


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
) -> Dedup:
    """Finds the near-duplicates among documents, as vorn-text dedup does.

    ids: one distinct, hashable id per document (str, int, ...).
    texts_or_signatures: the documents' texts (str or UTF-8 bytes-like, any
    iterable), the Signatures that signatures() returned for them, or an
    (n, 128) uint64 signature array. Texts without words (no shingles) are
    in no cluster, as with vorn-text dedup; a bare array cannot tell them,
    so give the Signatures instead.

    Pairs are the documents whose signatures agree on at least `threshold`
    of their 128 lanes among those that share a band (bands and rows:
    the LSH banding; default chosen from the threshold, as the command line
    does); copies with identical signatures are each paired with the first
    of them only. Clusters, pairs and their order equal vorn-text dedup's
    for the same documents in the same order.

    keep: which document a cluster keeps, as vorn-text dedup --keep chooses
    it: "first" or "last" in input order, "longest" or "shortest" by the
    length of the canonical text (these need the texts), or a sequence of
    numbers, one per document, the highest winning (as --keep with a
    numeric member). Ties go to the earliest document in input order.

    The work runs with the GIL released on `threads` threads (default: every
    CPU); Ctrl-C stops it. The search's own data (about 1.3 KiB a document
    beside the signatures given) takes at most `memory` bytes (at least
    64 KiB; default: a quarter of the memory this process may use, as with
    vorn-text dedup) and goes to temporary files without names in `tmp`
    (default: $TMPDIR, else /tmp) past that, with the same answer. Raises
    TypeError for wrong types, ValueError for repeated ids, a count of ids
    (or of keep's numbers) unlike the count of documents, a NaN among keep's
    numbers, keep="longest" or "shortest" without the texts, text that is
    not well-formed UTF-8 or settings out of range.
    """
    o = options(threshold, bands, rows, keep, threads, memory)
    if isinstance(ids, (str, bytes)):
        raise TypeError("ids must be an iterable of ids, not one " + type(ids).__name__)
    id_list = list(ids)
    seen: dict = {}
    for i, d in enumerate(id_list):
        if seen.setdefault(d, i) != i:
            raise ValueError(f"ids[{i}] repeats ids[{seen[d]}]: {d!r}")
    if o.values is not None and len(o.values) != len(id_list):
        raise ValueError(f"keep has {len(o.values)} numbers for {len(id_list)} documents")
    lanes, compared, lengths = _lanes(texts_or_signatures, threads)
    if len(lanes) != len(id_list):
        raise ValueError(f"{len(id_list)} ids for {len(lanes)} documents")
    if lengths is None and o.keep in ("longest", "shortest"):
        raise ValueError(f"keep={o.keep!r} ranks by the length of the canonical texts: give the texts, "
                         "not their signatures")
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
    return Dedup(clusters, pair_list, [id_list[i] for i in survivors.tolist()])


class Match(NamedTuple):
    """A document the index holds (stored) or an earlier one of the same call
    that a new document near-duplicates."""

    id: str
    similarity: float
    stored: bool


class Matches(List[Match]):
    """One document's matches, the oldest first; `unlisted` counts those past
    the index's max_matches."""

    unlisted: int = 0


def _encode_ids(ids: Iterable[str]) -> List[bytes]:
    if isinstance(ids, (str, bytes)):
        raise TypeError("ids must be an iterable of str, not one " + type(ids).__name__)
    out = []
    for i, d in enumerate(ids):
        if not isinstance(d, str):
            raise TypeError(f"ids[{i}] is {type(d).__name__}, not a str")
        # surrogateescape: ids that came from bytes (vorn-text's own) go back as they were.
        out.append(d.encode("utf-8", "surrogateescape"))
    return out


class Index:
    """A persistent near-duplicate index in a directory, as vorn-text index
    keeps it (the two can take turns on one index).

    Index(path) opens the index at path, or makes a new one there when path
    does not exist or is a directory without one (empty, or holding only
    what a make killed before its end left), with the given threshold
    (default 0.65) and banding, fixed from then on; given for an existing
    index, they must be its own.

    Every add() and remove() is one atomic step: when it fails, or Ctrl-C
    stops it, the index is as before. One process writes at a time: another
    writer gets OSError at once, or waits for it with wait=True. Queries take
    no lock. max_matches: the most matches listed for one document (the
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
        wait: bool = False,
        tmp: Optional[Union[str, os.PathLike]] = None,
    ) -> None:
        self._path = os.fspath(path)
        if not isinstance(self._path, str):
            raise TypeError("path must be a str or os.PathLike of str")
        o = options(DEFAULT_THRESHOLD if threshold is None else threshold, bands, rows)
        b, r = o.bands, o.rows
        if isinstance(max_matches, bool) or not isinstance(max_matches, int):
            raise TypeError(f"max_matches must be an int, not {type(max_matches).__name__}")
        if max_matches < 1:
            raise ValueError(f"max_matches must be at least 1, not {max_matches}")
        self._max_matches = max_matches
        self._wait = bool(wait)
        self._tmp = os.fspath(tmp) if tmp is not None else ""
        # Whether a directory without a manifest can be one is the engine's
        # to say: empty, or the leftovers of a create killed before its end.
        if not os.path.exists(self._path) or (os.path.isdir(self._path) and
                                               not os.path.lexists(os.path.join(self._path, "MANIFEST"))):
            _vorntext._index_create(self._path, o.threshold, b, r)
        stats = self.stats()
        if threshold is not None and o.threshold != stats["threshold"]:
            raise ValueError(f"{self._path}: the index's threshold is {stats['threshold']}, not {threshold}")
        if b and (b, r) != (stats["bands"], stats["rows"]):
            raise ValueError(f"{self._path}: the index has {stats['bands']} bands of {stats['rows']} rows, "
                             f"not {b} of {r}")

    @property
    def path(self) -> str:
        return self._path

    def stats(self) -> dict:
        """What the index holds: threshold, bands, rows, generation (one more
        with each change), documents, removed (removed but still on disk until
        merged away), segments and bytes."""
        return _vorntext._index_stats(self._path)

    def __len__(self) -> int:
        return int(self.stats()["documents"])

    def _match(self, add: bool, ids: Iterable[str], texts_or_signatures: Any,
               threads: Optional[int]) -> List[Matches]:
        encoded = _encode_ids(ids)
        lanes, has_words, _ = _lanes(texts_or_signatures, threads)
        if len(lanes) != len(encoded):
            raise ValueError(f"{len(encoded)} ids for {len(lanes)} documents")
        found = _vorntext._index_match(self._path, add, encoded, lanes,
                                       numpy.ascontiguousarray(has_words, dtype=bool), self._max_matches,
                                       self._wait, self._tmp)
        lanes_total = float(_vorntext.SIGNATURE_LANES)
        result = []
        for matches, unlisted in found:
            m = Matches(Match(i.decode("utf-8", "surrogateescape"), agree / lanes_total, stored)
                        for i, agree, stored in matches)
            m.unlisted = unlisted
            result.append(m)
        return result

    def add(self, ids: Iterable[str], texts_or_signatures: Any, *, threads: Optional[int] = None) -> List[Matches]:
        """Adds documents in one step and returns, for each in input order,
        the stored documents and earlier ones of this call it near-duplicates.

        Takes texts or signatures as dedup() does. An id the index already
        holds, or one given twice, raises ValueError and adds nothing.
        """
        return self._match(True, ids, texts_or_signatures, threads)

    def query(self, ids: Iterable[str], texts_or_signatures: Any, *, threads: Optional[int] = None) -> List[Matches]:
        """What add() would return for these documents, adding nothing; the
        ids only name them in the matches among themselves."""
        return self._match(False, ids, texts_or_signatures, threads)

    def remove(self, ids: Iterable[str]) -> None:
        """Removes the documents with these ids in one step; when any is not in
        the index, raises ValueError naming it and removes nothing."""
        _vorntext._index_remove(self._path, _encode_ids(ids), self._wait)

    def __repr__(self) -> str:
        return f"vorntext.Index({self._path!r})"
