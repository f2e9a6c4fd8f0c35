"""Text fingerprints for near-duplicate detection.

The fingerprints are those of libvorntext.so, byte for byte: signatures made
here compare with those made by the C and C++ interfaces, the Java class and
the vorn-text program.

    >>> import vorntext
    >>> a = vorntext.fingerprint("The quick brown fox jumps over the lazy dog")
    >>> b = vorntext.fingerprint("The quick brown fox jumped over the lazy dog")
    >>> vorntext.similarity(a, b)
    0.3828125
    >>> sigs, words, shingles = vorntext.signatures(["one text", "another text"])
    >>> sigs.shape
    (2, 128)
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Iterable, NamedTuple, Optional, Union

import numpy

from . import _vorntext
from ._columns import texts_of
from ._options import segment_flag
from ._vorntext import SEGMENT_VERSION, SIGNATURE_LANES, ArrowTable, Fingerprint, __version__, fingerprint, similarity

if TYPE_CHECKING:
    from _typeshed import ReadableBuffer

__all__ = ["SEGMENT_VERSION", "SIGNATURE_LANES", "ArrowTable", "Client", "Dedup", "Documents", "Fingerprint", "Index",
           "Listed", "Match", "Matched", "Matches", "Pair", "Pairs", "RequestError", "ServerError", "ServiceError",
           "Signatures", "dedup", "fingerprint", "signatures", "similarity"]


def _restore(stream: bytes) -> Fingerprint:
    """Unpickles a Fingerprint: its pickle holds the canonical stream."""
    return Fingerprint.from_stream(stream)


def _reduce(self: Fingerprint) -> tuple:
    return (_restore, (self.stream,))


Fingerprint.__reduce__ = _reduce  # type: ignore[assignment]


_NO_SKIPS = numpy.empty(0, dtype=numpy.int64)
_NO_SKIPS.flags.writeable = False


class _Rows(NamedTuple):
    signatures: numpy.ndarray
    """(n, 128) uint64: each text's signature lanes."""
    words: numpy.ndarray
    """(n,) uint32: each text's word count (modulo 2**32)."""
    shingles: numpy.ndarray
    """(n,) uint32: each text's shingle count (modulo 2**32)."""


class Signatures(_Rows):
    """What signatures() returns: one row per text, in input order.

    skipped, beside the three fields (so that the result still unpacks into
    three), holds the indices of the texts that were null in an Arrow column,
    in order; their rows are those of an empty text. segment is the version
    of the segment transform the texts went through (SEGMENT_VERSION), or 0
    when they went as they were: dedup() and Index refuse to compare the
    two kinds."""

    skipped: numpy.ndarray = _NO_SKIPS
    segment: int = 0

    def __new__(cls, signatures: numpy.ndarray, words: numpy.ndarray, shingles: numpy.ndarray,
                skipped: Optional[numpy.ndarray] = None, segment: int = 0) -> "Signatures":
        self = super().__new__(cls, signatures, words, shingles)
        if skipped is not None and len(skipped):
            self.skipped = skipped
        if segment:
            self.segment = segment
        return self


def signatures(texts: Iterable[Union[str, ReadableBuffer]], threads: Optional[int] = None, *,
               segment: bool = False) -> Signatures:
    """Fingerprints many texts at once and returns their signatures and counts.

    texts is any iterable of str or bytes-like objects (UTF-8). A list or
    tuple is read as it is when the call starts; any other iterable, a
    generator or a file's lines say, is consumed in chunks, so the texts need
    not all be in memory at once (the result is: 1 KiB per text).

    texts may also be an Arrow column: any object with __arrow_c_stream__ or
    __arrow_c_array__ (a pyarrow Array or ChunkedArray, a polars Series, a
    table of one column, ...) of string, large_string, string_view, binary,
    large_binary or binary_view values, or a pandas Series on Arrow memory
    (dtype string[pyarrow] or ArrowDtype). Its texts are read in place from
    the Arrow buffers, never copied into Python objects. A null is skipped: its
    row is that of an empty text (no words, so dedup() compares it with
    nothing) and its index is listed in the result's `skipped`; so is a
    missing value (NaN, None, NA) of a pandas Series on numpy memory. Other types,
    dictionary-encoded columns among them, are a TypeError naming the type;
    a malformed array is a ValueError, a stream that fails an OSError with
    the producer's errno and message.

    The work is spread over `threads` threads (default: every CPU this
    process may use; at most 256) with the GIL released; the GIL is taken
    only to read the next chunk of texts from the input, which the calling
    thread does while the workers fingerprint the chunks before. Ctrl-C
    stops the call between texts.

    segment=True puts each text through the segment transform first, as
    vorn-text's --segment does: one space between the characters of scripts
    written without spaces (Chinese, Japanese, Thai, Lao, Khmer, Myanmar,
    Tibetan and others), so that each is a word and their shingles are
    character trigrams; spaced text is unchanged. The rows then compare only
    with others made so (the result's segment says which they are).

    Raises ValueError for the first text in input order that is not
    well-formed UTF-8 or holds a lone surrogate, naming its index and offset;
    TypeError for an item that is not a text, or for a single str or bytes
    passed instead of an iterable of them. Nothing is returned then.
    """
    seg = segment_flag(segment)
    source, missing = texts_of(texts)
    lanes, words, shingles, _, skipped = _vorntext.signatures(source, threads, skipped=True, segment=seg)
    if missing is not None:
        skipped = numpy.union1d(skipped, missing)
    return Signatures(lanes, words, shingles, skipped, SEGMENT_VERSION if seg else 0)


# Imported last: they use Signatures.
from ._dedup import Dedup, Documents, Index, Listed, Match, Matched, Matches, Pair, Pairs, dedup  # noqa: E402
from ._client import Client, RequestError, ServerError, ServiceError  # noqa: E402
