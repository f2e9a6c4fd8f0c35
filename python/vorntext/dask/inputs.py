"""The input of vorntext.dask.dedup(): a glob of JSON Lines files, a bag of
mappings or a dataframe, as partitions in input order, and each partition
turned into its documents' ids, texts and fingerprints.

A file is known by its bytes, not its name, as vorn-text knows gzip and
zstd: gzip (1f 8b), zstd (a frame, 28 b5 2f fd, or a skippable frame, 50-5f
2a 4d 18), bzip2, xz or a zip archive of one file is decoded whole by the
task that reads it; anything else is text, read in blocks of lines, unless a
NUL byte in its first 8 KiB says it is none (no JSON text holds one) or it
is UTF-16. A UTF-8 byte-order mark at the start of a file's text is dropped,
as vorn-text drops it.

Internal to vorntext.dask: its names are used by the other modules of the
package, not by callers.
"""

from __future__ import annotations

import bz2
import json
import lzma
import math
import zipfile
import zlib
from collections.abc import Mapping
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import dask.bag
import dask.dataframe as dd
import numpy
import pandas

from .. import _vorntext
from .._columns import arrow_of

__all__ = ["BLOCKSIZE", "Malformed", "compression_of", "documents", "fingerprint_frame", "fingerprint_records",
           "json_lines", "partitions", "read", "records"]

# JSON Lines files are read in blocks of this many bytes (compressed ones
# whole: they cannot be split).
BLOCKSIZE = 16 << 20
# What is read of a file to tell what it holds.
_HEAD = 8 << 10
# What a compressed file is read in.
_CHUNK = 1 << 20
_BYTE_ORDER_MARK = b"\xef\xbb\xbf"
_COMPRESSIONS = "gzip, zstd, bzip2, xz or zip"
_DECODER = json.JSONDecoder()


def compression_of(head: bytes) -> Optional[str]:
    """What compressed data that starts with `head` is, by its first bytes:
    "gzip", "zstd", "bzip2", "xz" or "zip", or None for anything else."""
    if head.startswith(b"\x1f\x8b"):
        return "gzip"
    if head.startswith(b"\x28\xb5\x2f\xfd") or (len(head) >= 4 and 0x50 <= head[0] <= 0x5F
                                                and head[1:4] == b"\x2a\x4d\x18"):
        return "zstd"
    # "BZh", the block size, then a block's or the stream's end's magic.
    if head[:3] == b"BZh" and head[3:4] in b"123456789" and head[4:10] in (b"1AY&SY", b"\x17rE8P\x90"):
        return "bzip2"
    if head.startswith(b"\xfd7zXZ\x00"):
        return "xz"
    if head.startswith((b"PK\x03\x04", b"PK\x05\x06")):  # a zip archive's first file, or an empty one
        return "zip"
    return None


def _not_text(head: bytes) -> Optional[str]:
    """Why bytes that start with `head` are not text to read, or None."""
    if head.startswith((b"\xff\xfe", b"\xfe\xff")):
        return "text in UTF-16 or UTF-32 (by its byte-order mark), where only UTF-8 is read"
    at = head.find(b"\0")
    return None if at < 0 else f"a NUL byte at offset {at}"


def partitions(collection: Any, blocksize: int) -> Tuple[List[Any], str]:
    """The collection's partitions in input order, as delayed objects, or
    for JSON Lines files the blocks each task reads itself (so that a
    block's text never travels between workers), and what they hold: JSON
    Lines, mappings or dataframe rows. Raises ValueError for a file that is
    neither compressed as read() decodes nor text."""
    if isinstance(collection, str):
        from fsspec.core import get_fs_token_paths

        fs, _, paths = get_fs_token_paths(collection)
        if not paths:
            raise ValueError(f"no file matches {collection!r}")
        paths = sorted(paths)
        # At once: a file system with many requests in flight (an object store) makes them together.
        heads = fs.cat_ranges(paths, [0] * len(paths), [_HEAD] * len(paths))
        blocks: List[Any] = []
        for path, head in zip(paths, heads):
            if isinstance(head, BaseException):  # how a file system that reads many at once reports one
                raise head
            compression = compression_of(head)
            if compression is not None:
                blocks.append((fs, path, 0, None, compression))
                continue
            why = _not_text(head)
            if why:
                raise ValueError(f"{path}: neither text nor {_COMPRESSIONS} data ({why})")
            size = fs.size(path)
            blocks.extend((fs, path, start, blocksize, None) for start in range(0, max(size, 1), blocksize))
        return blocks, "lines"
    if isinstance(collection, dd.DataFrame):
        return collection.to_delayed(), "frame"
    if isinstance(collection, dask.bag.Bag):
        return collection.to_delayed(), "records"
    raise TypeError("dedup() takes a Dask bag or dataframe, or a glob of JSON Lines files, not "
                    + type(collection).__name__)


