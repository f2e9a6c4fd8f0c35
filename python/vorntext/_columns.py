"""Columns as the package takes them in: the Arrow column behind an object
(one that exports the Arrow PyCapsule interface, or a pandas Series on Arrow
memory), ids from Arrow, pandas or Python, and keep='s numbers turned into
ranks that compare exactly.

Internal to vorntext: dedup(), Index and vorntext.dask use these.
"""

from __future__ import annotations

import math
from decimal import Decimal
from typing import Any, List, Optional, Tuple

import numpy

from . import _vorntext

INT64_MIN, UINT64_MAX = -(1 << 63), (1 << 64) - 1


def exports_arrow(obj: Any) -> bool:
    return hasattr(obj, "__arrow_c_stream__") or hasattr(obj, "__arrow_c_array__")


def _on_arrow(dtype: Any) -> bool:
    """Whether a pandas dtype keeps its values in Arrow memory: ArrowDtype
    ("int64[pyarrow]", ...) or a string dtype with pyarrow storage."""
    return getattr(dtype, "pyarrow_dtype", None) is not None or \
        str(getattr(dtype, "storage", "")).startswith("pyarrow")


def arrow_of(obj: Any) -> Optional[Any]:
    """The object exporting obj's values through the Arrow C data interface,
    or None: obj itself when it exports them (a pyarrow array, a polars
    Series, pandas where it exports Arrow itself), else the Arrow array of
    a pandas Series, Index or array on Arrow memory (pandas before its own
    export), which pyarrow hands over without a copy."""
    if exports_arrow(obj):
        return obj
    values = getattr(obj, "array", obj)  # a Series' or Index's ExtensionArray
    if not _on_arrow(getattr(values, "dtype", None)) or not hasattr(values, "__arrow_array__"):
        return None
    try:
        arrow = values.__arrow_array__()
    except ImportError:  # pyarrow went missing: read as the iterable it is
        return None
    return arrow if exports_arrow(arrow) else None


def _pandas_missing(obj: Any) -> Optional[numpy.ndarray]:
    """For a pandas Series or Index, which of its values are missing (NaN,
    None, NA); None for any other object."""
    isna = getattr(obj, "isna", None)
    if isna is None or not hasattr(obj, "dtype") or isinstance(obj, numpy.ndarray):
        return None
    return numpy.asarray(isna(), dtype=bool)


def texts_of(texts: Any) -> Tuple[Any, Optional[numpy.ndarray]]:
    """What _vorntext.signatures() reads for `texts`, and the indices of
    the missing ones it cannot tell (None when there are none): the Arrow
    column behind them, which reports its own nulls; a pandas Series' values
    with its missing ones (NaN, None, NA) as empty texts; anything else as
    it is."""
    column = arrow_of(texts)
    if column is not None:
        return column, None
    missing = _pandas_missing(texts)
    if missing is None or not missing.any():
        return texts, None
    at = numpy.flatnonzero(missing)
    values = texts.tolist()
    for i in at.tolist():
        values[i] = ""
    return values, at


def ids_of(ids: Any, what: str = "ids") -> Tuple[List[Any], Optional[numpy.ndarray]]:
    """The ids as a list, and the indices of the missing ones (None when
    there are none): an Arrow column's nulls, a pandas Series' missing
    values. Integers from numpy, pandas and Arrow come as Python ints, so
    that they compare exactly (numpy compares int64 with uint64 through
    double)."""
    if isinstance(ids, (str, bytes)):
        raise TypeError(f"{what} must be an iterable of ids, not one " + type(ids).__name__)
    column = arrow_of(ids)
    if column is not None:
        read = _vorntext._arrow_values(column, what)
        if read[0] == "texts":
            values = read[1]
            missing = [i for i, v in enumerate(values) if v is None]
            return values, (numpy.asarray(missing, numpy.int64) if missing else None)
        numbers, valid = read[1], read[2]
        values = numbers.tolist()
        if valid is None:
            return values, None
        for i in numpy.flatnonzero(~valid).tolist():
            values[i] = None
        return values, numpy.flatnonzero(~valid)
    if isinstance(ids, numpy.ndarray):
        return ids.tolist(), None
    missing = _pandas_missing(ids)
    if missing is not None:
        values = ids.tolist()
        if missing.any():
            at = numpy.flatnonzero(missing)
            for i in at.tolist():
                values[i] = None
            return values, at
        return values, None
    return list(ids), None


