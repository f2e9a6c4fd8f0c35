"""The settings of a search, checked in one place for every caller:
vorntext.dedup(), vorntext.Index and vorntext.dask.dedup() take a
threshold, a banding, a survivor rule, threads, a memory budget and whether
texts are segmented alike and refuse them with the same errors."""

from __future__ import annotations

from typing import Any, NamedTuple, Optional, Sequence, Tuple

import numpy

from ._columns import keep_ranks

DEFAULT_THRESHOLD = 0.65
"""The threshold of vorn-text dedup and index when none is given."""

KEEP_RULES = ("first", "last", "longest", "shortest")
"""The survivor rules by name; any other is a numeric member's (Dask) or numbers given (vorntext.dedup)."""

# The smallest memory budget vorn-text dedup takes: below it every part of
# the search would work from its minimal buffers alone.
LEAST_MEMORY = 64 << 10

_RULE_WORDS = "'first', 'last', 'longest', 'shortest'"


class Options(NamedTuple):
    """A search's settings as the engine takes them."""

    threshold: float
    bands: int
    """With rows, the LSH banding; both 0: chosen from the threshold."""
    rows: int
    keep: str
    """One of KEEP_RULES, "values" when keep gave numbers, or (for mappings) the member that ranks them."""
    values: Optional[numpy.ndarray]
    """When keep gave numbers, their ranks as float64 (in the numbers' order,
    exact however large the integers; -1 for a missing number)."""
    threads: int
    """0: every CPU."""
    memory: Optional[int]
    """None: the caller's default."""


def options(threshold: Any = DEFAULT_THRESHOLD, bands: Any = None, rows: Any = None, keep: Any = "first",
            threads: Any = None, memory: Any = None, *, mappings: bool = False) -> Options:
    """The settings checked in the order of the arguments: TypeError for a
    value of the wrong type, ValueError for one out of range, each naming
    the setting.

    mappings: the documents are mappings (vorntext.dask), so keep may name
    the numeric member that ranks them rather than give numbers, and memory
    is what a worker keeps in memory of its tasks' results: 0 or more,
    every wrong value a ValueError. Otherwise memory is the search's budget,
    at least LEAST_MEMORY bytes.
    """
    rule, values = _keep_member(keep) if mappings else _keep_values(keep)
    t = _threshold(threshold)
    b, r = _banding(bands, rows)
    n_threads = _threads(threads)
    if memory is not None:
        if mappings:
            if isinstance(memory, bool) or not isinstance(memory, int) or memory < 0:
                raise ValueError(f"memory must be None or an int of at least 0, not {memory!r}")
        elif isinstance(memory, bool) or not isinstance(memory, int):
            raise TypeError(f"memory must be an int (bytes) or None, not {type(memory).__name__}")
        elif memory < LEAST_MEMORY:
            raise ValueError(f"memory must be at least {LEAST_MEMORY} bytes (64 KiB), not {memory}")
    return Options(t, b, r, rule, values, n_threads, memory)


def segment_flag(segment: Any, *, unset: bool = False) -> Optional[bool]:
    """segment=, which must be a bool (or, with `unset`, None: the index's own
    setting); TypeError otherwise, since a truthy string is more likely a
    mistake than a wish."""
    if segment is None and unset:
        return None
    if not isinstance(segment, bool):
        raise TypeError(f"segment must be True or False{' or None' if unset else ''}, not {type(segment).__name__}")
    return segment


def _threshold(threshold: Any) -> float:
    if isinstance(threshold, bool) or not isinstance(threshold, (int, float)):
        raise TypeError(f"threshold must be a number, not {type(threshold).__name__}")
    t = float(threshold)
    if not 0.0 < t <= 1.0:
        raise ValueError(f"threshold must be above 0 and at most 1, not {threshold!r}")
    return t


def _banding(bands: Any, rows: Any) -> Tuple[int, int]:
    if (bands is None) != (rows is None):
        raise ValueError("bands and rows go together")
    if bands is None:
        return 0, 0
    for name, v in (("bands", bands), ("rows", rows)):
        if isinstance(v, bool) or not isinstance(v, int):
            raise TypeError(f"{name} must be an int, not {type(v).__name__}")
        if v < 1:
            raise ValueError(f"{name} must be at least 1, not {v}")
    return bands, rows


def _threads(threads: Any) -> int:
    if threads is None:
        return 0
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads must be an int or None, not {type(threads).__name__}")
    if threads < 1:
        raise ValueError(f"threads must be at least 1, not {threads}")
    return threads


def _keep_values(keep: Any) -> Tuple[str, Optional[numpy.ndarray]]:
    """A rule's name, or "values" with the ranks of the numbers (one per
    document): from a sequence, a numpy array, a pandas Series or an Arrow
    numeric column (_columns.keep_ranks)."""
    words = _RULE_WORDS + " or a sequence of numbers"
    if isinstance(keep, str):
        if keep not in KEEP_RULES:
            raise ValueError(f"keep must be {words}, not {keep!r}")
        return keep, None
    if isinstance(keep, Sequence) and not isinstance(keep, (list, tuple, bytes, bytearray)):
        keep = list(keep)  # a range, say
    ranks = keep_ranks(keep, words)
    if ranks is None:
        raise TypeError(f"keep must be {words}, one per document, not {type(keep).__name__}")
    return "values", ranks


def _keep_member(keep: Any) -> Tuple[str, None]:
    """A rule's name, or that of the member whose values rank the documents."""
    if not isinstance(keep, str) or not keep:
        raise ValueError(f"keep must be {_RULE_WORDS} or a member's name, not {keep!r}")
    return keep, None
