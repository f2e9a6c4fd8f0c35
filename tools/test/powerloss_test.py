#!/usr/bin/python3
"""vorn-text index against power loss: lost writes, not only killed processes.

Each scenario below builds an index, runs the commands that change it under
strace, and turns the system calls they made into a list of operations on
the files of the scenario's directory. From that list it builds every crash
state that the persistence model allows at each moment, writes each state out
as a directory, and checks that the index there opens, answers as it did
before the commands or as it did after them (never a mixture, never a wrong
answer), and takes the next `index add`. A replay rather than a file system
in user space that drops unsynced writes: it needs no kernel support (no
/dev/fuse, no mount), it is deterministic, and one traced run gives every
state, not one run per cut.

The persistence model, conservative and explicit (in the manner of ALICE,
OSDI 2014):
  - The directory as it was before the commands is durable.
  - A write or truncation of a file is durable once an fsync or fdatasync of
    that file has returned; until then it may be lost, whole, or torn at a
    4096-byte block boundary of the file (its first blocks land and the rest
    is lost, or the file has its new size but zeros from the tear on). A write
    within one block is never torn.
  - A name made, replaced or removed in a directory (create, link, rename,
    unlink) is durable once an fsync of that directory has returned; until
    then it may be lost, and the sync of the file it names does not keep it.
    A rename is atomic: both of its names or neither.
  - Operations not yet durable persist in any combination, whatever their
    order: a later one may land while an earlier one is lost. sync() and
    syncfs() make everything before them durable. A system call that failed,
    or that the tracer killed at its entry, did nothing.
A crash state is the durable operations plus a choice among the others,
taken in units: each name operation is one, and all the unsynced writes of
one file another. Power is cut after each operation (a run of writes to one
file counts once, with a cut in its middle too); at each cut every
combination of the pending units is built (past EXHAUSTIVE units: all, none,
each lost or landed alone, each pair lost), then each file's unsynced writes
torn in their middle, both ways, or only their last write landed, with the
other units landed. States with the same files are checked once.

The rules the index must keep (the names the report uses):
  opens     `index stats` succeeds; a damage message counts as a fault too:
            a writer that syncs what it names before it names it never lets a
            torn write be seen, so a checksum must never be what saves it.
  answers   `index stats` and `index query` (of the changed documents and
            their near-duplicates) are those of before, or those of after.
  next add  `index add` of new documents then succeeds, holds them, and leaves
            no file the manifest does not name.
  durable   once the command has reported its outcome (exit status), a power
            cut cannot undo it: every state at the last cut is "after".
  report    the --output report of the add is whole wherever it is, and there
            wherever the index holds the batch.
  message   (of the commands themselves, no cut) one that ends with "nothing
            added" or "nothing removed" leaves the index as it was.

Without --expect-durable the faults found are listed and the test passes
unless the harness itself fails its checks (strace missing or not permitted
is a skip, exit 77); with it, any fault fails. The harness checks itself
first: three small writers, one that syncs nothing, one that syncs the file
but not its directory, and one that syncs both, must be judged as such; and
replaying every traced operation must rebuild the real directory, byte for
byte.

Usage: powerloss_test.py VORN_TEXT [--expect-durable] [--jobs N]
       [--only SCENARIO]... [--keep DIR] [--verbose]
(--keep copies each faulty state there; --verbose lists the operations.)
"""
import argparse
import concurrent.futures
import hashlib
import itertools
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
from collections import defaultdict

BLOCK = 4096
EXHAUSTIVE = 10  # pending units up to which every combination of them is built
SKIP = 77
TIMEOUT = 120  # seconds for one command
PY = "/usr/bin/python3"
TRACED = ("open,openat,openat2,creat,close,write,pwrite64,writev,pwritev,pwritev2,lseek,ftruncate,truncate,"
          "fallocate,fsync,fdatasync,sync,syncfs,sync_file_range,rename,renameat,renameat2,unlink,unlinkat,"
          "link,linkat,symlink,symlinkat,mkdir,mkdirat,rmdir,mmap,copy_file_range,sendfile,splice")


class HarnessError(Exception):
    """The harness cannot model what it saw, or failed a check of itself."""


# --- Reading strace's output -------------------------------------------------
# strace -y -xx prints every string and every descriptor's path as \xHH
# escapes, so no argument holds a comma, a quote or a bracket of its own.

LINE = re.compile(r"^(\d+) (\w+)\((.*)\) += (.*)$")
STRING = re.compile(r'^"((?:\\x[0-9a-f]{2})*)"(\.\.\.)?$')
DESCRIPTOR = re.compile(r"^(-?\d+|AT_FDCWD)(?:<((?:\\x[0-9a-f]{2})*)>)?(\(deleted\))?$")


def unhex(s):
    return bytes.fromhex(s.replace("\\x", ""))


def split_args(text):
    args, depth, start = [], 0, 0
    for i, c in enumerate(text):
        if c in "[{(":
            depth += 1
        elif c in "]})":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
    if text.strip():
        args.append(text[start:].strip())
    return args


def string_arg(token):
    m = STRING.match(token)
    if not m:
        raise HarnessError("not a string: " + token[:80])
    if m.group(2):
        raise HarnessError("a string cut short by strace (raise -s)")
    return unhex(m.group(1))


def descriptor(token):
    """(number or 'AT_FDCWD', path or None, deleted)."""
    m = DESCRIPTOR.match(token)
    if not m:
        return None, None, False
    path = os.fsdecode(unhex(m.group(2))) if m.group(2) is not None else None
    return m.group(1), path, bool(m.group(3))


