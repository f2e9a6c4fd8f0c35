"""What each call raises for input it cannot take: the exception type and a
message that says where."""

import numpy
import pytest

import vorntext

FP = vorntext.fingerprint("the quick brown fox")
STREAM = FP.stream
# What Fingerprint.__new__ alone makes: an instance without a value.
UNMADE = vorntext.Fingerprint.__new__(vorntext.Fingerprint)


def lanes_of(f):
    return f.signature


def failing_generator():
    yield "fine"
    raise RuntimeError("the source failed")


CASES = [
    # fingerprint(): malformed UTF-8 at its byte offset, lone surrogates at their character offset
    (vorntext.fingerprint, (b"ok \xff",), ValueError, r"^text is not well-formed UTF-8 at byte offset 3 \(invalid start byte\)$"),
    (vorntext.fingerprint, (bytearray(b"ab\xe2\x82"),), ValueError, r"byte offset 2 \(unexpected end of data\)"),
    (vorntext.fingerprint, (b"x\xed\xa0\x80",), ValueError, r"byte offset 1 \(invalid continuation byte\)"),
    (vorntext.fingerprint, ("ab\ud800cd",), ValueError, r"lone surrogate U\+D800 at character offset 2"),
    (vorntext.fingerprint, ("é\udc80",), ValueError, r"U\+DC80 at character offset 1"),
    (vorntext.fingerprint, ("😀 \udfff",), ValueError, r"U\+DFFF at character offset 2"),
    (vorntext.fingerprint, (5,), TypeError, r"takes a str or a bytes-like object, not int"),
    (vorntext.fingerprint, (None,), TypeError, r"not NoneType"),
    (vorntext.fingerprint, (["text"],), TypeError, r"not list"),
    # signatures(): the first failing text by its index
    (vorntext.signatures, ("one text",), TypeError, r"iterable of texts, not one str; fingerprint\(\) takes one text"),
    (vorntext.signatures, (b"one text",), TypeError, r"not one bytes"),
    (vorntext.signatures, (5,), TypeError, r"iterable of texts, not int"),
    (vorntext.signatures, (["a", 3],), TypeError, r"^texts\[1\] is int, not a str or a bytes-like object$"),
    (vorntext.signatures, (["a", "b\ud800"],), ValueError, r"^texts\[1\] holds the lone surrogate U\+D800 at character offset 1"),
    (vorntext.signatures, ((b"ok", b"fine", b"\xc0"),), ValueError, r"^texts\[2\] is not well-formed UTF-8 at byte offset 0"),
    (vorntext.signatures, (iter([b"a", b"b", b"c\xff"]),), ValueError, r"^texts\[2\] is not well-formed UTF-8 at byte offset 1"),
    (vorntext.signatures, (failing_generator(),), RuntimeError, r"the source failed"),
    (vorntext.signatures, (["a"], 0), ValueError, r"threads must be at least 1, not 0"),
    (vorntext.signatures, (["a"], -(10**30)), ValueError, r"threads must be at least 1"),
    (vorntext.signatures, (["a"], "2"), TypeError, r"threads must be an int or None, not str"),
    (vorntext.signatures, (["a"], 2.0), TypeError, r"not float"),
    (vorntext.signatures, (["a"], True), TypeError, r"not bool"),
    # similarity(): fingerprints or one-dimensional arrays of 64-bit integers
    (vorntext.similarity, (FP, "abc"), TypeError, r"^b: a signature is a Fingerprint or an array of 64-bit integers, not an array of <U3$"),
    (vorntext.similarity, (numpy.zeros(128), FP), TypeError, r"^a: .* not an array of float64$"),
    (vorntext.similarity, (FP, numpy.zeros(128, numpy.uint32)), TypeError, r"not an array of uint32"),
    (vorntext.similarity, (FP, None), TypeError, r"not an array of object"),
    (vorntext.similarity, (FP, [[1, 2], [3]]), TypeError, r"not list"),
    (vorntext.similarity, (FP, numpy.zeros((2, 128), numpy.uint64)), ValueError, r"one dimension, this one 2"),
    (lanes_of, (UNMADE,), TypeError, r"^not a Fingerprint made by vorntext.fingerprint\(\)"),
    (vorntext.similarity, (FP, UNMADE), TypeError, r"not a Fingerprint made"),
    # Fingerprint.from_stream(): only what a stream can be
    (vorntext.Fingerprint.from_stream, (b"short",), ValueError, r"at least 1033 bytes, this one 5"),
    (vorntext.Fingerprint.from_stream, (STREAM[:-1025] + b"x" + STREAM[-1024:],), ValueError, r"ends with a line feed"),
    (vorntext.Fingerprint.from_stream, (STREAM[:8] + b"\xff" + STREAM[9:],), ValueError,
     r"not well-formed UTF-8 at stream byte offset 8 \(invalid start byte\)"),
    (vorntext.Fingerprint.from_stream, ("text",), TypeError, r"bytes-like object, not str"),
    (vorntext.Fingerprint.from_stream, (5,), TypeError, r"not int"),
]


@pytest.mark.parametrize("call, args, error, message", CASES,
                         ids=[f"{c.__name__}-{i}" for i, (c, *_rest) in enumerate(CASES)])
def test_error(call, args, error, message):
    with pytest.raises(error, match=message):
        call(*args)

