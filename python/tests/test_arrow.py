"""Arrow columns in and out: signatures() over every text layout of the C
data interface against the same texts in a list, the numeric columns, the
producers' errors, and the exported tables read back by a consumer; every
structure released exactly once (producers and consumer in arrow_c.py)."""

import errno
import gc
import pathlib
import pickle
import random
import re

import numpy
import pytest

import vorntext
from arrow_c import ArrayExport, StreamExport, read_stream
from test_fingerprint import MULTILINGUAL
from vorntext import _vorntext

BINARY = ("z", "Z", "vz")
FORMATS = ("u", "U", "vu") + BINARY


def texts_with_nulls(n=60, seed=3):
    """Texts of every length about the 12 bytes a view holds inline, nulls
    first, last and between."""
    rng = random.Random(seed)
    base = MULTILINGUAL + ["a" * 12, "b" * 13, "twelve bytes", "0123456789abc", "x"]
    texts = [rng.choice(base) for _ in range(n)]
    for i in (0, 5, 6, 31, n - 1):
        texts[i] = None
    return texts


def as_format(texts, fmt):
    return [t.encode() if fmt in BINARY and t is not None else t for t in texts]


LAYOUTS = [
    pytest.param(export, fmt, layout, id=f"{export.__name__}-{fmt}-{name}")
    for fmt in FORMATS
    for export in (ArrayExport, StreamExport)
    for name, layout in (("plain", {}), ("slice", {"offset": 3}), ("table-slice", {"table": True, "offset": 2}),
                         ("table", {"table": True}))
]


@pytest.mark.parametrize("export, fmt, layout", LAYOUTS)
def test_every_layout_reads_as_the_list_of_its_texts(export, fmt, layout):
    texts = as_format(texts_with_nulls(), fmt)
    column = export(fmt, texts, **layout)
    assert _vorntext._arrow_texts(column) == texts
    column.check_released()

    column = export(fmt, texts, **layout)
    got = vorntext.signatures(column)
    column.check_released()
    want = vorntext.signatures(["" if t is None else t for t in texts])
    for a, b in zip(got, want):
        numpy.testing.assert_array_equal(a, b)
    assert got.skipped.tolist() == [i for i, t in enumerate(texts) if t is None]
    assert want.skipped.size == 0


@pytest.mark.parametrize("fmt", ["u", "vz"])
def test_many_chunks_on_many_threads_release_each_array_after_its_texts(fmt):
    # Past one batch of the threaded path; releasing an array spoils its
    # buffers, so reading any text after its release would change the rows.
    rng = random.Random(11)
    words = " ".join(MULTILINGUAL).split()
    texts = [" ".join(rng.choice(words) for _ in range(rng.randrange(0, 40))) for _ in range(12_000)]
    texts[7000] = None
    texts = as_format(texts, fmt)
    want = vorntext.signatures(["" if t is None else t for t in texts], threads=1)
    for threads in (1, 4):
        column = StreamExport(fmt, texts, chunks=7, offset=1)
        got = vorntext.signatures(column, threads=threads)
        column.check_released()
        numpy.testing.assert_array_equal(got.signatures, want.signatures)
        numpy.testing.assert_array_equal(got.shingles, want.shingles)
        assert got.skipped.tolist() == [7000]


@pytest.mark.parametrize("texts", [[], [None], [None, None, None]], ids=["empty", "one-null", "all-null"])
@pytest.mark.parametrize("export", [ArrayExport, StreamExport])
def test_empty_and_all_null_columns(export, texts):
    column = export("u", texts)
    got = vorntext.signatures(column)
    column.check_released()
    assert got.signatures.shape == (len(texts), 128)
    assert got.words.tolist() == [0] * len(texts) and got.skipped.tolist() == list(range(len(texts)))


def test_dedup_over_an_arrow_column_equals_over_the_list():
    rng = random.Random(5)
    vocab = [f"w{i}" for i in range(300)]
    base = [[rng.choice(vocab) for _ in range(50)] for _ in range(20)]
    texts = []
    for _ in range(200):
        words = list(rng.choice(base))
        words[rng.randrange(50)] = rng.choice(vocab)
        texts.append(" ".join(words))
    ids = list(range(len(texts)))
    for fmt in ("U", "vu"):
        assert vorntext.dedup(ids, StreamExport(fmt, texts, chunks=4)) == vorntext.dedup(ids, texts)