def read(fs: Any, path: str, start: int, length: Optional[int], compression: Optional[str]) -> bytes:
    """The lines of a text file that begin in [start, start + length), or the
    whole of a compressed file decoded (length None); without the byte-order
    mark that may begin the file's text."""
    with fs.open(path, "rb") as f:
        if compression is None:
            from fsspec.utils import read_block

            data = read_block(f, start, length, delimiter=b"\n")
        else:
            data = _decoded(f, path, compression)
            why = _not_text(data[:_HEAD])
            if why:
                raise ValueError(f"{path}: {compression} data that holds no text ({why} of what it holds)")
    return data[len(_BYTE_ORDER_MARK):] if start == 0 and data.startswith(_BYTE_ORDER_MARK) else data


def _decoded(f: Any, path: str, compression: str) -> bytes:
    """A compressed file's contents: every gzip member, zstd frame, bzip2 or
    xz stream one after another, as vorn-text reads them; the one file of a
    zip archive."""
    damaged = f"{path}: damaged {compression} data"
    if compression == "zip":
        try:
            with zipfile.ZipFile(f) as archive:
                names = archive.namelist()
                if len(names) != 1:
                    raise ValueError(f"{path}: a zip archive of {len(names)} files, where only one of one file is read")
                return archive.read(names[0])
        except (zipfile.BadZipFile, zlib.error, EOFError) as e:
            raise ValueError(f"{damaged}: {e}") from e
    new, errors = _decompressor(path, compression)
    out: List[bytes] = []
    stream = None  # the stream being decoded; None between two
    while True:
        chunk = f.read(_CHUNK)
        if not chunk:
            break
        while chunk:
            stream = stream or new()
            try:
                out.append(stream.decompress(chunk))
            except errors as e:
                raise ValueError(f"{damaged}: {e}") from e
            chunk = b""
            if stream.eof:  # another stream may follow
                chunk, stream = stream.unused_data, None
    if stream is not None:
        raise ValueError(f"{damaged}: cut short, the file ends inside a compressed stream")
    return b"".join(out)


def _decompressor(path: str, compression: str) -> Tuple[Callable[[], Any], Tuple[type, ...]]:
    """What makes a decompressor of one stream of `compression` (with
    decompress(), eof and unused_data), and the errors it raises for damaged
    data."""
    if compression == "gzip":
        return lambda: zlib.decompressobj(wbits=16 + zlib.MAX_WBITS), (zlib.error,)
    if compression == "bzip2":
        return bz2.BZ2Decompressor, (OSError,)
    if compression == "xz":
        return lzma.LZMADecompressor, (lzma.LZMAError,)
    try:
        import zstandard
    except ImportError as e:
        raise ImportError(f"{path}: zstd data, which needs the module zstandard (Debian: python3-zstandard)") from e
    return zstandard.ZstdDecompressor().decompressobj, (zstandard.ZstdError,)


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
    """None, NaN, or pandas' NA (which a column on Arrow memory gives for a null)."""
    return value is None or (isinstance(value, float) and math.isnan(value)) or value is pandas.NA


def _rank_of(value: Any) -> Optional[float]:
    """A document's rank by its keep= member: the number, -inf when it has
    none (below every document with one), None when it is not a number."""
    if _missing(value):
        return -numpy.inf
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return float(value)
    return None


