"""The package as it is laid out: the module, which carries the text
library itself, and type stubs that declare what the module has."""

import ast
import os
import pathlib
import subprocess
import sys

import vorntext
from vorntext import _vorntext


def test_the_module_carries_the_library_and_loads_none(package_dir):
    module = pathlib.Path(_vorntext.__file__)
    assert module.parent.resolve() == package_dir.resolve()
    dynamic = subprocess.run(["readelf", "-d", str(module)], check=True, capture_output=True, text=True).stdout
    assert "libvorntext.so" not in dynamic and "RUNPATH" not in dynamic
    assert not (module.parent / "libvorntext.so").exists()
    assert "LD_LIBRARY_PATH" not in os.environ
    # In a process of its own: these tests load libvorntext.so through ctypes as their oracle.
    maps = subprocess.run([sys.executable, "-c", "import vorntext; vorntext.fingerprint('a b c'); "
                           "print(open('/proc/self/maps').read())"], check=True, capture_output=True, text=True).stdout
    assert "libvorntext.so" not in maps


def test_the_stub_declares_what_the_module_has():
    stub = ast.parse((pathlib.Path(_vorntext.__file__).parent / "_vorntext.pyi").read_text())

    def names(body):
        found = set()
        for node in body:
            if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
                found.add(node.name)
            elif isinstance(node, ast.AnnAssign):
                found.add(node.target.id)
        return found

    def public(obj):
        return {n for n in dir(obj) if not n.startswith("_")}

    # Everything but the module's own attributes (__doc__, __file__, ...), the private functions too.
    assert names(stub.body) == {n for n in dir(_vorntext) if not n.startswith("__")} | {"__version__"}
    (cls,) = [n for n in stub.body if isinstance(n, ast.ClassDef)]
    assert {n for n in names(cls.body) if not n.startswith("_")} == public(vorntext.Fingerprint)
    # The package re-exports all of it.
    assert public(_vorntext) <= set(vorntext.__all__)
    assert all(hasattr(vorntext, n) for n in vorntext.__all__)
