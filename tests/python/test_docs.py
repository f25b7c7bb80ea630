"""The API reference builds from the module's docstrings with warnings as errors, and a public member
whose docstring has no prose beyond its signature fails that build."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import quarvex

ROOT = Path(__file__).resolve().parents[2]
REFERENCE = ROOT / "docs" / "reference"


@pytest.fixture(scope="module")
def html(tmp_path_factory):
    """The reference as scripts/docs.sh builds it (which also installs Sphinx where it is missing)."""
    out = tmp_path_factory.mktemp("docs") / "html"
    build = subprocess.run(["bash", str(ROOT / "scripts" / "docs.sh"), str(out)],
                           capture_output=True, text=True, timeout=900)
    assert build.returncode == 0, build.stdout + build.stderr
    return out


def test_reference_builds_with_warnings_as_errors(html):
    page = (html / "quarvex.html").read_text()
    for name in ("KDTree.__init__", "KDTree.firstHits", "FirstHits.objectIds", "Box.splitBox", "setLogLevel"):
        assert f'id="quarvex.{name}"' in page, name
    assert 'id="quarvex_extras.countIntersectionsDask"' in (html / "extras.html").read_text()


# nanobind's own docstrings: a bound method that was given no text has its signature alone.
@pytest.mark.parametrize("method, missing", [
    (quarvex.KDTree.__getstate__, [""]),
    (quarvex.KDTree.__init__, []),            # six overloads, each with its own text
    (quarvex.KDTree.countIntersections, []),
])
def test_prose_is_told_from_nanobind_signatures(html, method, missing):
    if str(REFERENCE) not in sys.path:
        sys.path.insert(0, str(REFERENCE))
    from docstring_check import missing_prose

    assert missing_prose(method.__doc__.splitlines()) == missing


OVERLOADED = '''"""f(self, x: int) -> int
f(self, x: str) -> int

Overloaded function.

1. ``f(self, x: int) -> int``

Doubles x.

2. ``f(self, x: str) -> int``
"""'''

# A stand-in module per case: (its source, the warning the build must stop on, or None).
CASES = {
    "documented": ('"""Stand-in."""\nclass Thing:\n    """A thing."""\n    def f(self, x):\n'
                   '        """f(self, x: int) -> int\n\n        Doubles x; raises TypeError for a str."""\n', None),
    "method with its signature only": ('"""Stand-in."""\nclass Thing:\n    """A thing."""\n    def f(self, x):\n'
                                       '        """f(self, x: int) -> int"""\n', "method standin.Thing.f has no"),
    "method without a docstring": ('"""Stand-in."""\nclass Thing:\n    """A thing."""\n    def f(self):\n        pass\n',
                                   "method standin.Thing.f has no"),
    "property without a docstring": ('"""Stand-in."""\nclass Thing:\n    """A thing."""\n    x = property(lambda self: 1)\n',
                                     "property standin.Thing.x has no"),
    "class without a docstring": ('"""Stand-in."""\nclass Thing:\n    pass\n', "class standin.Thing has no"),
    "function without a docstring": ('"""Stand-in."""\ndef f():\n    pass\n', "function standin.f has no"),
    "overload without its own text": ('"""Stand-in."""\nclass Thing:\n    """A thing."""\n    def f(self, x):\n'
                                      f"        {textwrap.indent(OVERLOADED, '        ').strip()}\n",
                                      "method standin.Thing.f (overload 2. ``f(self, x: str) -> int``) has no"),
    # A callable that is no Python function, as nanobind's module-level functions are to autodoc.
    "function autodoc passes over": ('"""Stand-in."""\nclass _Call:\n    """Calls."""\n    def __call__(self):\n'
                                     '        pass\n\nf = _Call()\n', "standin.f is public but not in the reference"),
    "private members are not held to it": ('"""Stand-in."""\nclass Thing:\n    """A thing."""\n'
                                           '    def _f(self):\n        pass\n', None),
}


@pytest.mark.parametrize("case", CASES)
def test_a_member_without_prose_fails_the_build(html, tmp_path, case):
    source, warning = CASES[case]
    (tmp_path / "standin.py").write_text(source)
    (tmp_path / "conf.py").write_text(
        f"import sys\nsys.path[:0] = [{str(REFERENCE)!r}, {str(tmp_path)!r}]\n"
        "extensions = ['sphinx.ext.autodoc', 'docstring_check']\n"
        "autodoc_default_options = {'members': True, 'undoc-members': True}\n")
    (tmp_path / "index.rst").write_text("Stand-in\n========\n\n.. automodule:: standin\n")
    build = subprocess.run([sys.executable, "-m", "sphinx", "-W", "--keep-going", "-q", "-E", "-b", "dummy",
                            str(tmp_path), str(tmp_path / "out")], capture_output=True, text=True, timeout=300)
    if warning is None:
        assert build.returncode == 0, build.stderr
    else:
        assert build.returncode != 0 and warning in build.stderr, build.stderr
