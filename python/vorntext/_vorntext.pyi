from typing import Any, Iterable, List, Literal, Optional, Sequence, Tuple, Union, overload

import numpy
import numpy.typing
from _typeshed import ReadableBuffer

SIGNATURE_LANES: int
SEGMENT_VERSION: int
__version__: str

_Lanes = Union[Fingerprint, numpy.typing.NDArray[numpy.uint64], numpy.typing.NDArray[numpy.int64], Sequence[int]]

class Fingerprint:
    @property
    def words(self) -> int: ...
    @property
    def shingles(self) -> int: ...
    @property
    def canonical_text(self) -> str: ...
    @property
    def signature(self) -> numpy.typing.NDArray[numpy.uint64]: ...
    @property
    def stream(self) -> bytes: ...
    @staticmethod
    def from_stream(stream: ReadableBuffer) -> Fingerprint: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

def fingerprint(text: Union[str, ReadableBuffer], *, segment: bool = False) -> Fingerprint: ...
def similarity(a: _Lanes, b: _Lanes) -> float: ...
@overload
def signatures(
    texts: Iterable[Union[str, ReadableBuffer]],
    threads: Optional[int] = None,
    skipped: Literal[False] = False,
    segment: bool = False,
) -> Tuple[
    numpy.typing.NDArray[numpy.uint64],
    numpy.typing.NDArray[numpy.uint32],
    numpy.typing.NDArray[numpy.uint32],
    numpy.typing.NDArray[numpy.uint64],
]: ...
@overload
def signatures(
    texts: Iterable[Union[str, ReadableBuffer]], threads: Optional[int], skipped: Literal[True], segment: bool = False
) -> Tuple[
    numpy.typing.NDArray[numpy.uint64],
    numpy.typing.NDArray[numpy.uint32],
    numpy.typing.NDArray[numpy.uint32],
    numpy.typing.NDArray[numpy.uint64],
    numpy.typing.NDArray[numpy.int64],
]: ...

# Arrow columns through the PyCapsule protocol: read, and exported.
def _arrow_texts(column: Any, what: str = "texts") -> List[Union[str, bytes, None]]: ...
def _arrow_numbers(
    column: Any, what: str = "values"
) -> Tuple[numpy.typing.NDArray[Any], Optional[numpy.typing.NDArray[numpy.bool_]]]: ...
def _arrow_values(column: Any, what: str = "ids") -> Tuple[Any, ...]: ...

class ArrowTable:
    def __arrow_c_stream__(self, requested_schema: Optional[object] = None) -> object: ...
    def __len__(self) -> int: ...
    @property
    def column_names(self) -> List[str]: ...

def _arrow_table(columns: Sequence[Tuple[Any, ...]]) -> ArrowTable: ...

# The dedup engine, behind vorntext.dedup() and vorntext.Index.
def _search(
    signatures: numpy.typing.NDArray[numpy.uint64],
    compared: numpy.typing.NDArray[numpy.bool_],
    threshold: float,
    bands: int,
    rows: int,
    threads: int,
    memory: int,
    tmp: str,
    keep: str,
    lengths: numpy.typing.NDArray[numpy.uint64],
    values: numpy.typing.NDArray[numpy.float64],
) -> Tuple[numpy.typing.NDArray[numpy.uint32], numpy.typing.NDArray[numpy.uint32], numpy.typing.NDArray[numpy.uint32]]: ...
def _band_rows(
    signatures: numpy.typing.NDArray[numpy.uint64],
    keys: numpy.typing.NDArray[numpy.uint64],
    bands: int,
    rows: int,
    buckets: int,
    salt: int,
) -> Tuple[
    numpy.typing.NDArray[numpy.uint64],
    numpy.typing.NDArray[numpy.uint32],
    numpy.typing.NDArray[numpy.int64],
    numpy.typing.NDArray[numpy.uint64],
]: ...
def _bucket_pairs(
    pieces: List[Tuple[numpy.typing.NDArray[numpy.uint64], numpy.typing.NDArray[numpy.uint32]]],
    left_out: numpy.typing.NDArray[numpy.uint64],
) -> numpy.typing.NDArray[numpy.uint64]: ...
def _agreeing(a: numpy.typing.NDArray[numpy.uint64], b: numpy.typing.NDArray[numpy.uint64]) -> numpy.typing.NDArray[numpy.uint32]: ...
def _components(
    n: int,
    a: numpy.typing.NDArray[numpy.uint32],
    b: numpy.typing.NDArray[numpy.uint32],
    keep: str,
    ranks: numpy.typing.NDArray[numpy.float64],
) -> Tuple[numpy.typing.NDArray[numpy.uint32], numpy.typing.NDArray[numpy.uint32]]: ...
# A block of JSON Lines for vorntext.dask: (ids, signatures, shingles,
# canonical lengths, ranks, [(place, why skipped)], (n, 2) string ids' hashes
# keyed by salt, zeros for the other ids).
def _fingerprint_lines(
    block: bytes, id: str, text: str, keep: Optional[str] = None, salt: int = 0, segment: bool = False
) -> Tuple[
    list,
    numpy.typing.NDArray[numpy.uint64],
    numpy.typing.NDArray[numpy.uint32],
    numpy.typing.NDArray[numpy.uint64],
    numpy.typing.NDArray[numpy.float64],
    list,
    numpy.typing.NDArray[numpy.uint64],
]: ...
def _banding(threshold: float) -> Tuple[int, int]: ...
def _lanes_needed(threshold: float) -> int: ...
def _index_create(path: str, threshold: float, bands: int, rows: int, segment: bool) -> None: ...
def _index_stats(path: str) -> dict: ...
def _index_match(
    path: str,
    add: bool,
    replace: bool,
    ids: Sequence[bytes],
    signatures: numpy.typing.NDArray[numpy.uint64],
    has_words: numpy.typing.NDArray[numpy.bool_],
    max_matches: int,
    wait: bool,
    wait_seconds: float,
    temporary: str,
    segment: int,
) -> list: ...
def _index_remove(path: str, ids: Sequence[bytes], wait: bool, wait_seconds: float, missing_ok: bool) -> List[bytes]: ...

class _IndexDocuments:
    def __init__(self, path: str, tmp: str) -> None: ...
    def next(self, n: int) -> List[Tuple[bytes, Optional[int]]]: ...

def _index_export(path: str, output: str, binary: bool, tmp: str) -> int: ...

# The GIL policy's threshold (python/bench/gil_bench.py): returns the one before.
def _release_gil_above(ns: int) -> int: ...
