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


def test_the_package_holds_every_file_of_its_source_tree(package_dir):
    # The build copies a list of files (python/CMakeLists.txt): a module left off it would be missing here.
    source = pathlib.Path(__file__).resolve().parents[1] / "vorntext"
    files = [f.relative_to(source) for f in source.rglob("*") if f.is_file() and "__pycache__" not in f.parts]
    assert pathlib.PurePath("dask", "__init__.py") in files
    assert [f for f in files if not (package_dir / f).is_file()] == []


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
    for cls in (n for n in stub.body if isinstance(n, ast.ClassDef)):
        assert {n for n in names(cls.body) if not n.startswith("_")} == public(getattr(_vorntext, cls.name))
    # The package re-exports all of it.
    assert public(_vorntext) <= set(vorntext.__all__)
    assert all(hasattr(vorntext, n) for n in vorntext.__all__)
