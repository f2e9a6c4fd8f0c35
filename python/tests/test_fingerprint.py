"""fingerprint(), Fingerprint and similarity() against the C library itself."""

import copy
import json
import pickle
import random
import subprocess

import numpy
import pytest

import vorntext

# Every width CPython stores a str in (ASCII, Latin-1, two and four bytes per
# character), with what canonicalisation changes: case, NFD input, final
# sigma, dotted capital I, white space other than ASCII's.
MULTILINGUAL = [
    "The quick brown fox jumps over the lazy dog",
    "Ça coûte très cher à Zürich, señor; ÆØÅ blåbærsyltetøy\u00a0og brød",
    "Ὀδυσσεύς ΚΑΙ ΟΔΥΣΣΕΥΣ: σοφός ΣΟΦΟΣ",
    "İSTANBUL ıstanbul İstanbul'da kış",
    "Cafe\u0301 re\u0301sume\u0301 nai\u0308ve \u1e9b\u0323",
    "东京是日本的首都\u3000人口很多　北京也是首都",
    "مرحبا بالعالم هذا نص عربي قصير",
    "नमस्ते दुनिया यह एक हिंदी पाठ है",
    "Emoji 😀 in 𝔘𝔫𝔦𝔠𝔬𝔡𝔢 𐐀𐐁 text\u2028next line\u2029",
    "   leading and trailing white space \t\n\r\n ",
    "",
    "\n\n\n",
    "one",
    "two words",
]


def test_streams_are_the_c_librarys(clib, samples):
    texts = [p.read_bytes() for p in samples] + [t.encode() for t in MULTILINGUAL]
    for data in texts:
        expected = clib.stream(data)
        assert vorntext.fingerprint(data).stream == expected
        assert vorntext.fingerprint(data.decode()).stream == expected


def test_random_bytes_give_the_c_librarys_stream_or_its_error(clib):
    # Pieces of well-formed and malformed UTF-8, so both outcomes are common,
    # and plain random bytes.
    pieces = [b"a", b"B", b" ", b"\n", b"\xc3\xa9", b"\xe2\x82\xac", b"\xf0\x9f\x98\x80", b"\xce\xa3",
              b"\xff", b"\x80", b"\xc0\xaf", b"\xed\xa0\x80", b"\xe0\x80", b"\xf4\x90\x80\x80", b"\xc3", b"\xe2\x82"]
    rng = random.Random(16)
    inputs = [b"".join(rng.choice(pieces) for _ in range(rng.randrange(12))) for _ in range(3000)]
    inputs += [rng.randbytes(rng.randrange(40)) for _ in range(1000)]
    seen = set()
    for data in inputs:
        expected = clib.stream(data)
        if expected is not None:
            assert vorntext.fingerprint(data).stream == expected
            seen.add("ok")
            continue
        with pytest.raises(UnicodeDecodeError) as python_says:
            data.decode("utf-8")
        with pytest.raises(ValueError, match=rf"byte offset {python_says.value.start} \({python_says.value.reason}\)"):
            vorntext.fingerprint(data)
        seen.add(python_says.value.reason)
    assert seen == {"ok", "invalid start byte", "invalid continuation byte", "unexpected end of data"}


def test_random_str_in_every_width_is_encoded_as_utf8(clib):
    rng = random.Random(61)
    ranges = [(0x20, 0x7E), (0xA0, 0xFF), (0x100, 0xD7FF), (0xE000, 0xFFFD), (0x10000, 0x10FFFF)]
    for _ in range(500):
        chars = []
        for _ in range(rng.randrange(1, 30)):
            lo, hi = rng.choice(ranges)
            chars.append(chr(rng.randint(lo, hi)) if rng.random() < 0.7 else " ")
        text = "".join(chars)
        assert vorntext.fingerprint(text).stream == clib.stream(text.encode())