def calls(trace_path):
    """The completed system calls of a trace: (name, args, result), in order."""
    pending = {}
    with open(trace_path, encoding="ascii", errors="replace") as f:
        for raw in f:
            m = re.match(r"^(\d+) +(.*)$", raw.rstrip("\n"))  # strace pads the process id
            if not m:
                continue
            pid, rest = m.groups()
            if rest.endswith(" <unfinished ...>"):
                pending[pid] = rest[: -len(" <unfinished ...>")]
                continue
            m = re.match(r"^<\.\.\. \w+ resumed>(.*)$", rest)
            if m:
                rest = pending.pop(pid, "") + m.group(1)
            m = LINE.match(pid + " " + rest)
            if m:
                yield m.group(2), split_args(m.group(3)), m.group(4)


# --- The file system model ---------------------------------------------------

class Op:
    """One operation on the scenario's files. kind: write, truncate (data of
    inode `ino`, named `file` then), link, unlink, rename (names in
    directory `dir`), sync (of a file or directory `target`; None:
    everything)."""

    def __init__(self, kind, desc, command, **fields):
        self.kind, self.desc, self.command = kind, desc, command
        self.ino = self.dir = self.target = self.path = self.old = self.file = None
        self.offset = self.size = 0
        self.data = b""
        self.__dict__.update(fields)

    @property
    def is_data(self):
        return self.kind in ("write", "truncate")

    @property
    def is_sync(self):
        return self.kind == "sync"