def fingerprint_records(docs: Sequence[Any], id: str, text: str, field: Optional[str], segment: bool = False) -> Tuple[
        List[Any], numpy.ndarray, numpy.ndarray, numpy.ndarray, numpy.ndarray, Dict[int, str]]:
    """Documents fingerprinted in Python, as _vorntext._fingerprint_lines
    fingerprints a block of JSON Lines: their ids, lanes, shingle counts,
    canonical lengths and ranks (by the member `field`), and those skipped;
    segment: the texts segmented first."""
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
            rank = _rank_of(r.get(field))
            if rank is None:
                skipped[i] = f"{field!r} is not a number (keep={field!r})"
                continue
            ranks[i] = rank
            texts[i] = t
    try:
        lanes, _, shingles, lengths = _vorntext.signatures(texts, 1, segment=segment)
    except ValueError:
        # Text that is not well-formed UTF-8 (or a str with a lone
        # surrogate) is skipped, as vorn-text dedup skips it.
        for i, t in enumerate(texts):
            try:
                t.encode("utf-8") if isinstance(t, str) else bytes(t).decode("utf-8")
            except UnicodeError as e:
                skipped[i] = f"{text!r} is not well-formed UTF-8: {e.reason} at {e.start}"
                texts[i] = ""
        lanes, _, shingles, lengths = _vorntext.signatures(texts, 1, segment=segment)
    return ids, lanes, shingles, lengths, ranks, skipped


def fingerprint_frame(frame: Any, id: str, text: str, field: Optional[str],
                      segment: bool = False) -> Optional[Tuple[
        List[Any], numpy.ndarray, numpy.ndarray, numpy.ndarray, numpy.ndarray, Dict[int, str]]]:
    """A dataframe partition whose text column is on Arrow memory (pandas'
    string[pyarrow] or ArrowDtype, or a column exporting the Arrow C data
    interface), fingerprinted as fingerprint_records() fingerprints its
    rows, but with the texts read in place from the Arrow buffers; None for
    any other partition, or one whose texts that path must look at one by
    one (not well-formed UTF-8)."""
    columns = getattr(frame, "columns", ())
    if text not in columns:
        return None
    texts = arrow_of(frame[text])
    if texts is None:
        return None
    try:
        lanes, _, shingles, lengths, nulls = _vorntext.signatures(texts, 1, skipped=True, segment=segment)
    except (TypeError, ValueError):  # not texts, or not UTF-8: told row by row
        return None
    n = len(frame)
    ids = frame[id].tolist() if id in columns else [None] * n
    values = frame[field].tolist() if field is not None and field in columns else [None] * n
    null = set(nulls.tolist())
    ranks = numpy.zeros(n)
    skipped: Dict[int, str] = {}
    for i, d in enumerate(ids):
        if _missing(d):
            skipped[i] = f"no {id!r}"
        elif i in null:
            skipped[i] = f"no {text!r}"
        elif field is not None:
            rank = _rank_of(values[i])
            if rank is None:
                skipped[i] = f"{field!r} is not a number (keep={field!r})"
            else:
                ranks[i] = rank
    return ids, lanes, shingles, lengths, ranks, skipped


def documents(data: Any, kind: str, id: str, text: str, field: Optional[str], salt: int,
              segment: bool = False) -> Tuple[
        List[Any], numpy.ndarray, numpy.ndarray, numpy.ndarray, numpy.ndarray, Dict[int, str], Optional[numpy.ndarray]]:
    """One input partition's documents: their ids, lanes, shingle counts,
    canonical lengths and ranks (by the member `field`), those skipped with
    why, and for JSON Lines the string ids' hashes keyed by `salt` (None
    otherwise)."""
    if kind == "lines":
        # Parsed and fingerprinted in C++, by the reader of vorn-text dedup --jsonl, which hashes string ids too.
        ids, lanes, shingles, lengths, ranks, skipped, hashes = _vorntext._fingerprint_lines(
            read(*data), id, text, field, salt, segment)
        return ids, lanes, shingles, lengths, ranks, dict(skipped), hashes
    if kind == "frame":
        found = fingerprint_frame(data, id, text, field, segment)
        if found is not None:
            return (*found, None)
    return (*fingerprint_records(records(data, kind), id, text, field, segment), None)