def test_fingerprint_reads_its_stream():
    f = vorntext.fingerprint("The Quick  brown FOX \n\n")
    assert (f.words, f.shingles) == (4, 2)
    assert f.canonical_text == "the quick  brown fox\n"
    stream = f.stream
    assert isinstance(stream, bytes) and len(stream) == 8 + len(f.canonical_text.encode()) + 1024
    assert stream[:8] == bytes([0, 0, 0, 4, 0, 0, 0, 2])
    lanes = f.signature
    assert lanes.dtype == numpy.uint64 and lanes.shape == (128,)
    assert lanes.tolist() == list(numpy.frombuffer(stream[-1024:], dtype="<u8"))
    with pytest.raises(ValueError):
        lanes[0] = 1
    assert vorntext.fingerprint("").signature.tolist() == [2**64 - 1] * 128


def test_every_bytes_like_object_reads_the_same(clib):
    text = "Grüße aus Köln, the quick brown fox".encode()
    expected = clib.stream(text)
    import array
    for source in [bytearray(text), memoryview(text), memoryview(bytearray(text)).toreadonly(),
                   numpy.frombuffer(text, dtype=numpy.uint8), array.array("B", text)]:
        assert vorntext.fingerprint(source).stream == expected
    strided = memoryview(b"a_b_c_d_e")[::2]
    assert vorntext.fingerprint(strided) == vorntext.fingerprint(b"abcde")


def test_from_stream_round_trip_equality_and_hash():
    a = vorntext.fingerprint("The quick brown fox jumps over the lazy dog")
    b = vorntext.Fingerprint.from_stream(a.stream)
    c = vorntext.Fingerprint.from_stream(bytearray(a.stream))
    assert a == b == c and hash(a) == hash(b) == hash(c)
    assert b.canonical_text == a.canonical_text and (b.signature == a.signature).all()
    assert a != vorntext.fingerprint("The quick brown fox jumps over the lazy cat")
    assert a != a.stream and len({a, b, c}) == 1


def test_pickle_and_copy_round_trip():
    fps = [vorntext.fingerprint(t) for t in MULTILINGUAL]
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        data = pickle.dumps(fps, protocol=protocol)
        assert b"vorntext" in data and b"_vorntext" not in data  # stored under the public name
        assert pickle.loads(data) == fps
    assert copy.deepcopy(fps) == fps and copy.copy(fps[0]) == fps[0]
    # A damaged pickle is refused, not trusted.
    damaged = pickle.dumps(fps[0]).replace(fps[0].stream[-1031:-1025], b"\xff" * 6)
    with pytest.raises(ValueError, match="not well-formed UTF-8"):
        pickle.loads(damaged)


def test_a_python_fingerprint_matches_the_programs_stored_record(cli, samples):
    out = subprocess.run([str(cli), "fingerprint", "--format", "json", *map(str, samples)],
                         check=True, capture_output=True, text=True).stdout
    records = [json.loads(line) for line in out.splitlines()]
    assert [r["file"] for r in records] == [str(p) for p in samples]
    for path, record in zip(samples, records):
        f = vorntext.fingerprint(path.read_text(encoding="utf-8"))
        assert (f.words, f.shingles, len(f.canonical_text.encode())) == (
            record["words"], record["shingles"], record["canonical_bytes"])
        assert [f"{lane:016x}" for lane in f.signature.tolist()] == record["signature"]
        assert vorntext.similarity(f, numpy.array([int(x, 16) for x in record["signature"]], dtype=numpy.uint64)) == 1.0


def test_similarity_is_the_c_functions(clib, samples):
    a, b = (vorntext.fingerprint(p.read_bytes()) for p in samples[:2])
    expected = clib.jaccard(a.signature.tolist(), b.signature.tolist())
    assert 0 < expected < 1
    assert vorntext.similarity(a, b) == expected
    assert vorntext.similarity(a.signature, b.signature) == expected
    assert vorntext.similarity(a, b.signature.view(numpy.int64)) == expected
    assert vorntext.similarity(a.signature.tolist(), b) == expected
    assert vorntext.similarity(a.signature.astype(">u8"), b.signature[::-1][::-1]) == expected
    # Any lengths, as the C function: the first min(len) lanes; 1.0 on none.
    assert vorntext.similarity(a.signature[:7], b.signature) == clib.jaccard(a.signature[:7].tolist(),
                                                                             b.signature[:7].tolist())
    assert vorntext.similarity(a.signature[:0], b) == 1.0


def test_docstring_examples():
    import doctest
    assert doctest.testmod(vorntext).failed == 0
