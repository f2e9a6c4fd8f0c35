"""The Arrow C data and C stream interfaces from Python through ctypes, for
the tests and the benchmark (pyarrow cannot be installed here): a producer
that exports columns of every layout vorntext reads, counting each release
and spoiling the buffers it frees, and a consumer that reads an exported
stream back into Python values.

    column = StreamExport("vu", ["a", None, "b" * 20], chunks=2)
    vorntext.signatures(column)
    column.check_released()       # every structure released exactly once
"""

import ctypes
import itertools
import struct

# --- The structures, as the interface lays them out ---


class ArrowSchema(ctypes.Structure):
    pass


class ArrowArray(ctypes.Structure):
    pass


class ArrowArrayStream(ctypes.Structure):
    pass


SCHEMA_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))
ARRAY_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))
GET_SCHEMA = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.POINTER(ArrowSchema))
GET_NEXT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.POINTER(ArrowArray))
GET_LAST_ERROR = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.POINTER(ArrowArrayStream))
STREAM_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArrayStream))

ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowSchema))), ("dictionary", ctypes.POINTER(ArrowSchema)),
    ("release", SCHEMA_RELEASE), ("private_data", ctypes.c_void_p)]
ArrowArray._fields_ = [
    ("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)), ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
    ("dictionary", ctypes.POINTER(ArrowArray)), ("release", ARRAY_RELEASE), ("private_data", ctypes.c_void_p)]
ArrowArrayStream._fields_ = [
    ("get_schema", GET_SCHEMA), ("get_next", GET_NEXT), ("get_last_error", GET_LAST_ERROR),
    ("release", STREAM_RELEASE), ("private_data", ctypes.c_void_p)]

_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
# In a capsule's destructor the capsule is a bare address: a py_object of it
# would revive it.
_dying_capsule_pointer = ctypes.pythonapi["PyCapsule_GetPointer"]
_dying_capsule_pointer.restype = ctypes.c_void_p
_dying_capsule_pointer.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
_dying_capsule_name = ctypes.pythonapi["PyCapsule_GetName"]
_dying_capsule_name.restype = ctypes.c_char_p
_dying_capsule_name.argtypes = [ctypes.c_void_p]
CAPSULE_DESTRUCTOR = ctypes.CFUNCTYPE(None, ctypes.c_void_p)

STRING_FORMATS = {"u": "i", "U": "q", "z": "i", "Z": "q"}  # their offsets' struct codes
VIEW_FORMATS = ("vu", "vz")
NUMBER_FORMATS = {"c": "b", "C": "B", "s": "h", "S": "H", "i": "i", "I": "I", "l": "q", "L": "Q", "f": "f",
                  "g": "d"}
EIO = 5


def _bitmap(bits):
    out = bytearray((len(bits) + 7) // 8)
    for i, b in enumerate(bits):
        if b:
            out[i // 8] |= 1 << (i % 8)
    return bytes(out)


def _bit(address, i):
    return ctypes.string_at(address + i // 8, 1)[0] >> (i % 8) & 1


# --- The producer ---


class _Producer:
    """What both kinds of export share: the structures of a column in its
    layout, kept alive here, and the count of each one's releases."""

    def __init__(self, fmt, parts, offset=0, table=False, dictionary=False, tamper=None, spoil=True):
        self.format, self.offset, self.table, self.dictionary = fmt, offset, table, dictionary
        self.tamper = tamper  # changes an array's list of buffers before it is exported
        self.spoil = spoil
        self.parts = [self._build(p) for p in parts]  # once, so that exporting costs what pyarrow's does
        self.releases = {}  # "array#3" -> how often it was released
        self._records = {}  # private_data -> (label, buffers to spoil)
        self._alive = []
        self._capsules = {}  # struct address -> struct, until the capsule goes
        self._ids = itertools.count(1)
        self._destructor = CAPSULE_DESTRUCTOR(self._destroy_capsule)
        self._schema_release = SCHEMA_RELEASE(self._release_schema)
        self._array_release = ARRAY_RELEASE(self._release_array)

    def check_released(self):
        """Every structure exported was released exactly once, every capsule gone."""
        assert self.releases and all(n == 1 for n in self.releases.values()), self.releases
        assert not self._capsules, "a capsule outlived the call"

    def _capsule(self, obj, name):
        address = ctypes.addressof(obj)
        self._capsules[address] = obj
        return _capsule_new(address, name, ctypes.cast(self._destructor, ctypes.c_void_p))

    def _destroy_capsule(self, capsule):
        address = _dying_capsule_pointer(capsule, _dying_capsule_name(capsule))
        obj = self._capsules.pop(address)
        if obj.release:  # not moved out: the capsule releases it
            obj.release(ctypes.pointer(obj))

    def _register(self, label, spoil=()):
        key = next(self._ids)
        self.releases[f"{label}#{key}"] = 0
        self._records[key] = (f"{label}#{key}", spoil)
        return key

    def _released(self, key):
        label, spoil = self._records[key]
        self.releases[label] += 1
        for buf in spoil:
            ctypes.memset(buf, 0xFF, ctypes.sizeof(buf))

    def _release_schema(self, p):
        s = p.contents
        for i in range(s.n_children):
            if s.children[i].contents.release:
                s.children[i].contents.release(s.children[i])
        if s.dictionary and s.dictionary.contents.release:
            s.dictionary.contents.release(s.dictionary)
        self._released(s.private_data)
        s.release = SCHEMA_RELEASE()

    def _release_array(self, p):
        a = p.contents
        for i in range(a.n_children):
            if a.children[i].contents.release:
                a.children[i].contents.release(a.children[i])
        self._released(a.private_data)
        a.release = ARRAY_RELEASE()

    def _new_schema(self, fmt, children=(), dictionary=None):
        pointers = (ctypes.POINTER(ArrowSchema) * max(1, len(children)))(*map(ctypes.pointer, children))
        s = ArrowSchema(format=fmt.encode(), name=b"text" if fmt != "+s" else b"", flags=2,
                        n_children=len(children), children=pointers, release=self._schema_release)
        if dictionary is not None:
            s.dictionary = ctypes.pointer(dictionary)
        s.private_data = self._register("schema")
        self._alive.append((s, pointers, children, dictionary))
        return s

    def _schema(self):
        if self.dictionary:  # int32 indices into strings
            leaf = self._new_schema("i", dictionary=self._new_schema(self.format))
        else:
            leaf = self._new_schema(self.format)
        return self._new_schema("+s", [leaf]) if self.table else leaf

    def _new_array(self, length, null_count, offset, buffers, children=()):
        pointers = (ctypes.c_void_p * len(buffers))(*[ctypes.addressof(b) if b is not None else None for b in buffers])
        child_pointers = (ctypes.POINTER(ArrowArray) * max(1, len(children)))(*map(ctypes.pointer, children))
        a = ArrowArray(length=length, null_count=null_count, offset=offset, n_buffers=len(buffers), buffers=pointers,
                       n_children=len(children), children=child_pointers, release=self._array_release)
        a.private_data = self._register("array", [b for b in buffers if b is not None] if self.spoil else ())
        self._alive.append((a, pointers, child_pointers, children))
        return a

    def _array(self, built):
        leaf, table = built
        array = self._new_array(**leaf)
        return array if table is None else self._new_array(**table, children=[array])

    def _build(self, values):
        """The buffers of an array of `values` and the fields of its
        structures: `offset` values of padding before the values and one
        after, null slots holding bytes that are not UTF-8; in a table, the
        nulls are the table's and its rows begin one value into its
        column's slice."""
        pad, n = self.offset, len(values)
        padded = [None] * pad + list(values) + [None]
        nulls = sum(v is None for v in values)
        own_nulls = nulls and not self.table
        bitmap = _bitmap([v is not None for v in padded]) if own_nulls or pad else None
        buffers = [bitmap] + self._value_buffers(padded)
        if self.tamper:
            buffers = self.tamper(buffers)
        if self.table:
            buffers[0] = None
        owned = [ctypes.create_string_buffer(b, len(b)) if b is not None else None for b in buffers]
        leaf = {"length": n, "null_count": nulls if own_nulls else (-1 if bitmap else 0), "offset": pad,
                "buffers": owned}
        if not self.table:
            return leaf, None
        start = 1 if pad else 0
        leaf.update(offset=pad - start, length=n + start, null_count=0)
        rows = _bitmap([False] * start + [v is not None for v in values]) if nulls else None
        return leaf, {"length": n, "null_count": nulls, "offset": start,
                      "buffers": [ctypes.create_string_buffer(rows, len(rows)) if rows else None]}

    def _value_buffers(self, padded):
        fmt = self.format
        if fmt in NUMBER_FORMATS:
            code = NUMBER_FORMATS[fmt]
            return [struct.pack(f"<{len(padded)}{code}", *[0 if v is None else v for v in padded])]
        raw = [b"\xff\xfe junk" if v is None else v if isinstance(v, bytes) else v.encode("utf-8", "surrogatepass")
               for v in padded]
        if fmt in STRING_FORMATS:
            offsets = list(itertools.accumulate((len(r) for r in raw), initial=0))
            return [struct.pack(f"<{len(offsets)}{STRING_FORMATS[fmt]}", *offsets), b"".join(raw)]
        # Views: up to 12 bytes inline, longer values in one of two data buffers by turns.
        views, data = [], [bytearray(), bytearray()]
        for i, r in enumerate(raw):
            if len(r) <= 12:
                views.append(struct.pack("<i12s", len(r), r))
            else:
                views.append(struct.pack("<i4sii", len(r), r[:4], i % 2, len(data[i % 2])))
                data[i % 2] += r
        return [b"".join(views), bytes(data[0]), bytes(data[1]), struct.pack("<2q", *map(len, data))]


class ArrayExport(_Producer):
    """A column as one array, through __arrow_c_array__."""

    def __init__(self, fmt, values, **layout):
        super().__init__(fmt, [values], **layout)

    @classmethod
    def over(cls, fmt, length, buffers):
        """`length` values without nulls in ready buffers (ctypes arrays, the
        validity bitmap None), as a producer holding its data in a few large
        buffers exports them; never spoiled, so exportable many times."""
        column = cls(fmt, [], spoil=False)
        column.parts = [({"length": length, "null_count": 0, "offset": 0, "buffers": list(buffers)}, None)]
        return column

    def __arrow_c_array__(self, requested_schema=None):
        return (self._capsule(self._schema(), b"arrow_schema"),
                self._capsule(self._array(self.parts[0]), b"arrow_array"))


class StreamExport(_Producer):
    """A column in `chunks` arrays of uneven lengths, with empty arrays among
    them, through __arrow_c_stream__; get_next fails with EIO when asked for
    array `fail_at`."""

    def __init__(self, fmt, values, chunks=3, fail_at=None, **layout):
        bounds = sorted({0, len(values)} | {len(values) * k * k // (chunks * chunks) for k in range(1, chunks)})
        parts = [[]] + [values[a:b] for a, b in zip(bounds, bounds[1:])] + [[]]
        super().__init__(fmt, parts, **layout)
        self.fail_at = fail_at

    def __arrow_c_stream__(self, requested_schema=None):
        parts = iter(self.parts)
        error = ctypes.create_string_buffer(b"the disk went away")
        taken = itertools.count()

        def get_schema(stream, out):
            ctypes.memmove(out, ctypes.addressof(self._schema()), ctypes.sizeof(ArrowSchema))
            return 0

        def get_next(stream, out):
            if next(taken) == self.fail_at:
                return EIO
            values = next(parts, None)
            if values is None:  # the end: a released array
                ctypes.memset(out, 0, ctypes.sizeof(ArrowArray))
            else:
                ctypes.memmove(out, ctypes.addressof(self._array(values)), ctypes.sizeof(ArrowArray))
            return 0

        def get_last_error(stream):
            return ctypes.addressof(error)

        def release(stream):
            self._released(stream.contents.private_data)
            stream.contents.release = STREAM_RELEASE()

        callbacks = (GET_SCHEMA(get_schema), GET_NEXT(get_next), GET_LAST_ERROR(get_last_error),
                     STREAM_RELEASE(release))
        s = ArrowArrayStream(*callbacks, private_data=self._register("stream"))
        self._alive.append((s, callbacks, error))
        return self._capsule(s, b"arrow_array_stream")


# --- The consumer ---


def _read_column(schema, array):
    fmt = schema.format.decode()
    n, off = array.length, array.offset
    buffers = [array.buffers[i] for i in range(array.n_buffers)]
    valid = [buffers[0] is None or _bit(buffers[0], off + i) for i in range(n)]
    if fmt == "b":
        values = [bool(_bit(buffers[1], off + i)) for i in range(n)]
    elif fmt in NUMBER_FORMATS:
        code = NUMBER_FORMATS[fmt]
        size = struct.calcsize(code)
        values = list(struct.unpack(f"<{n}{code}", ctypes.string_at(buffers[1] + off * size, n * size)))
    elif fmt in STRING_FORMATS:
        code = STRING_FORMATS[fmt]
        size = struct.calcsize(code)
        offsets = struct.unpack(f"<{n + 1}{code}", ctypes.string_at(buffers[1] + off * size, (n + 1) * size))
        values = [ctypes.string_at(buffers[2] + a, b - a) for a, b in zip(offsets, offsets[1:])]
        if fmt in ("u", "U"):
            values = [v.decode() for v in values]
    else:
        raise AssertionError(f"unexpected format {fmt}")
    return [v if ok else None for v, ok in zip(values, valid)]


def read_stream(capsule):
    """What a stream consumer sees in a capsule "arrow_array_stream": its
    columns' names and formats and their values, None for nulls. Moves the
    stream out of the capsule and releases everything it took, once."""
    source = ArrowArrayStream.from_address(_capsule_pointer(capsule, b"arrow_array_stream"))
    stream = ArrowArrayStream()
    ctypes.memmove(ctypes.addressof(stream), ctypes.addressof(source), ctypes.sizeof(ArrowArrayStream))
    source.release = STREAM_RELEASE()  # moved out: the capsule's destructor leaves it
    try:
        schema = ArrowSchema()
        assert stream.get_schema(ctypes.byref(stream), ctypes.byref(schema)) == 0
        assert schema.format == b"+s"
        fields = [schema.children[i].contents for i in range(schema.n_children)]
        names = [f.name.decode() for f in fields]
        formats = [f.format.decode() for f in fields]
        columns = {name: [] for name in names}
        batches = 0
        while True:
            array = ArrowArray()
            assert stream.get_next(ctypes.byref(stream), ctypes.byref(array)) == 0
            if not array.release:
                break
            batches += 1
            assert array.n_children == len(fields) and array.null_count == 0
            for f, name, i in zip(fields, names, range(len(fields))):
                child = array.children[i].contents
                assert child.length == array.length
                columns[name] += _read_column(f, child)
            array.release(ctypes.byref(array))
            assert not array.release
        schema.release(ctypes.byref(schema))
        assert not schema.release
    finally:
        stream.release(ctypes.byref(stream))
    assert not stream.release
    return {"formats": dict(zip(names, formats)), "columns": columns, "batches": batches}