def swap_two_offsets(buffers):
    offsets = bytearray(buffers[1])
    offsets[8:12], offsets[12:16] = offsets[12:16], offsets[8:12]
    return [buffers[0], bytes(offsets)] + buffers[2:]


def view_past_its_buffer(buffers):
    views = bytearray(buffers[1])
    views[12:16] = (1 << 20).to_bytes(4, "little")  # the first view's offset in its data buffer
    return [buffers[0], bytes(views)] + buffers[2:]


def fourth_buffer(buffers):
    return buffers + [b"\0" * 8]


LONG = ["a text longer than twelve bytes", "another one of them", "and a third long text"]

FAULTS = [
    ("dictionary", ArrayExport("u", ["a"], dictionary=True), TypeError,
     r"^texts is a dictionary-encoded Arrow column \(indices int32 \(format 'i'\), values string"),
    ("numbers", ArrayExport("l", [1, 2]), TypeError,
     r"^texts is an Arrow column of int64 \(format 'l'\); it takes strings or binary"),
    ("out-of-order", ArrayExport("u", LONG, tamper=swap_two_offsets), ValueError,
     r"^texts: Arrow array 0 is malformed: offsets out of order at value 2$"),
    ("view-outside", StreamExport("vu", LONG, tamper=view_past_its_buffer), ValueError,
     r"^texts: Arrow array 1 is malformed: value 0 lies outside its data buffers$"),
    ("buffers", ArrayExport("U", LONG, tamper=fourth_buffer), ValueError, r"malformed: 4 buffers for U$"),
    ("stream-fails", StreamExport("u", LONG * 5, chunks=3, fail_at=2), OSError,
     r"^\[Errno 5\] texts: the Arrow stream failed: the disk went away$"),
    ("not-utf8", StreamExport("u", ["fine", b"bad \xff"]), ValueError,
     r"^texts\[1\] is not well-formed UTF-8 at byte offset 4"),
]


@pytest.mark.parametrize("column, error, message", [f[1:] for f in FAULTS], ids=[f[0] for f in FAULTS])
def test_faults_name_what_is_wrong_and_release_what_was_taken(column, error, message):
    with pytest.raises(error, match=message) as e:
        vorntext.signatures(column)
    if error is OSError:
        assert e.value.errno == errno.EIO
    gc.collect()
    column.check_released()


def test_a_table_of_several_columns_and_capsules_of_other_kinds():
    table = _vorntext._arrow_table([("id", "int64", [1, 2]), ("text", "utf8", ["a", "b"]), ("url", "utf8", ["x", "y"])])
    with pytest.raises(TypeError, match=r"^texts is an Arrow table of 3 columns \(id, text, url\); give it one column"):
        vorntext.signatures(table)

    class WrongCapsule:
        def __arrow_c_stream__(self, requested_schema=None):
            return ArrayExport("u", ["a"]).__arrow_c_array__()[0]

    with pytest.raises(ValueError, match=r"__arrow_c_stream__\(\) gave PyCapsule, not a PyCapsule named "
                                         r"'arrow_array_stream'"):
        vorntext.signatures(WrongCapsule())


def test_an_export_that_needs_a_missing_module_falls_back_to_iteration():
    class NotIterable:  # exports as pandas does without pyarrow
        def __arrow_c_stream__(self, requested_schema=None):
            raise ImportError("pyarrow is needed")

    class Iterable(NotIterable):
        def __iter__(self):
            return iter(["a b", "c"])

    numpy.testing.assert_array_equal(vorntext.signatures(Iterable()).signatures,
                                     vorntext.signatures(["a b", "c"]).signatures)
    with pytest.raises(ImportError, match="pyarrow is needed"):
        vorntext.signatures(NotIterable())


NUMBERS = [("c", numpy.int8, [-128, 127]), ("C", numpy.uint8, [0, 255]), ("s", numpy.int16, [-32768, 32767]),
           ("S", numpy.uint16, [0, 65535]), ("i", numpy.int32, [-2**31, 2**31 - 1]), ("I", numpy.uint32, [0, 2**32 - 1]),
           ("l", numpy.int64, [-2**63, 2**63 - 1]), ("L", numpy.uint64, [0, 2**64 - 1]),
           ("f", numpy.float32, [-1.5, 3.25]), ("g", numpy.float64, [-1e300, 0.1])]


