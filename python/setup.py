"""Builds the vorntext package from this source tree: CMake builds the
extension module (the target vorntext_python), which carries the text
library and the dedup engine itself, and it goes into the package.

pip runs it: pip install --no-build-isolation ./python (see the README).
Everything it builds goes to build/python-package in the source tree, or to
the directory VORNTEXT_BUILD_DIR names.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
BUILD = pathlib.Path(os.environ.get("VORNTEXT_BUILD_DIR") or ROOT / "build" / "python-package").resolve()


def project_version():
    """The release number, from the public C header's VORN_TEXT_VERSION_* macros, as CMake reads it."""
    header = ROOT / "include" / "vorn_text.h"
    if not header.exists():
        sys.exit(f"setup.py: {header} not found; build from the source tree")
    text = header.read_text()
    parts = [re.search(rf"^#define VORN_TEXT_VERSION_{p} ([0-9]+)$", text, re.M) for p in ("MAJOR", "MINOR", "PATCH")]
    if not all(parts):
        sys.exit(f"setup.py: {header} defines no VORN_TEXT_VERSION_MAJOR, _MINOR and _PATCH")
    return ".".join(m.group(1) for m in parts)


class CMakeBuild(build_ext):
    """Builds the extension with the project's CMake build, for this interpreter."""

    def build_extension(self, ext):
        cmake_dir = BUILD / "cmake"
        configure = ["cmake", "-S", str(ROOT), "-B", str(cmake_dir), "-DCMAKE_BUILD_TYPE=Release",
                     "-DVORN_BUILD_TESTS=OFF", "-DVORN_PYTHON=ON", f"-DPython3_EXECUTABLE={sys.executable}"]
        if not (cmake_dir / "CMakeCache.txt").exists() and shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(cmake_dir), "--target", "vorntext_python", "--parallel"], check=True)

        built = cmake_dir / "python" / "vorntext"
        module = pathlib.Path(self.get_ext_fullpath(ext.name))
        module.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built / module.name, module)


(BUILD / "setuptools").mkdir(parents=True, exist_ok=True)
setup(
    version=project_version(),
    packages=["vorntext", "vorntext.dask"],
    package_data={"vorntext": ["py.typed", "_vorntext.pyi"]},
    ext_modules=[Extension("vorntext._vorntext", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
    options={
        "build": {"build_base": str(BUILD / "setuptools")},
        "egg_info": {"egg_base": str(BUILD / "setuptools")},
    },
)
