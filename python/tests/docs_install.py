"""Follows docs/python.md word for word: runs the shell block of its
"Install" section from the top of the checkout with `~` a new empty
directory (pip builds the package from the source tree and installs it into
a new virtual environment), then runs every Python example of the page in
that environment, from the checkout, as one doctest: each output must be the
one the page shows; checks that every file of the package's source tree
was installed.

Usage: docs_install.py SOURCE_DIR
"""

import os
import pathlib
import re
import subprocess
import sys
import tempfile

# Run by the environment's python: the examples, with the package it imports.
RUN_EXAMPLES = """
import doctest, os, sys, vorntext
print("vorntext from", vorntext.__file__)
assert vorntext.__file__.startswith(sys.prefix), "not the installed package"
vorntext.fingerprint("a b c")
with open("/proc/self/maps") as maps:
    loaded = {line.split()[-1] for line in maps if line.rstrip().endswith("/libvorntext.so")}
assert not loaded, f"libvorntext.so loaded from {loaded}: the module carries the library itself"
# Every file of the source tree's package, its subpackages' too, is installed.
source, package = sys.argv[1], os.path.dirname(vorntext.__file__)
files = [os.path.relpath(os.path.join(d, f), source) for d, _, names in os.walk(source) for f in names
         if "__pycache__" not in d]
missing = [f for f in files if not os.path.isfile(os.path.join(package, f))]
assert os.path.join("dask", "__init__.py") in files and not missing, f"not installed: {missing}"
test = doctest.DocTestParser().get_doctest(sys.stdin.read(), {}, "docs/python.md", "docs/python.md", 0)
runner = doctest.DocTestRunner()
runner.run(test)
print(f"{runner.tries} examples, {runner.failures} failed")
sys.exit(1 if runner.failures or not runner.tries else 0)
"""


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    page = (root / "docs" / "python.md").read_text(encoding="utf-8")
    start = page.index("\n## Install\n")
    section = page[start : page.index("\n## ", start + 1)]
    (install,) = re.findall(r"```sh\n(.*?)```", section, re.S)
    examples = "".join(re.findall(r"```python\n(.*?)```", page, re.S))

    with tempfile.TemporaryDirectory() as home:
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VIRTUAL_ENV")}
        # Its own build directory, so that a developer's build/python-package is left alone.
        env.update(HOME=home, VORNTEXT_BUILD_DIR=os.path.join(home, "build"))
        installed = subprocess.run(["bash", "-euxo", "pipefail", "-c", install], cwd=root, env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        print(installed.stdout[-4000:])
        if installed.returncode != 0:
            sys.exit(f"docs/python.md's install commands failed ({installed.returncode})")
        if not installed.stdout.endswith("\n2\n"):
            sys.exit("docs/python.md's last install command should print 2")
        python = pathlib.Path(home, ".venvs", "vorntext", "bin", "python")
        ran = subprocess.run([str(python), "-c", RUN_EXAMPLES, str(root / "python" / "vorntext")], input=examples,
                             cwd=root, env=env, text=True)
        if ran.returncode != 0:
            sys.exit("docs/python.md's Python examples failed")


if __name__ == "__main__":
    main()