@pytest.mark.parametrize("fmt, dtype, extremes", NUMBERS, ids=[n[0] for n in NUMBERS])
def test_numeric_columns_in_their_own_type(fmt, dtype, extremes):
    values = extremes + [None, 7, 0, None, 1]
    for column in (ArrayExport(fmt, values, offset=5), StreamExport(fmt, values, chunks=3, table=True)):
        got, valid = _vorntext._arrow_numbers(column)
        column.check_released()
        assert got.dtype == dtype
        assert valid.tolist() == [v is not None for v in values]
        assert got[valid].tolist() == [v for v in values if v is not None]
    got, valid = _vorntext._arrow_numbers(ArrayExport(fmt, extremes))
    assert valid is None and got.tolist() == extremes
    with pytest.raises(TypeError, match=r"^keep is an Arrow column of string \(format 'u'\); it takes numbers"):
        _vorntext._arrow_numbers(ArrayExport("u", ["1"]), "keep")


TABLE = [
    ("id", "utf8", ["doc-1", None, "Straße 😀", ""], "u", ["doc-1", None, "Straße 😀", ""]),
    ("cluster", "uint64", numpy.array([1, 2, 2**64 - 1, 0], numpy.uint64), "L", [1, 2, 2**64 - 1, 0]),
    ("survivor", "int64", [-(2**63), None, 3, 2**63 - 1], "l", [-(2**63), None, 3, 2**63 - 1]),
    ("similarity", "double", [0.5, 1.0, None, 0.125], "g", [0.5, 1.0, None, 0.125]),
    ("kept", "bool", [True, False, None, True], "b", [True, False, None, True]),
]


def test_an_exported_table_reads_back_through_the_stream():
    table = _vorntext._arrow_table([c[:3] for c in TABLE])
    assert len(table) == 4 and table.column_names == [c[0] for c in TABLE]
    # Each export stands alone over the same buffers, which live as long as
    # any export does; one never consumed goes with its capsule.
    later, unread = table.__arrow_c_stream__(), table.__arrow_c_stream__()
    first = read_stream(table.__arrow_c_stream__())
    assert first["formats"] == {c[0]: c[3] for c in TABLE} and first["batches"] == 1
    assert first["columns"] == {c[0]: c[4] for c in TABLE}
    del table, unread
    gc.collect()
    assert read_stream(later) == first


def test_an_exported_column_of_texts_is_read_in_place():
    texts = as_format(texts_with_nulls(), "u")
    table = _vorntext._arrow_table([("text", "utf8", texts)])
    assert _vorntext._arrow_texts(table) == texts
    got = vorntext.signatures(table)
    numpy.testing.assert_array_equal(got.signatures, vorntext.signatures(["" if t is None else t for t in texts])[0])
    with pytest.raises(ValueError, match=r"column n: 2 values for a table of 1 rows"):
        _vorntext._arrow_table([("m", "int64", [1]), ("n", "int64", [1, 2])])


# --- Arrow through the rest of the package: dedup(), keep=, the result tables, the index ---


def near_duplicates(n=40, seed=5):
    """Texts in a few families of edited copies."""
    rng = random.Random(seed)
    vocab = [f"w{i}" for i in range(300)]
    base = [[rng.choice(vocab) for _ in range(50)] for _ in range(6)]
    texts = []
    for _ in range(n):
        words = list(rng.choice(base))
        words[rng.randrange(50)] = rng.choice(vocab)
        texts.append(" ".join(words))
    return texts


IDS = [("u", lambda i: f"doc-{i}"), ("vu", lambda i: f"a document id past twelve bytes {i}"),
       ("z", lambda i: f"doc-{i}".encode()), ("l", lambda i: i - 20), ("L", lambda i: 2**63 + i)]


@pytest.mark.parametrize("id_format, make_id", IDS, ids=[f for f, _ in IDS])
@pytest.mark.parametrize("export", [ArrayExport, StreamExport])
def test_dedup_of_arrow_ids_and_texts_skips_their_nulls(export, id_format, make_id):
    texts = near_duplicates()
    ids = [make_id(i) for i in range(len(texts))]
    null_id, null_text = 3, 17
    id_column = export(id_format, [None if i == null_id else d for i, d in enumerate(ids)], offset=2)
    text_column = export("U", [None if i == null_text else t for i, t in enumerate(texts)], table=True)
    got = vorntext.dedup(id_column, text_column)
    id_column.check_released()
    text_column.check_released()
    # As the lists would give with the two documents' texts empty: in no cluster.
    want = vorntext.dedup(ids, ["" if i in (null_id, null_text) else t for i, t in enumerate(texts)])
    assert got == want and len(want.clusters) > 2
    assert got.skipped.tolist() == [null_id, null_text] and want.skipped.size == 0
    assert all(type(d) is type(make_id(0)) for c in got.clusters for d in c)  # ints as Python ints, exact
    # The texts' Signatures carry their nulls into dedup() with the ids.
    sigs = vorntext.signatures(export("vu", [None if i == null_text else t for i, t in enumerate(texts)]))
    by_signatures = vorntext.dedup(export(id_format, [None if i == null_id else d for i, d in enumerate(ids)]), sigs)
    assert by_signatures == got and by_signatures.skipped.tolist() == [null_id, null_text]