class Files:
    """The scenario's directory as the processes see it: names -> inodes,
    inodes -> contents. Paths are relative to the root; its directories are
    fixed (made before the commands)."""

    def __init__(self, root):
        self.root = root
        self.dirs = set()
        self.names = {}
        self.contents = {}
        self.owned = set()  # inodes changed since the snapshot
        for d, subdirs, files in os.walk(root):
            rel = os.path.relpath(d, root)
            self.dirs.add("" if rel == "." else rel)
            for name in files:
                path = os.path.join(d, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    raise HarnessError(path + ": only regular files and directories are modelled")
                with open(path, "rb") as f:
                    self.names[os.path.relpath(path, root)] = self.new_inode(f.read())

    def new_inode(self, content=b""):
        ino = len(self.contents)
        self.contents[ino] = content
        return ino

    def rel(self, path):
        """The path relative to the root; None when outside it."""
        path = os.path.normpath(path)
        if path == self.root:
            return ""
        if path.startswith(self.root + os.sep):
            return path[len(self.root) + 1:]
        return None

    def snapshot(self):
        return dict(self.names), {ino: bytes(c) for ino, c in self.contents.items()}


def apply(op, names, contents, owned, data=None):
    """Applies one operation to a state (names, contents); `owned`: the
    inodes whose contents are this state's own, the others copied first."""
    if op.is_data and op.ino not in owned:
        contents[op.ino] = bytearray(contents.get(op.ino, b""))
        owned.add(op.ino)
    if op.kind == "write":
        buf = contents[op.ino]
        data = op.data if data is None else data
        if len(buf) < op.offset:
            buf.extend(bytes(op.offset - len(buf)))
        buf[op.offset:op.offset + len(data)] = data
    elif op.kind == "truncate":
        buf = contents[op.ino]
        if op.size < len(buf):
            del buf[op.size:]
        else:
            buf.extend(bytes(op.size - len(buf)))
    elif op.kind == "link":
        names[op.path] = op.ino
    elif op.kind == "unlink":
        names.pop(op.path, None)
    elif op.kind == "rename":
        if names.get(op.old) == op.ino:
            del names[op.old]
        names[op.path] = op.ino


def record(files, trace_path, command):
    """The operations on the root's files that one traced command made,
    applied to `files` as they come (so that paths resolve as they did)."""
    ops = []
    # descriptor -> [inode, position, append]: one process, whose threads
    # share them. Positions follow write() and lseek() only (reads are not
    # traced, to keep the inputs out of the trace): the index writes with
    # pwrite, the report with write alone; the replay check catches the rest.
    fds = {}

    def emit(op):
        ops.append(op)
        apply(op, files.names, files.contents, files.owned)

    def where(dir_token, path_bytes):
        path = os.fsdecode(path_bytes)
        if not os.path.isabs(path):
            _, base, _ = descriptor(dir_token)
            if base is None:
                raise HarnessError("a relative path without a known directory: " + path)
            path = os.path.join(base, path)
        return files.rel(path)

    def ours(token):
        """The open descriptor's entry when it is one of the root's files."""
        number, path, _ = descriptor(token)
        if number in fds:
            return fds[number]
        if path is not None and files.rel(path) is not None:
            raise HarnessError("a descriptor of %s that the trace did not see opened" % path)
        return None

    def name_op(kind, path, ino, old=None):
        if os.path.dirname(path) not in files.dirs:
            raise HarnessError(path + ": only names in the root's first directories are modelled")
        if old is not None and os.path.dirname(old) != os.path.dirname(path):
            raise HarnessError("a rename between directories: %s -> %s" % (old, path))
        desc = {"link": "name %s made" % path, "unlink": "name %s removed" % path,
                "rename": "rename %s -> %s" % (old, path)}[kind]
        emit(Op(kind, desc, command, path=path, ino=ino, old=old, dir=os.path.dirname(path)))

    for name, args, result in calls(trace_path):
        if result.startswith("-") or result.startswith("?"):
            continue  # failed, or killed at its entry: did nothing
        if name in ("open", "openat", "creat", "openat2"):
            number, opened, deleted = descriptor(result)
            flags = "O_CREAT|O_TRUNC|O_WRONLY" if name == "creat" else (args[1] if name == "open" else args[2])
            path_arg = args[0] if name in ("open", "creat") else args[1]
            dir_arg = "AT_FDCWD" if name in ("open", "creat") else args[0]
            rel = where(dir_arg, string_arg(path_arg))
            if rel is None:
                continue
            if "O_TMPFILE" in flags:
                fds[number] = [files.new_inode(), 0, False]
                continue
            rel = files.rel(opened) if opened and not deleted else rel
            if rel in files.dirs:
                fds[number] = [("dir", rel), 0, False]
                continue
            if rel not in files.names:
                if "O_CREAT" not in flags:
                    raise HarnessError(rel + ": opened, yet not in the model")
                name_op("link", rel, files.new_inode())
            ino = files.names[rel]
            if "O_TRUNC" in flags and files.contents[ino]:
                emit(Op("truncate", "truncate %s to 0" % rel, command, ino=ino, size=0, file=rel))
            fds[number] = [ino, 0, "O_APPEND" in flags]
        elif name == "close":
            number, _, _ = descriptor(args[0])
            fds.pop(number, None)
        elif name in ("write", "pwrite64"):
            entry = ours(args[0])
            if entry is None:
                continue
            data = string_arg(args[1])[: int(result)]
            if name == "pwrite64":
                offset = int(args[3])
            else:
                offset = len(files.contents[entry[0]]) if entry[2] else entry[1]
                entry[1] = offset + len(data)
            file = label(files, entry[0])
            emit(Op("write", "write %d bytes at %d of %s" % (len(data), offset, file), command,
                    ino=entry[0], offset=offset, data=data, file=file))
        elif name == "lseek":
            entry = ours(args[0])
            if entry is not None:
                entry[1] = int(result)
        elif name in ("ftruncate", "truncate"):
            if name == "ftruncate":
                entry = ours(args[0])
                ino = entry[0] if entry else None
            else:
                rel = where("AT_FDCWD", string_arg(args[0]))
                ino = files.names.get(rel) if rel is not None else None
            if ino is not None:
                size, file = int(args[1]), label(files, ino)
                emit(Op("truncate", "truncate %s to %d" % (file, size), command, ino=ino, size=size, file=file))
        elif name in ("fsync", "fdatasync", "syncfs", "sync"):
            if name == "sync":
                emit(Op("sync", "sync", command, target=None))
                continue
            entry = ours(args[0])
            if entry is None:
                continue
            target = None if name == "syncfs" else entry[0]
            emit(Op("sync", "%s %s" % (name, label(files, target)), command, target=target))
        elif name in ("rename", "renameat", "renameat2"):
            if name == "rename":
                old, new = where("AT_FDCWD", string_arg(args[0])), where("AT_FDCWD", string_arg(args[1]))
            else:
                old, new = where(args[0], string_arg(args[1])), where(args[2], string_arg(args[3]))
                if name == "renameat2" and "RENAME_EXCHANGE" in args[4]:
                    raise HarnessError("RENAME_EXCHANGE is not modelled")
            if old is None and new is None:
                continue
            if old is None or new is None:
                raise HarnessError("a rename into or out of the root is not modelled")
            name_op("rename", new, files.names[old], old=old)
        elif name in ("unlink", "unlinkat"):
            rel = where("AT_FDCWD", string_arg(args[0])) if name == "unlink" else where(args[0], string_arg(args[1]))
            if rel is None:
                continue
            if name == "unlinkat" and "AT_REMOVEDIR" in args[2]:
                raise HarnessError("removing a directory is not modelled")
            name_op("unlink", rel, files.names[rel])
        elif name in ("link", "linkat"):
            if name == "link":
                source, new = string_arg(args[0]), where("AT_FDCWD", string_arg(args[1]))
            else:
                source, new = string_arg(args[1]), where(args[2], string_arg(args[3]))
            if new is None:
                continue
            m = re.match(rb"^/proc/self/fd/(\d+)$", source)
            if m:
                ino = fds[m.group(1).decode()][0]
            else:
                ino = files.names[where("AT_FDCWD" if name == "link" else args[0], source)]
            name_op("link", new, ino)
        elif name == "mmap":
            if "MAP_SHARED" in args[3] and "PROT_WRITE" in args[2] and ours(args[4]) is not None:
                raise HarnessError("a shared writable mapping of a file is not modelled")
        elif name == "sync_file_range":
            continue  # makes nothing durable
        else:  # writev, fallocate, copy_file_range, mkdir, symlink, ...: the index uses none of them
            for a in args:
                number, path, _ = descriptor(a)
                if STRING.match(a):
                    path = os.fsdecode(string_arg(a))
                if number in fds or (path is not None and os.path.isabs(path) and files.rel(path) is not None):
                    raise HarnessError("%s on the root's files is not modelled" % name)
    return ops


def label(files, ino):
    if ino is None:
        return "(everything)"
    if isinstance(ino, tuple):
        return (ino[1] or ".") + "/"
    for path, i in files.names.items():
        if i == ino:
            return path
    return "(a file without a name)"


# --- Crash states ------------------------------------------------------------

def covered(op, barrier):
    """Whether the completed sync `barrier` makes the earlier `op` durable."""
    if barrier.target is None:
        return True
    if op.is_data:
        return barrier.target == op.ino
    return isinstance(barrier.target, tuple) and barrier.target[1] == op.dir


def durable_from(ops):
    """For each operation, the position after which it is durable."""
    at = [len(ops) + 1] * len(ops)
    for b, barrier in enumerate(ops):
        if barrier.is_sync:
            for i in range(b):
                if at[i] > b and not ops[i].is_sync and covered(ops[i], barrier):
                    at[i] = b + 1
    return at


def cuts(ops):
    """The moments at which power is cut: after each operation, a run of
    writes to one file counted once (at its end and in its middle)."""
    def same_file(a, b):
        return a.is_data and b.is_data and a.ino == b.ino

    points, start = [0], 0  # start: where the run of writes that ends at c began
    for c in range(1, len(ops) + 1):
        if c == 1 or not same_file(ops[c - 2], ops[c - 1]):
            start = c
        if c < len(ops) and same_file(ops[c - 1], ops[c]):
            continue
        if c - start >= 2:
            points.append((start + c) // 2)
        points.append(c)
    return points


class Choice:
    """A crash state: at cut `cut`, the durable operations plus `landed`
    (positions) of the others; `torn`: (unit's positions, tear byte, zeros)."""

    def __init__(self, cut, landed, lost, torn=None, how=""):
        self.cut, self.landed, self.lost, self.torn, self.how = cut, landed, lost, torn, how


def units(ops, pending):
    """Pending positions grouped: each file's data is one unit, each name
    operation another."""
    data, out = {}, []
    for i in pending:
        if ops[i].is_data:
            if ops[i].ino not in data:
                data[ops[i].ino] = []
                out.append(data[ops[i].ino])
            data[ops[i].ino].append(i)
        else:
            out.append([i])
    return out


def tear(ops, unit):
    """The byte of the unit's writes, counted in order, where a tear at the
    block boundary nearest their middle falls; None when they are too small."""
    sizes = [len(ops[i].data) for i in unit]
    total = sum(sizes)
    if total < 2 * BLOCK:
        return None
    middle, seen = total // 2, 0
    for i, n in zip(unit, sizes):
        if seen + n > middle:
            op = ops[i]
            cut = (op.offset + middle - seen) // BLOCK * BLOCK
            return seen + max(0, cut - op.offset)
        seen += n
    return None


def choices(ops):
    """The crash states at each cut: every combination of the pending units
    (or, past EXHAUSTIVE of them, all, none, each lost or landed alone and
    each pair lost), then each file's unsynced writes torn in their middle or
    only their last write landed, the other units landed."""
    at = durable_from(ops)
    for cut in cuts(ops):
        pending = [i for i in range(cut) if not ops[i].is_sync and at[i] > cut]
        groups = units(ops, pending)
        n = len(groups)
        if n <= EXHAUSTIVE:
            combinations = itertools.product((True, False), repeat=n)
        else:
            combinations = [[True] * n] + [[k != j for k in range(n)] for j in range(n)] + \
                [[k == j for k in range(n)] for j in range(n)] + \
                [[k not in pair for k in range(n)] for pair in itertools.combinations(range(n), 2)] + [[False] * n]
        for landed in combinations:
            yield Choice(cut, {i for g, keep in zip(groups, landed) if keep for i in g},
                         [g for g, keep in zip(groups, landed) if not keep])
        everything = set(pending)
        for u in groups:
            if not ops[u[0]].is_data:
                continue
            rest = everything - set(u)
            t = tear(ops, u)
            if t is not None:
                for zeros in (False, True):
                    yield Choice(cut, rest, [], torn=(u, t, zeros),
                                 how="the unsynced writes to %s torn at byte %d of them (%s)" % (
                                     ops_file(ops, u), t, "zeros from there" if zeros else "the rest lost"))
            writes = [i for i in u if ops[i].kind == "write"]
            if len(writes) >= 2:
                yield Choice(cut, rest | {writes[-1]}, [], how="of the unsynced writes to %s only the last (op #%d) "
                             "landed" % (ops_file(ops, u), writes[-1] + 1))


def ops_file(ops, unit):
    return ops[unit[0]].file


def describe(ops, unit):
    if ops[unit[0]].is_data:
        return "%d unsynced write(s) to %s (op #%d-#%d)" % (len(unit), ops_file(ops, unit), unit[0] + 1, unit[-1] + 1)
    return "%s (op #%d)" % (ops[unit[0]].desc, unit[0] + 1)


def build(ops, at, initial, choice):
    """The files of a crash state: {path: content}."""
    names, contents, owned = dict(initial[0]), dict(initial[1]), set()
    torn_unit, tear_at, zeros = choice.torn if choice.torn else ([], 0, False)
    torn, seen = set(torn_unit), 0
    for i in range(choice.cut):
        op = ops[i]
        if op.is_sync or not (at[i] <= choice.cut or i in choice.landed or i in torn):
            continue
        if i in torn and op.kind == "write":
            keep = max(0, min(len(op.data), tear_at - seen))
            seen += len(op.data)
            if zeros:
                apply(op, names, contents, owned, op.data[:keep] + bytes(len(op.data) - keep))
            elif keep:
                apply(op, names, contents, owned, op.data[:keep])
            continue
        if i in torn and seen >= tear_at and not zeros:
            continue  # a truncation after the tear is lost with it
        apply(op, names, contents, owned)
    return {path: bytes(contents.get(ino, b"")) for path, ino in names.items()}


def state_key(files):
    h = hashlib.sha256()
    for path in sorted(files):
        h.update(path.encode() + b"\0" + hashlib.sha256(files[path]).digest())
    return h.hexdigest()


def distinct_states(ops, initial):
    """For each distinct crash state, the choices that give it; and how many
    states were built."""
    at = durable_from(ops)
    seen = {}
    considered = 0
    for choice in choices(ops):
        considered += 1
        seen.setdefault(state_key(build(ops, at, initial, choice)), []).append(choice)
    return list(seen.values()), considered


def simplicity(choice):
    """Orders the choices that give a state: the fewest losses, the earliest cut first."""
    return len(choice.lost) + (choice.torn is not None), choice.cut


def explain(ops, choice):
    last = ops[choice.cut - 1] if choice.cut else None
    where = "power cut after op #%d (%s)" % (choice.cut, last.desc) if last else "power cut before the first op"
    if last and len({o.command for o in ops}) > 1:
        where += " of command %d" % (last.command + 1)
    if choice.how:
        return where + "; " + choice.how
    if not choice.lost:
        return where + "; nothing lost (as a killed process leaves it)"
    return where + "; lost: " + ", ".join(describe(ops, u) for u in choice.lost)


def materialize(root, dirs, files):
    for d in sorted(dirs):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for path, content in files.items():
        with open(os.path.join(root, path), "wb") as f:
            f.write(content)


# --- Tracing -----------------------------------------------------------------

def strace_usable():
    if shutil.which("strace") is None:
        return "strace is not installed (scripts/test.sh installs it as root: apt-get install strace)"
    r = run(["strace", "-f", "-qq", "-o", os.devnull, "true"])
    if r.returncode != 0:
        return "strace cannot trace here (ptrace not permitted?): " + r.stderr.decode(errors="replace").strip()
    return None


def run(args, env=None):
    """A command's outcome; one that hangs counts as failed (exit -1)."""
    try:
        return subprocess.run(args, capture_output=True, env=env, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return subprocess.CompletedProcess(args, -1, b"", b"still running after %d s: killed" % TIMEOUT)


def traced(args, trace_path, inject=None, env=None):
    cmd = ["strace", "-f", "-qq", "-y", "-xx", "-s", str(1 << 24), "-e", "signal=none", "-o", trace_path,
           "-e", "trace=" + TRACED]
    if inject:
        cmd += ["-e", "inject=" + inject]
    return run(cmd + args, env=env)


# --- The harness's check of itself ----------------------------------------------

TOY_WRITER = r"""
import os, sys
how, root = sys.argv[1], sys.argv[2]
fd = os.open(os.path.join(root, "f.tmp"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
os.write(fd, b"new " * 2048)
os.write(fd, b"NEW " * 2048)
if how != "nothing":
    os.fsync(fd)
os.rename(os.path.join(root, "f.tmp"), os.path.join(root, "f"))
if how == "file":  # synced again after the rename, which that does not make durable
    os.fsync(fd)
os.close(fd)
if how == "careful":
    d = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    os.fsync(d)
    os.close(d)
"""


def self_test(tmp):
    """Three writers that replace a file through a rename: the model must
    give each the states it risks, and no other."""
    old, half = b"old\n", b"new " * 2048
    new = half + b"NEW " * 2048
    # What it syncs, and the contents of f in all states and in those of the
    # last cut (None: not checked).
    expected = [
        # the file's data lost, torn either way, or only its last write landed
        ("nothing", {old, new, b"", half, half + bytes(len(half)), bytes(len(half)) + new[len(half):]}, None),
        ("file", {old, new}, {old, new}),  # the rename may be lost, even at the end
        ("careful", {old, new}, {new}),
    ]
    for how, anywhere, at_end in expected:
        root = os.path.join(tmp, "toy-" + how)
        os.makedirs(root)
        with open(os.path.join(root, "f"), "wb") as f:
            f.write(old)
        files = Files(root)
        initial = files.snapshot()
        trace = os.path.join(tmp, "toy.trace")
        r = traced([PY, "-c", TOY_WRITER, how, root], trace)
        if r.returncode != 0:
            raise HarnessError("the toy writer failed: " + r.stderr.decode(errors="replace"))
        ops = record(files, trace, 0)
        check_replay(ops, initial, files, root)
        at = durable_from(ops)
        seen, last = set(), set()
        for group in distinct_states(ops, initial)[0]:
            content = build(ops, at, initial, group[0]).get("f")
            seen.add(content)
            if any(c.cut == len(ops) for c in group):
                last.add(content)
        if seen != anywhere or (at_end is not None and last != at_end):
            raise HarnessError("the model misjudges the writer that syncs %s: f holds %s; at the end %s" % (
                {"nothing": "nothing", "file": "the file only", "careful": "the file and its directory"}[how],
                sorted(preview(c) for c in seen), sorted(preview(c) for c in last)))
    print("harness: a writer that syncs nothing, one that syncs the file only and one that syncs both are each "
          "given the crash states they risk")


def preview(content):
    if content is None:
        return "(no file)"
    return "%d bytes: %r..." % (len(content), content[:12])


def check_replay(ops, initial, files, root):
    """Replaying every operation rebuilds the real directory byte for byte."""
    rebuilt = build(ops, durable_from(ops), initial, Choice(len(ops), set(range(len(ops))), []))
    real = {}
    for d, _, names in os.walk(root):
        for name in names:
            with open(os.path.join(d, name), "rb") as f:
                real[os.path.relpath(os.path.join(d, name), root)] = f.read()
    if rebuilt != real:
        diff = sorted(p for p in set(real) | set(rebuilt) if real.get(p) != rebuilt.get(p))
        raise HarnessError("replaying the trace does not rebuild %s: %s differ" % (root, ", ".join(diff)))


# --- The index's scenarios -----------------------------------------------------

class Records:
    """Stored fingerprints (the --fingerprints format): originals, near and
    exact copies of earlier ones."""

    def __init__(self, seed):
        self.rng = random.Random(str(seed))
        self.originals = []

    def make(self, prefix, n, near=0.0, exact=0.0):
        out = []
        for i in range(n):
            roll = self.rng.random()
            if self.originals and roll < near + exact:
                lanes = list(self.rng.choice(self.originals))
                if roll < near:
                    for _ in range(self.rng.randrange(1, 30)):
                        lanes[self.rng.randrange(128)] = self.rng.getrandbits(64)
            else:
                lanes = [self.rng.getrandbits(64) for _ in range(128)]
                self.originals.append(lanes)
            out.append(("%s%d" % (prefix, i), lanes))
        return out


def write_fingerprints(path, records):
    with open(path, "wb") as f:
        f.write(b"VORNSIG1")
        for id, lanes in records:
            id = id.encode()
            f.write(struct.pack("<I", len(id)) + id + struct.pack("<BIIQ", 0, 100, 98, 600))
            f.write(struct.pack("<128Q", *lanes))


class Scenario:
    """An index built in `root`/ix, the commands traced over it, the documents
    queried to tell before from after, and whether the last command's exit
    tells the user that the change is made."""

    def __init__(self, name, title, tool, work):
        self.name, self.title, self.tool = name, title, tool
        self.work = os.path.join(work, name)
        self.root = os.path.join(self.work, "root")
        self.ix = os.path.join(self.root, "ix")
        os.makedirs(self.root)
        self.commands = []  # (args, inject, expected exit statuses)
        self.claims = True
        self.report = None  # the --output report, relative to the root
        self.records = Records(name)

    def fingerprints(self, name, records):
        path = os.path.join(self.work, name + ".vfp")
        write_fingerprints(path, records)
        return path

    def vorn(self, *args):
        r = run([self.tool, "index"] + list(args))
        if r.returncode != 0:
            raise HarnessError("%s: vorn-text index %s: exit %d: %s" % (
                self.name, " ".join(args), r.returncode, r.stderr.decode(errors="replace")))
        return r

    def base(self, *batches):
        self.vorn("create", self.ix)
        for k, batch in enumerate(batches):
            self.vorn("add", self.ix, "--fingerprints", self.fingerprints("base%d" % k, batch))


def scenarios(tool, work):
    out = []

    s = Scenario("add", "index add of a batch into an index of two segments, with --output", tool, work)
    a, b = s.records.make("a-", 30), s.records.make("b-", 30, near=0.2)
    s.base(a, b)
    batch = s.records.make("new-", 40, near=0.4, exact=0.1)
    os.makedirs(os.path.join(s.root, "out"))
    s.report = "out/report"
    s.commands.append((["add", s.ix, "--fingerprints", s.fingerprints("batch", batch),
                        "--output", os.path.join(s.root, s.report)], None, (0,)))
    s.probe = s.fingerprints("probe", batch)
    out.append(s)

    s = Scenario("merge", "index add whose new segment makes four of a tier: all merge into one", tool, work)
    s.base(s.records.make("a-", 30), s.records.make("b-", 30, near=0.2), s.records.make("c-", 30, near=0.2))
    batch = s.records.make("new-", 40, near=0.4)
    s.commands.append((["add", s.ix, "--fingerprints", s.fingerprints("batch", batch)], None, (0,)))
    s.probe = s.fingerprints("probe", batch)
    out.append(s)

    s = Scenario("remove", "index remove from two segments, one with a deletes file already, and of the first of "
                 "two identical documents (its copy moves to a new segment)", tool, work)
    a = s.records.make("a-", 30)
    b = s.records.make("b-", 30, near=0.2)
    b[0] = ("b-copy-of-a-0", list(a[0][1]))  # an exact copy: removing a-0 moves it
    s.base(a, b)
    s.vorn("remove", s.ix, "a-5")
    gone = ["a-0", "a-1", "a-2", "b-3", "b-4"]
    s.commands.append((["remove", s.ix] + gone, None, (0,)))
    s.probe = s.fingerprints("probe", [r for r in a + b if r[0] in gone] + b[:2])
    out.append(s)

    s = Scenario("replace", "index add --replace of new versions of stored documents in two segments (one the first "
                 "of two identical documents, whose copy takes its place in the bands), and new ones", tool, work)
    a = s.records.make("a-", 30)
    b = s.records.make("b-", 30, near=0.2)
    b[0] = ("b-copy-of-a-0", list(a[0][1]))
    s.base(a, b)
    versions = []
    for id, lanes in a[:8] + b[1:5]:
        lanes = list(lanes)
        for _ in range(s.records.rng.randrange(1, 20)):
            lanes[s.records.rng.randrange(128)] = s.records.rng.getrandbits(64)
        versions.append((id, lanes))
    batch = versions + s.records.make("new-", 10, near=0.3)
    s.commands.append((["add", s.ix, "--replace", "--fingerprints", s.fingerprints("batch", batch)], None, (0,)))
    s.probe = s.fingerprints("probe", a[:8] + b[:5] + batch)
    out.append(s)

    # The merge killed just before it syncs the directory after its rename:
    # the new manifest is in place for every process, not yet on disk. The
    # same add run again finds every id stored (exit 1); a query then
    # reports the batch's documents as stored (exit 0), which a power cut
    # must not take back either.
    fsyncs = None
    for name, title, inject, statuses in (
            ("killed-merge", "the merge killed at the directory's sync after its rename, then run again",
             "fsync:signal=KILL:when=%d", ((-9, 137), (1,))),
            ("killed-merge-query", "the merge killed at the directory's sync after its rename, then a query "
             "that reports its documents as stored", "fsync:signal=KILL:when=%d", ((-9, 137), (0,))),
            ("failed-sync", "the merge whose directory sync after its rename fails (EIO)",
             "fsync:error=EIO:when=%d", ((3,),))):
        s = Scenario(name, title, tool, work)
        s.records = Records("merge")
        s.base(s.records.make("a-", 30), s.records.make("b-", 30, near=0.2), s.records.make("c-", 30, near=0.2))
        batch = s.records.make("new-", 40, near=0.4)
        args = ["add", s.ix, "--fingerprints", s.fingerprints("batch", batch)]
        s.probe = s.fingerprints("probe", batch)
        if fsyncs is None:
            fsyncs = fsync_after_rename(s, args)
        s.commands.append((args, inject % fsyncs, statuses[0]))
        if len(statuses) > 1:
            again = args if name == "killed-merge" else ["query", s.ix, "--fingerprints", s.probe]
            s.commands.append((again, None, statuses[1]))
        # The retry's "id already in the index" and the query's stored matches tell of the batch.
        s.claims = name != "failed-sync"
        out.append(s)
    return out


def fsync_after_rename(s, args):
    """Which fsync of the add, counted from 1, is the first after the rename
    that switches the manifest (the directory's sync)."""
    probe = os.path.join(s.work, "count")
    shutil.copytree(s.root, probe)
    trace = os.path.join(s.work, "count.trace")
    traced([s.tool, "index"] + [probe + a[len(s.root):] if a.startswith(s.root) else a for a in args], trace)
    shutil.rmtree(probe)
    n = 0
    for name, call_args, result in calls(trace):
        if name == "fsync" and result == "0":
            n += 1
        elif name in ("rename", "renameat", "renameat2") and result == "0" and \
                string_arg(call_args[-1 if name == "rename" else 3]).endswith(b"/MANIFEST"):
            return n + 1
    raise HarnessError(s.name + ": the add never renamed its manifest into place")


# --- Running a scenario --------------------------------------------------------

def outcome(tool, ix, probe):
    return run([tool, "index", "stats", ix]), run([tool, "index", "query", ix, "--fingerprints", probe])


def named_files(ix):
    named = {"LOCK", "MANIFEST"}
    with open(os.path.join(ix, "MANIFEST")) as f:
        for line in f:
            fields = line.split()
            if fields[0] == "segment":
                named.add("seg-%08d" % int(fields[1]))
                if len(fields) > 8:
                    named.add("del-%08d" % int(fields[9]))
    return named


def run_scenario(s, extra, jobs, keep):
    files = Files(s.root)
    initial = files.snapshot()
    before = outcome(s.tool, s.ix, s.probe)
    if before[0].returncode != 0 or before[1].returncode != 0:
        raise HarnessError(s.name + ": the index does not answer before the commands")
    ops = []
    for k, (args, inject, statuses) in enumerate(s.commands):
        trace = os.path.join(s.work, "trace%d" % k)
        r = traced([s.tool, "index"] + args, trace, inject, env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        if r.returncode not in statuses:
            raise HarnessError("%s: vorn-text index %s under strace: exit %d, expected %s: %s" % (
                s.name, args[0], r.returncode, statuses, r.stderr.decode(errors="replace")))
        ops += record(files, trace, k)
        said = r.stderr.decode(errors="replace").strip().splitlines()
    check_replay(ops, initial, files, s.root)
    after = outcome(s.tool, s.ix, s.probe)
    # What the last command said of its outcome, against the index it left.
    messages = []
    if said and re.search(r"nothing (added|removed)$", said[-1]) and after[0].stdout != before[0].stdout:
        messages.append("the command ends with \"%s\" (exit %d), yet the index it leaves holds the change" % (
            said[-1].replace(s.root + "/", ""), r.returncode))
    expected_report = read_or_none(os.path.join(s.root, s.report)) if s.report else None
    sides = {"before": (before[0].stdout, before[1].stdout), "after": (after[0].stdout, after[1].stdout)}
    if sides["before"][1] == sides["after"][1] or sides["before"][0] == sides["after"][0]:
        raise HarnessError(s.name + ": the query or stats cannot tell before from after")
    docs = {side: json.loads(v[0])["documents"] for side, v in sides.items()}

    states, considered = distinct_states(ops, initial)
    at = durable_from(ops)

    def check(n, group):
        where = os.path.join(s.work, "state%d" % n)
        materialize(where, files.dirs, build(ops, at, initial, group[0]))
        final = [c for c in group if c.cut == len(ops)]
        ix = os.path.join(where, "ix")
        faults, side = [], None
        try:
            st, q = outcome(s.tool, ix, s.probe)
            if st.returncode != 0:
                faults.append(("opens", "index stats: exit %d: %s" % (st.returncode, first_line(st.stderr, where))))
            elif q.returncode != 0:
                faults.append(("opens", "index query: exit %d: %s" % (q.returncode, first_line(q.stderr, where))))
            else:
                side = next((k for k, v in sides.items() if v == (st.stdout, q.stdout)), None)
                if side is None:
                    faults.append(("answers", "neither before nor after: stats %s" % st.stdout.decode().strip()))
            if s.claims and final and side == "before":
                faults.append(("durable", "the command reported its outcome, yet the state is that of before"))
            report = read_or_none(os.path.join(where, s.report)) if s.report else None
            if report is not None and report != expected_report:
                faults.append(("report", "the report is not whole (%d of %d bytes)" % (
                    len(report), len(expected_report))))
            elif s.report and report is None and side == "after":
                faults.append(("report", "the batch is in the index, but its report is missing"))
            r = run([s.tool, "index", "add", ix, "--fingerprints", extra[0]])
            if r.returncode != 0:
                faults.append(("next add", "exit %d: %s" % (r.returncode, first_line(r.stderr, where))))
            elif side is not None:
                st = run([s.tool, "index", "stats", ix])
                held = json.loads(st.stdout)["documents"] if st.returncode == 0 else None
                left = sorted(set(os.listdir(ix)) - named_files(ix))
                if held != docs[side] + extra[1]:
                    faults.append(("next add", "holds %s documents, not %d" % (held, docs[side] + extra[1])))
                elif left:
                    faults.append(("next add", "files left that the manifest does not name: " + " ".join(left)))
        finally:
            if faults and keep:
                shutil.copytree(where, os.path.join(keep, "%s-state%d" % (s.name, n)))
            shutil.rmtree(where)
        return side, faults, min(final if final and side == "before" else group, key=simplicity)

    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        results = list(pool.map(lambda item: check(*item), enumerate(states)))
    return ops, considered, results, messages


def read_or_none(path):
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def first_line(stderr, where):
    text = stderr.decode(errors="replace").strip().splitlines()
    return (text[0] if text else "(no message)").replace(where + "/", "")


def summarize(s, ops, considered, results, messages):
    """Prints the scenario's counts and its faults, states grouped by their
    first fault; returns how many states have faults."""
    sides = defaultdict(int)
    by_fault = defaultdict(list)
    for side, faults, choice in results:
        sides[side or "not opening"] += 1
        if faults:
            (rule, problem), also = faults[0], sorted({r for r, _ in faults[1:]} - {faults[0][0]})
            by_fault[(rule, re.sub(r"\d+ bytes", "N bytes", problem), tuple(also))].append(choice)
    faulty = sum(1 for _, faults, _ in results if faults)
    print("%s: %s" % (s.name, s.title))
    print("  %d operations traced, %d crash states built, %d distinct checked: %d as before, %d as after, "
          "%d neither, %d not opening; %d with faults" % (
              len(ops), considered, len(results), sides["before"], sides["after"], sides["neither"],
              sides["not opening"], faulty))
    for message in messages:
        print("  FAULT [message] " + message)
    for (rule, problem, also), where in sorted(by_fault.items()):
        where.sort(key=simplicity)
        print("  FAULT [%s] %s (%d state%s%s), e.g. %s" % (
            rule, problem, len(where), "" if len(where) == 1 else "s",
            "; there also: " + ", ".join(also) if also else "", explain(ops, where[0])))
    return faulty + len(messages), sides  # states with faults, and wrong messages


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("tool")
    p.add_argument("--expect-durable", action="store_true", help="fail on any fault found")
    p.add_argument("--jobs", type=int, default=min(8, len(os.sched_getaffinity(0))))
    p.add_argument("--only", action="append", help="run only this scenario (repeatable)")
    p.add_argument("--keep", help="copy each faulty state into this directory")
    p.add_argument("--verbose", action="store_true", help="list each scenario's operations")
    a = p.parse_args()
    tool = os.path.realpath(a.tool)
    why = strace_usable()
    if why:
        print("skipped: " + why)
        return SKIP
    tmp = tempfile.mkdtemp(prefix="powerloss-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        self_test(tmp)
        extra_path = os.path.join(tmp, "extra.vfp")
        write_fingerprints(extra_path, Records(99).make("extra-", 5))
        total_states, total_faulty, failed = 0, 0, []
        chosen = [s for s in scenarios(tool, tmp) if not a.only or s.name in a.only]
        if not chosen:
            raise HarnessError("no scenario named " + ", ".join(a.only))
        for s in chosen:
            ops, considered, results, messages = run_scenario(s, (extra_path, 5), a.jobs, a.keep)
            faulty, sides = summarize(s, ops, considered, results, messages)
            if a.verbose:
                for i, op in enumerate(ops):
                    print("    #%d %s%s" % (i + 1, op.desc, " (command %d)" % (op.command + 1) if op.command else ""))
            total_states += len(results)
            total_faulty += faulty
            if faulty:
                failed.append(s.name)
            if not sides["before"] or not sides["after"]:
                raise HarnessError(s.name + ": the cuts never fell on both sides of the change")
        print("%d crash states checked over %d scenarios, %d faults%s" % (
            total_states, len(chosen), total_faulty, " (in %s)" % ", ".join(failed) if failed else ""))
        if total_faulty and a.expect_durable:
            print("FAIL: the index does not survive every power cut the model allows")
            return 1
        if total_faulty:
            print("known faults, not yet fixed: pass --expect-durable to fail on them")
        return 0
    except HarnessError as e:
        print("FAIL (the harness): %s" % e)
        return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
