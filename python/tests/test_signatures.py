"""signatures(): the batch path, on threads and in chunks, against one
fingerprint() per text."""

import array
import random
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy
import pytest

import vorntext
from test_fingerprint import MULTILINGUAL


def expected_rows(texts):
    fps = [vorntext.fingerprint(t) for t in texts]
    lanes = numpy.array([f.signature for f in fps], dtype=numpy.uint64).reshape(len(fps), 128)
    return lanes, numpy.array([f.words for f in fps]), numpy.array([f.shingles for f in fps])


def assert_rows(result, texts):
    lanes, words, shingles = expected_rows(texts)
    assert result.signatures.dtype == numpy.uint64 and result.signatures.shape == (len(texts), 128)
    assert result.words.dtype == result.shingles.dtype == numpy.uint32
    assert result.signatures.flags.c_contiguous and result.signatures.flags.writeable
    numpy.testing.assert_array_equal(result.signatures, lanes)
    numpy.testing.assert_array_equal(result.words, words)
    numpy.testing.assert_array_equal(result.shingles, shingles)


@pytest.fixture(scope="module")
def documents(samples):
    """About 1.5 MB: long documents (more than one thread's worth) and short texts."""
    rng = random.Random(7)
    base = [p.read_text(encoding="utf-8") for p in samples] + MULTILINGUAL
    words = " ".join(base).split()
    long_docs = [" ".join(rng.choice(words) for _ in range(rng.randrange(500, 3000))) for _ in range(100)]
    short = [rng.choice(base)[: rng.randrange(0, 120)] for _ in range(3000)]
    texts = long_docs + short
    rng.shuffle(texts)
    return texts


@pytest.mark.parametrize("threads", [None, 1, 2, numpy.int64(3), 16, 10**30])
def test_every_thread_count_gives_each_texts_fingerprint(documents, threads):
    assert_rows(vorntext.signatures(documents, threads=threads), documents)


def test_every_kind_of_text_in_one_batch(documents):
    text = "Grüße aus Köln, 😀 and the quick brown fox"
    data = text.encode()
    texts = MULTILINGUAL + [data, bytearray(data), memoryview(data), memoryview(b"a_b_c")[::2],
                            numpy.frombuffer(data, dtype=numpy.uint8), array.array("B", data), numpy.str_(text)]
    texts = texts * 20 + documents[:50]  # past the size done on the calling thread
    result = vorntext.signatures(texts)
    assert_rows(result, [bytes(t) if isinstance(t, memoryview) else t for t in texts])
    assert_rows(vorntext.signatures(texts[:3]), texts[:3])


def test_empty_input():
    for texts in ([], (), iter([])):
        result = vorntext.signatures(texts)
        assert result.signatures.shape == (0, 128) and result.signatures.dtype == numpy.uint64
        assert result.words.shape == result.shingles.shape == (0,)


def test_a_hundred_thousand_short_texts():
    rng = random.Random(100_000)
    vocab = "the of and harbour boat gull ferry café naïve Straße ΣΟΦΟΣ 東京 😀 a b c".split()
    texts = [" ".join(rng.choice(vocab) for _ in range(rng.randrange(0, 12))) for _ in range(100_000)]
    result = vorntext.signatures(texts, threads=2)
    assert_rows(result, texts)
    # The same texts as an iterator of unknown length, read in chunks.
    streamed = vorntext.signatures((t.encode() for t in texts), threads=3)
    for got, want in zip(streamed, result):
        numpy.testing.assert_array_equal(got, want)


def test_texts_larger_than_a_chunk():
    big = ("lorem ipsum dolor sit amet " * 700_000).encode()  # about 19 MB
    texts = [b"before", big, b"between", big + b" tail", b"after"]
    assert_rows(vorntext.signatures(iter(texts), threads=2), texts)
    assert_rows(vorntext.signatures(texts[1:2]), texts[1:2])


# Failing texts in the first chunk, and in later chunks only (several are in
# flight at once, and a later one may finish first); a text that is neither
# str nor bytes-like, taken while earlier chunks are still being worked on.
@pytest.mark.parametrize("threads", [1, 2, 4])
@pytest.mark.parametrize("broken, lone, wrong, named", [
    ((3001, 4000, 4100, 199_999), 12_000, None, r"texts\[3001\] is not well-formed UTF-8 at byte offset 7"),
    ((150_000, 199_999), 70_001, None, r"texts\[70001\] holds the lone surrogate U\+D800 at character offset 5"),
    ((120_000,), None, 130_000, r"texts\[120000\] is not well-formed UTF-8"),
    ((), None, 130_000, r"texts\[130000\] is int, not a str or a bytes-like object"),
    ((10,), None, 20, r"texts\[10\] is not well-formed UTF-8"),
])
def test_the_first_failing_text_in_input_order_is_named(threads, broken, lone, wrong, named):
    texts = [f"text number {i}".encode() for i in range(200_000)]
    for i in broken:
        texts[i] = b"broken \xff"
    if lone is not None:
        texts[lone] = "lone \ud800"
    if wrong is not None:
        texts[wrong] = 7
    for source in (texts, iter(texts)):
        with pytest.raises((ValueError, TypeError), match="^" + named):
            vorntext.signatures(source, threads=threads)


def test_calls_from_many_python_threads_at_once(documents):
    parts = [documents[i::4] for i in range(4)]
    expected = [vorntext.signatures(p, threads=1) for p in parts]
    single = [vorntext.fingerprint(t) for t in documents[:200]]

    def batch(i):
        return vorntext.signatures(parts[i], threads=2)

    def one_by_one(_):
        return [vorntext.fingerprint(t) for t in documents[:200]]

    with ThreadPoolExecutor(8) as pool:
        batches = list(pool.map(batch, range(4)))
        singles = list(pool.map(one_by_one, range(4)))
    for got, want in zip(batches, expected):
        numpy.testing.assert_array_equal(got.signatures, want.signatures)
    assert all(s == single for s in singles)


def test_the_gil_is_free_while_a_batch_runs(documents):
    # Another Python thread runs during the middle of a long call; were the
    # GIL held, it could run only before the call or after it.
    stamps = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            stamps.append(time.monotonic())
            time.sleep(0.001)

    t = threading.Thread(target=tick)
    t.start()
    try:
        start = time.monotonic()
        vorntext.signatures(documents * 30, threads=1)
        end = time.monotonic()
    finally:
        stop.set()
        t.join()
    quarter = (end - start) / 4
    assert any(start + quarter < s < end - quarter for s in stamps)


CTRL_C_CHILD = textwrap.dedent("""
    import itertools, sys, traceback, vorntext
    text = ("word " * 2000).encode()  # 10 KB; a million of them take minutes
    texts = [text] * 1_000_000 if sys.argv[1] == "list" else itertools.repeat(text, 1_000_000)
    print("ready", flush=True)
    try:
        vorntext.signatures(texts, threads=2)
        print("finished")
    except KeyboardInterrupt:
        inside = "_vorntext.signatures(" in traceback.format_exc()
        print("interrupted inside the call" if inside else "interrupted elsewhere")
        print(vorntext.signatures(["still works"]).signatures.shape)
""")


@pytest.mark.parametrize("kind", ["list", "iterator"])
def test_ctrl_c_stops_a_long_batch(interrupted, kind):
    assert interrupted(CTRL_C_CHILD, kind) == ("interrupted inside the call\n(1, 128)\n", "", 0)