def exact_cases():
    """(keep, the survivor's index) for four copies of one text: numbers that
    a double cannot tell apart, missing values below every number."""
    import pandas

    big = 2**63
    return [
        ("uint64 ndarray", numpy.array([big + 1, big + 3, big + 2, big], numpy.uint64), 1),
        ("int64 ndarray", numpy.array([2**62 + 1, 2**62 + 2, 2**62, 2**62 + 2], numpy.int64), 1),
        ("ints past int64", [big + 1, big + 2, big, 3], 1),
        ("negative and past int64", [-1, big + 1, -(2**63), big + 1], 1),
        ("int against float", [2**53, float(2**53), 2**53 + 1, 0.5], 2),
        ("NaN lowest", [float("nan"), -1e300, float("nan"), -1e308], 1),
        ("None lowest", [None, None, -5, None], 2),
        ("range", range(4), 3),
        ("pandas int64", pandas.Series([2**62 + 1, 2**62 + 2, 2**62, 2**62 + 2]), 1),
        ("pandas uint64", pandas.Series(numpy.array([big + 1, big + 3, big + 2, big], numpy.uint64)), 1),
        ("pandas NaN", pandas.Series([numpy.nan, 1.0, 2.0, numpy.nan]), 2),
        ("pandas Int64 NA", pandas.Series([None, 2**62 + 1, 2**62, None], dtype="Int64"), 1),
        ("pandas objects", pandas.Series([big + 1, 1.5, big + 2, None], dtype=object), 2),
        ("arrow uint64", ArrayExport("L", [big + 1, None, big + 2, big]), 2),
        ("arrow int64 stream", StreamExport("l", [2**62 + 1, 2**62 + 2, None, 2**62 + 2], chunks=2), 1),
        ("arrow float32", ArrayExport("f", [1.5, None, 2.5, -1.0], offset=1), 2),
    ]


@pytest.mark.parametrize("keep, survivor", [c[1:] for c in exact_cases()], ids=[c[0] for c in exact_cases()])
def test_keep_numbers_compare_exactly_and_missing_ones_rank_lowest(keep, survivor):
    text = "one two three four five six seven"
    found = vorntext.dedup(["a", "b", "c", "d"], [text] * 4, keep=keep)
    assert found.clusters == [["a", "b", "c", "d"]]
    assert found.survivors == [["a", "b", "c", "d"][survivor]]
    if hasattr(keep, "check_released"):
        keep.check_released()


def test_keep_wider_than_64_bits_is_refused_saying_so():
    import pandas
    from decimal import Decimal

    texts = ["x y z"] * 3
    for keep in ([1, 2**64, 3], [-(2**63) - 1, 0, 1], pandas.Series([Decimal("1.5"), Decimal(2), Decimal(3)]),
                 [1.0, Decimal(2), 3]):
        with pytest.raises(ValueError, match=r"^keep\[\d\] is .*, wider than 64 bits"):
            vorntext.dedup(["a", "b", "c"], texts, keep=keep)
    column = ArrayExport("d:38,2", ["1", "2", "3"])
    with pytest.raises(ValueError, match=r"^keep is an Arrow column of decimal \(format 'd:38,2'\): decimals are "
                                         r"wider than 64 bits"):
        vorntext.dedup(["a", "b", "c"], texts, keep=column)
    column.check_released()
    for keep in (["1", "2", "3"], pandas.Series([True, False, True]), ArrayExport("u", ["1", "2", "3"])):
        with pytest.raises(TypeError, match="keep"):
            vorntext.dedup(["a", "b", "c"], texts, keep=keep)


