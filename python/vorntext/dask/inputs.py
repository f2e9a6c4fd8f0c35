"""The input of vorntext.dask.dedup(): a glob of JSON Lines files, a bag of
mappings or a dataframe, as partitions in input order, and each partition
turned into its documents' ids, texts and fingerprints.

Internal to vorntext.dask: its names are used by the other modules of the
package, not by callers.
"""

from __future__ import annotations

import json
import math
from collections.abc import Mapping
from typing import Any, Dict, List, Optional, Sequence, Tuple

import dask.bag
import dask.dataframe as dd
import numpy

from .. import _vorntext

__all__ = ["BLOCKSIZE", "Malformed", "documents", "fingerprint_records", "json_lines", "partitions",
           "read", "records"]

# JSON Lines files are read in blocks of this many bytes (compressed ones
# whole: they cannot be split).
BLOCKSIZE = 16 << 20
_DECODER = json.JSONDecoder()


def partitions(collection: Any, blocksize: int) -> Tuple[List[Any], str]:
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


def read(fs: Any, path: str, start: int, length: Optional[int]) -> bytes:
    """The lines of a file that begin in [start, start + length), or a
    whole (compressed) file when length is None."""
    from fsspec.utils import infer_compression, read_block

    if length is None:
        with fs.open(path, "rb", compression=infer_compression(path)) as f:
            return f.read()
    with fs.open(path, "rb") as f:
        return read_block(f, start, length, delimiter=b"\n")


class Malformed:
    """A line of a JSON Lines file that holds no document."""

    def __init__(self, why: str) -> None:
        self.why = why


def json_lines(block: bytes) -> List[Any]:
    """A block of JSON Lines as documents: blank lines (of spaces, tabs and
    carriage returns, as vorn-text dedup has them) are none; a line that is
    not JSON is a document that is skipped. documents() reads blocks with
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
            out.append(value if end == len(line) else Malformed(f"not JSON: extra data at {end}"))
        except ValueError as e:
            out.append(Malformed(f"not JSON: {e}"))
    return out


def records(data: Any, kind: str) -> List[Any]:
    """One input partition's documents: a block of JSON Lines (see
    json_lines), mappings or a dataframe's rows."""
    if kind == "lines":
        return json_lines(read(*data))
    if kind == "frame":
        return data.to_dict("records")
    return list(data)


def _missing(value: Any) -> bool:
    return value is None or (isinstance(value, float) and math.isnan(value))


def fingerprint_records(docs: Sequence[Any], id: str, text: str, field: Optional[str]) -> Tuple[
        List[Any], numpy.ndarray, numpy.ndarray, numpy.ndarray, numpy.ndarray, Dict[int, str]]:
    """Documents fingerprinted in Python, as _vorntext._fingerprint_lines
    fingerprints a block of JSON Lines: their ids, lanes, shingle counts,
    canonical lengths and ranks (by the member `field`), and those skipped."""
    n = len(docs)
    ids: List[Any] = [None] * n
    texts: List[Any] = [""] * n
    ranks = numpy.zeros(n)
    skipped: Dict[int, str] = {}
    for i, r in enumerate(docs):
        if type(r) is not dict and not isinstance(r, Mapping):  # the common case first: it is every document
            skipped[i] = r.why if isinstance(r, Malformed) else f"not an object but {type(r).__name__}"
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


def documents(data: Any, kind: str, id: str, text: str, field: Optional[str], salt: int) -> Tuple[
        List[Any], numpy.ndarray, numpy.ndarray, numpy.ndarray, numpy.ndarray, Dict[int, str], Optional[numpy.ndarray]]:
    """One input partition's documents: their ids, lanes, shingle counts,
    canonical lengths and ranks (by the member `field`), those skipped with
    why, and for JSON Lines the string ids' hashes keyed by `salt` (None
    otherwise)."""
    if kind == "lines":
        # Parsed and fingerprinted in C++, by the reader of vorn-text dedup --jsonl, which hashes string ids too.
        ids, lanes, shingles, lengths, ranks, skipped, hashes = _vorntext._fingerprint_lines(
            read(*data), id, text, field, salt)
        return ids, lanes, shingles, lengths, ranks, dict(skipped), hashes
    return (*fingerprint_records(records(data, kind), id, text, field), None)
