"""Shared fixtures: the C library called directly (through ctypes), as the
oracle the package must match byte for byte, and the paths CTest passes."""

import ctypes
import os
import pathlib
import signal
import subprocess
import sys
import threading

import pytest


class CLibrary:
    """vorn_text_fingerprint and vorn_text_jaccard, called as C callers call them."""

    def __init__(self, path):
        self._lib = ctypes.CDLL(path)
        self._lib.vorn_text_fingerprint.restype = ctypes.c_int32
        self._lib.vorn_text_fingerprint.argtypes = [
            ctypes.c_char_p,
            ctypes.c_size_t,
            ctypes.POINTER(ctypes.POINTER(ctypes.c_uint8)),
            ctypes.POINTER(ctypes.c_size_t),
        ]
        self._lib.vorn_text_free.argtypes = [ctypes.POINTER(ctypes.c_uint8), ctypes.c_size_t]
        self._lib.vorn_text_jaccard.restype = ctypes.c_int32
        lanes = ctypes.POINTER(ctypes.c_uint64)
        self._lib.vorn_text_jaccard.argtypes = [lanes, ctypes.c_size_t, lanes, ctypes.c_size_t,
                                                ctypes.POINTER(ctypes.c_double)]

    def stream(self, data: bytes):
        """The canonical stream of `data`, or None when the library rejects it."""
        buf = ctypes.POINTER(ctypes.c_uint8)()
        size = ctypes.c_size_t()
        if self._lib.vorn_text_fingerprint(data, len(data), ctypes.byref(buf), ctypes.byref(size)) != 0:
            return None
        try:
            return ctypes.string_at(buf, size.value)
        finally:
            self._lib.vorn_text_free(buf, size)

    def jaccard(self, a, b):
        out = ctypes.c_double()
        ca = (ctypes.c_uint64 * len(a))(*a)
        cb = (ctypes.c_uint64 * len(b))(*b)
        assert self._lib.vorn_text_jaccard(ca, len(a), cb, len(b), ctypes.byref(out)) == 0
        return out.value


def _env_path(name):
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set: run these tests through ctest (python_package)")
    return pathlib.Path(value)


@pytest.fixture(scope="session")
def clib():
    return CLibrary(str(_env_path("VORN_TEXT_LIBRARY")))


@pytest.fixture(scope="session")
def cli():
    return _env_path("VORN_TEXT_CLI")


@pytest.fixture(scope="session")
def samples():
    return sorted(_env_path("VORN_TEXT_SAMPLES").glob("*.txt"))


@pytest.fixture(scope="session")
def package_dir():
    return _env_path("VORN_TEXT_PACKAGE_DIR")


@pytest.fixture(scope="session")
def interrupted():
    """Runs Python code in a child that prints "ready" before a long call,
    presses Ctrl-C (SIGINT) half a second later, and returns its (stdout,
    stderr, exit status)."""

    def run(code, *args):
        child = subprocess.Popen([sys.executable, "-c", code, *args], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline() == "ready\n"
            # Let it get well into the call; the child has minutes of work.
            threading.Event().wait(0.5)
            child.send_signal(signal.SIGINT)
            out, err = child.communicate(timeout=120)
        finally:
            child.kill()
        return out, err, child.returncode

    return run