def test_the_result_tables_read_back_through_the_stream_and_as_frames(monkeypatch):
    monkeypatch.setattr(vorntext._dedup, "_AGREEING_BLOCK", 7)  # the similarities in several blocks
    texts = near_duplicates()
    ids = [f"doc-{i}" for i in range(len(texts))]
    found = vorntext.dedup(ids, texts, keep="longest")
    docs = read_stream(found.documents.__arrow_c_stream__())
    assert docs["formats"] == {"id": "u", "cluster": "I", "survivor": "u", "similarity": "g", "kept": "b"}
    columns = docs["columns"]
    assert columns["id"] == [d for c in found.clusters for d in c]
    assert columns["survivor"] == [s for c, s in zip(found.clusters, found.survivors) for _ in c]
    assert columns["kept"] == [d == s for d, s in zip(columns["id"], columns["survivor"])]
    sigs = vorntext.signatures(texts).signatures
    assert columns["similarity"] == [float((sigs[int(d[4:])] == sigs[int(s[4:])]).mean())
                                     for d, s in zip(columns["id"], columns["survivor"])]
    assert any(s < 1 for s in columns["similarity"]) and not all(c[0] == s for c, s in zip(found.clusters,
                                                                                       found.survivors))
    frame = found.documents.to_pandas()
    assert frame.to_dict("list") == columns
    assert [str(t) for t in frame.dtypes] == ["object", "uint32", "object", "float64", "bool"]

    pairs = read_stream(found.pairs.__arrow_c_stream__())
    assert pairs["formats"] == {"a": "u", "b": "u", "similarity": "g", "cluster": "I"}
    assert list(zip(*pairs["columns"].values())) == [tuple(p) for p in found.pairs]
    assert found.pairs.to_pandas().to_dict("list") == pairs["columns"]
    assert len(found.documents) == len(columns["id"]) and found.documents.column_names == list(columns)
    again = pickle.loads(pickle.dumps(found))  # the exported tables stay behind
    assert again == found and read_stream(again.documents.__arrow_c_stream__()) == docs


ID_TYPES = [
    ([1, -2], "l"), ([2**63, 1], "L"), ([b"x", b"y"], "z"), ([0.5, 1.5], "g"), (numpy.array([3, 4], numpy.int32), "l"),
    ([2**64, 1], ValueError), ([-(2**63) - 1, 1], ValueError), (["x", 1], TypeError), ([("x", 1), ("y", 2)], TypeError),
]


@pytest.mark.parametrize("ids, kind", ID_TYPES)
def test_ids_go_to_arrow_as_their_one_type(ids, kind):
    text = "one two three four five"
    found = vorntext.dedup(ids, [text, text])
    assert found.documents.to_pandas()["id"].tolist() == list(ids)  # a frame holds any id
    if isinstance(kind, str):
        table = read_stream(found.documents.__arrow_c_stream__())
        assert table["formats"]["id"] == table["formats"]["survivor"] == kind
        assert table["columns"]["id"] == list(ids)
    else:
        with pytest.raises(kind, match=r"^documents: .*to_pandas\(\) keeps"):
            found.documents.__arrow_c_stream__()


def test_a_dedup_made_by_hand_has_documents_with_unknown_similarities():
    found = vorntext.Dedup([["a", "b"]], [vorntext.Pair("a", "b", 0.75, 1)], ["b"])
    columns = read_stream(found.documents.__arrow_c_stream__())["columns"]
    assert columns["similarity"] == [None, 1.0] and columns["kept"] == [False, True]
    assert found.pairs.to_pandas()["similarity"].tolist() == [0.75]


def test_the_index_takes_arrow_ids_and_texts_and_skips_their_nulls(tmp_path):
    texts = near_duplicates(20)
    ids = [f"doc-{i}" for i in range(20)]
    by_list = vorntext.Index(tmp_path / "list")
    by_arrow = vorntext.Index(tmp_path / "arrow")
    skip = {4, 9}
    want = by_list.add([d for i, d in enumerate(ids) if i not in skip],
                       [t for i, t in enumerate(texts) if i not in skip])
    id_column = StreamExport("u", [None if i == 4 else d for i, d in enumerate(ids)])
    text_column = ArrayExport("vu", [None if i == 9 else t for i, t in enumerate(texts)])
    got = by_arrow.add(id_column, text_column)
    id_column.check_released()
    text_column.check_released()
    assert got.skipped.tolist() == [4, 9] and got[4] == got[9] == []
    assert [m for i, m in enumerate(got) if i not in skip] == want and sum(map(len, want)) > 0
    assert len(by_arrow) == 18
    query = by_arrow.query(ArrayExport("z", [b"q-1", None]), ArrayExport("u", [texts[0], texts[1]]))
    assert query.skipped.tolist() == [1] and query[0] == by_list.query(["q-1"], [texts[0]])[0]
    removed = by_arrow.remove(StreamExport("u", ["doc-0", None, "doc-1"]))
    assert removed.tolist() == [1] and len(by_arrow) == 16
    with pytest.raises(TypeError, match=r"ids\[0\] is int, not a str"):
        by_arrow.remove(ArrayExport("l", [1]))