def _wide(i: int, v: Any) -> ValueError:
    kind = "a Decimal" if isinstance(v, Decimal) else f"{v!r}"
    return ValueError(f"keep[{i}] is {kind}, wider than 64 bits: keep= compares 64-bit integers (int64, uint64) "
                      "and doubles exactly, nothing wider")


def _dense(order_keys: numpy.ndarray, missing: Optional[numpy.ndarray]) -> numpy.ndarray:
    """Ranks 0, 1, ... in the order of the values (equal values, equal
    ranks), -1 for the missing: small integers, exact as doubles."""
    ranks = numpy.full(len(order_keys), -1.0)
    present = numpy.ones(len(order_keys), bool) if missing is None else ~missing
    if present.any():
        _, inverse = numpy.unique(order_keys[present], return_inverse=True)
        ranks[present] = inverse
    return ranks


def _ranks_of_objects(values: List[Any], words: str, what: str) -> numpy.ndarray:
    """Ranks of Python numbers of any mix of int and float, compared as
    Python compares them: exactly. None and NaN are missing."""
    present = []
    for i, v in enumerate(values):
        if v is None or (isinstance(v, float) and math.isnan(v)):
            continue
        if isinstance(v, bool) or not isinstance(v, (int, float, numpy.integer, numpy.floating)):
            if isinstance(v, Decimal):
                raise _wide(i, v)
            raise TypeError(f"keep must be {words}, one per document, not {what}")
        if isinstance(v, (int, numpy.integer)):
            v = int(v)
            if not INT64_MIN <= v <= UINT64_MAX:
                raise _wide(i, v)
        elif isinstance(v, numpy.floating):
            if numpy.isnan(v):
                continue
            v = float(v)
        present.append((v, i))
    ranks = numpy.full(len(values), -1.0)
    present.sort()
    rank, last = -1, None
    for v, i in present:
        if rank < 0 or v != last:
            rank, last = rank + 1, v
        ranks[i] = rank
    return ranks


def keep_ranks(keep: Any, words: str) -> Optional[numpy.ndarray]:
    """keep='s numbers, one per document, as float64 ranks in their order
    (the highest value the highest rank, equal values equal ranks), -1 for a
    missing one (NaN, None, a pandas NA or an Arrow null: below every
    number); None when keep gives no numbers. int64 and uint64 values
    compare exactly, never through double; anything wider (a Python int past
    64 bits, a Decimal, an Arrow decimal) is a ValueError."""
    column = arrow_of(keep)
    if column is not None:
        values, valid = _vorntext._arrow_numbers(column, "keep")
        return _dense(values, None if valid is None else ~valid)
    missing = _pandas_missing(keep)
    if missing is not None:  # a pandas Series or Index on numpy memory
        dtype = keep.dtype
        kind = getattr(dtype, "kind", "O")
        if kind in "iu":
            target = numpy.uint64 if kind == "u" else numpy.int64
            return _dense(keep.to_numpy(dtype=target, na_value=0), missing if missing.any() else None)
        if kind == "f":
            return _dense(keep.to_numpy(dtype=numpy.float64, na_value=numpy.nan), missing)
        if kind == "O":
            return _ranks_of_objects(keep.tolist(), words, type(keep).__name__)
        raise TypeError(f"keep must be {words}, one per document, not {type(keep).__name__} of {dtype}")
    if isinstance(keep, numpy.ndarray):
        if keep.ndim != 1:
            raise TypeError(f"keep must be {words}, one per document, not a {keep.ndim}-dimensional array")
        if keep.dtype.kind in "iu":
            return _dense(keep, None)
        if keep.dtype.kind == "f":
            return _dense(keep.astype(numpy.float64), numpy.isnan(keep))
        if keep.dtype.kind == "O":
            return _ranks_of_objects(keep.tolist(), words, "ndarray")
        raise TypeError(f"keep must be {words}, one per document, not ndarray of {keep.dtype}")
    if isinstance(keep, (list, tuple)):
        kinds = {type(v) for v in keep}
        # One kind of Python number: numpy holds it exactly (int64, or
        # uint64 when all are positive), and ranks it faster.
        if kinds <= {int} and keep and INT64_MIN <= min(keep) and max(keep) <= UINT64_MAX:
            if min(keep) >= 0 or max(keep) < (1 << 63):
                return _dense(numpy.asarray(keep, numpy.uint64 if min(keep) >= 0 else numpy.int64), None)
        if kinds <= {float}:
            values = numpy.asarray(keep, numpy.float64)
            return _dense(values, numpy.isnan(values))
        return _ranks_of_objects(list(keep), words, type(keep).__name__)
    return None
