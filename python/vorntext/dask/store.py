"""The worker-local store of what a task hands on to later ones (the
fingerprints, the rows and pairs of each exchange, the documents in a pair,
the survivors' lanes): each object is held by a handle (Stored), in memory
while the worker's share of them fits in the run's `memory` bytes, else in a
file in the worker's local directory, so that past that budget a worker's
memory holds only the tasks it is running.

Internal to vorntext.dask: its names are used by the other modules of the
package, not by callers.
"""

from __future__ import annotations

import mmap
import os
import pickle
import tempfile
import threading
import weakref
from typing import Any, List, Optional, Sequence, Tuple

import dask.sizeof

__all__ = ["File", "Held", "HELD", "STAY", "Stored", "put", "loaded"]

# How many times its bytes Dask counts a partition's state as: the scheduler
# learns the bandwidth between workers (on one machine, gigabytes a second)
# and would move a partition's lanes to a worker that is free a few
# milliseconds sooner, only to have the later tasks of the partition follow
# them; at this weight it moves them only for a worker that would otherwise
# wait about a second per 20 MB at gigabytes a second.
STAY = 256


class File:
    """A file of stored objects, deleted once no handle to one of them (and
    so no key of Dask's) is left."""

    def __init__(self, path: str) -> None:
        self.path = path
        weakref.finalize(self, _unlink, path)


def _unlink(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


class Held:
    """The bytes of stored objects this process keeps in memory, and its
    limit: what passes it goes to files."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.bytes = 0
        self.limit: Optional[int] = None  # the last task's, for what arrives from other workers

    def take(self, n: int, limit: Optional[int]) -> bool:
        """Whether n more bytes fit in `limit` (None: _default_memory()), counted if so."""
        limit = _default_memory() if limit is None else limit
        with self.lock:
            self.limit = limit
            if self.bytes + n > limit:
                return False
            self.bytes += n
            return True

    def give(self, n: int) -> None:
        with self.lock:
            self.bytes -= n


# One per worker process: its tasks share its memory.
HELD = Held()


class Stored:
    """An object that a task hands on to later tasks: in memory while the
    process's stored objects fit in the run's `memory`, else in a file in
    the worker's local directory (see put), so that past that the worker's
    memory holds only the tasks it is running. Sent to another process, it
    carries its contents, which the receiver stores as it stores its own: a
    path means nothing on another machine."""

    __slots__ = ("value", "file", "head", "buffers", "nbytes", "weight", "__weakref__")

    def __init__(self, value: Any, nbytes: int, file: Optional[File] = None, head: Tuple[int, int] = (0, 0),
                 buffers: Sequence[Tuple[int, int]] = (), weight: int = 1) -> None:
        self.value, self.nbytes, self.file, self.head, self.buffers = value, nbytes, file, head, buffers
        self.weight = weight
        if file is None:
            weakref.finalize(self, HELD.give, nbytes)

    def load(self) -> Any:
        """The object; from a file, its arrays over the file's pages (copied on write)."""
        if self.file is None:
            return self.value
        with open(self.file.path, "rb") as f:
            view = memoryview(mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_COPY))
        at, size = self.head
        return pickle.loads(view[at:at + size], buffers=[view[a:a + n] for a, n in self.buffers])

    def __reduce__(self) -> Tuple[Any, Tuple[Any, int]]:
        return _arrived, (self.load(), self.weight)


def _arrived(value: Any, weight: int) -> Stored:
    return put(HELD.limit, value, weight=weight)[0]


@dask.sizeof.sizeof.register(Stored)
def _stored_size(stored: Stored) -> int:
    # What moving it costs, for the scheduler's choice of worker: the bytes,
    # times the weight of what should stay where it is.
    return stored.nbytes * stored.weight


def _worker() -> Any:
    try:
        from distributed import get_worker

        return get_worker()
    except (ImportError, ValueError):  # not on a worker: the threaded or synchronous scheduler
        return None


def _default_memory() -> int:
    """A quarter of the worker's memory limit, or 1 GiB without one."""
    manager = getattr(_worker(), "memory_manager", None)
    limit = getattr(manager, "memory_limit", None)
    return int(limit) // 4 if limit else 1 << 30


def put(memory: Optional[int], *values: Any, weight: int = 1) -> List[Stored]:
    """The values as handles: held in memory when they fit in `memory` bytes
    (None: _default_memory()) beside what this process holds already, else
    written to one new file in the worker's local directory (pickled, their
    arrays' bytes apart and aligned). Dask counts each handle as its bytes
    times `weight` (STAY for a partition's state, which later tasks should
    take where it is)."""
    sizes = [dask.sizeof.sizeof(v) for v in values]
    if HELD.take(sum(sizes), memory):
        return [Stored(v, size, weight=weight) for v, size in zip(values, sizes)]
    worker = _worker()
    fd, path = tempfile.mkstemp(prefix="vorntext-", dir=worker.local_directory if worker else None)
    file = File(path)
    out = []
    with open(fd, "wb") as f:
        for value in values:
            buffers: List[pickle.PickleBuffer] = []
            head = pickle.dumps(value, protocol=5, buffer_callback=buffers.append)
            at = f.tell()
            f.write(head)
            places = []
            for b in buffers:
                raw = b.raw()
                f.write(bytes(-f.tell() % 64))
                places.append((f.tell(), raw.nbytes))
                f.write(raw)
            out.append(Stored(None, len(head) + sum(size for _, size in places), file, (at, len(head)), places,
                              weight))
    return out


def loaded(stored: Sequence[Stored]) -> List[Any]:
    return [s.load() for s in stored]