def test_missing_values_of_pandas_series_skip_their_documents():
    import pandas

    texts = near_duplicates(30)
    ids = [f"doc-{i}" for i in range(30)]
    frame = pandas.DataFrame({"id": ids, "text": texts})
    frame.loc[4, "text"], frame.loc[9, "text"], frame.loc[12, "id"] = None, numpy.nan, None
    got = vorntext.dedup(frame["id"], frame["text"])
    want = vorntext.dedup(ids, ["" if i in (4, 9, 12) else t for i, t in enumerate(texts)])
    assert got == want and len(got.clusters) > 2 and got.skipped.tolist() == [4, 9, 12]
    sigs = vorntext.signatures(frame["text"])
    assert sigs.skipped.tolist() == [4, 9] and sigs.words[[4, 9]].tolist() == [0, 0]
    assert vorntext.dedup(frame["id"], sigs) == got
    # Given as a list, None is a value like any other: an id, or a text that is none.
    with pytest.raises(TypeError, match=r"texts\[4\] is NoneType"):
        vorntext.signatures(frame["text"].tolist())


class ArrowBackedSeries:
    """What vorntext sees of a pandas Series on Arrow memory (dtype
    string[pyarrow] or ArrowDtype) where pandas exports no Arrow of its own:
    its ExtensionArray's __arrow_array__ gives the pyarrow array, which
    exports the C interface. Here the array is a producer of arrow_c.py."""

    class Dtype:
        storage = "pyarrow"

    class Array:
        def __init__(self, column):
            self.column = column
            self.dtype = ArrowBackedSeries.Dtype()

        def __arrow_array__(self, type=None):
            return self.column

    def __init__(self, values, fmt="u"):
        self.values = values
        self.array = self.Array(ArrayExport(fmt, values))
        self.dtype = self.array.dtype

    def __iter__(self):
        raise AssertionError("a Series on Arrow memory is read through Arrow, not value by value")


def test_a_pandas_series_on_arrow_memory_is_read_through_arrow():
    texts = near_duplicates(10)
    series = ArrowBackedSeries([None] + texts[1:])
    got = vorntext.signatures(series)
    assert got.skipped.tolist() == [0]
    numpy.testing.assert_array_equal(got.signatures, vorntext.signatures([""] + texts[1:]).signatures)
    found = vorntext.dedup(ArrowBackedSeries([f"d{i}" for i in range(10)]), ArrowBackedSeries(texts),
                           keep=ArrowBackedSeries(list(range(10)), "l"))
    assert found == vorntext.dedup([f"d{i}" for i in range(10)], texts, keep=list(range(10)))


def test_the_parquet_recipe_of_the_python_page(tmp_path, monkeypatch):
    page = (pathlib.Path(__file__).resolve().parents[2] / "docs" / "python.md").read_text(encoding="utf-8")
    blocks = re.findall(r"```py\n(.*?)```", page, re.S)
    for b in blocks:  # the examples that are not run here are Python at least
        compile(b, "docs/python.md", "exec")
    pyarrow = pytest.importorskip("pyarrow", reason="no pyarrow (Debian 12 packages none): docs/python.md's "
                                                    "Parquet recipe is run where it is installed")
    import pyarrow.parquet

    # The recipe, then the signatures kept in Parquet, which reads the recipe's table.
    recipe, signatures = [b for b in blocks if "pyarrow.parquet" in b]
    texts = near_duplicates()
    ids = [f"doc-{i}" for i in range(len(texts))]
    quality = [float(i % 7) for i in range(len(texts))]
    pyarrow.parquet.write_table(pyarrow.table({"id": ids, "text": texts, "quality": quality}),
                                tmp_path / "corpus.parquet")
    monkeypatch.chdir(tmp_path)
    names = {"vorntext": vorntext}
    exec(recipe, names)
    exec(signatures, names)
    want = vorntext.dedup(ids, texts, keep=quality)
    assert names["found"] == vorntext.dedup(ids, texts)
    assert pyarrow.parquet.read_table("documents.parquet").to_pydict() == want.documents.to_pandas().to_dict("list")
    assert pyarrow.parquet.read_table("kept.parquet")["id"].to_pylist() == \
        [i for i in ids if i not in want.duplicates]
    assert want.duplicates
