"""Nonsense from a Python caller ends in a precise exception, and the module keeps working."""

import math

import pytest

import meshgen
import quarvex
from quarvex import Box, KDTree, Plane

V, F = meshgen.tetrahedron()
NAN, INF = math.nan, math.inf


def long_path(tmp_path):
    return str(tmp_path / ("x" * 5000 + ".off"))


CASES = [
    # (name, call, exception, message fragment or None)
    ("vertices not a sequence", lambda p: KDTree(5, F), TypeError, None),
    ("vertex of two coordinates", lambda p: KDTree([[0, 0]] + V[1:], F), TypeError, None),
    ("vertex of four coordinates", lambda p: KDTree([[0, 0, 0, 0]] + V[1:], F), TypeError, None),
    ("coordinate as text", lambda p: KDTree([["a", 0, 0]] + V[1:], F), TypeError, None),
    ("faces as text", lambda p: KDTree(V, "012"), TypeError, None),
    ("negative index", lambda p: KDTree(V, [[0, -1, 2]]), TypeError, None),
    ("index beyond 64 bits", lambda p: KDTree(V, [[0, 2**64, 2]]), TypeError, None),
    ("float index", lambda p: KDTree(V, [[0, 1.0, 2]]), TypeError, None),
    ("index past the vertices", lambda p: KDTree(V, [[0, 1, 4]]), RuntimeError, "face 0 refers to vertex 4"),
    ("huge index", lambda p: KDTree(V, [[2**64 - 1]]), RuntimeError, "refers to vertex 18446744073709551615"),
    ("NaN vertex", lambda p: KDTree([[NAN, 0, 0]] + V[1:], F), RuntimeError, "non-finite"),
    ("infinite vertex", lambda p: KDTree([[0, -INF, 0]] + V[1:], F), RuntimeError, "non-finite"),
    ("unknown algorithm", lambda p: KDTree(V, F, 9), TypeError, None),
    ("NaN origin", lambda p: KDTree(V, F).countIntersections([NAN, 0, 0], [1, 0, 0]), ValueError, "finite"),
    ("infinite ray", lambda p: KDTree(V, F).getIntersections([0, 0, 0], [INF, 0, 0]), ValueError, "finite"),
    ("zero ray", lambda p: KDTree(V, F).countIntersections([0, 0, 0], [0, 0, 0]), ValueError, "zero vector"),
    ("ray of two components", lambda p: KDTree(V, F).countIntersections([0, 0, 0], [1, 0]), TypeError, None),
    ("path as bytes, missing", lambda p: KDTree(b"a.node", b"a.face"), RuntimeError, "does not exist"),
    ("missing file", lambda p: KDTree(str(p / "none.node"), str(p / "none.face")), RuntimeError, "does not exist"),
    ("directory as mesh", lambda p: KDTree(str(p), ""), IndexError, None),
    ("very long path", lambda p: KDTree(long_path(p), ""), RuntimeError, "File name too long"),
    ("empty file", lambda p: KDTree(str(write(p / "e.off", "")), ""), RuntimeError, "no points"),
    ("garbage ply", lambda p: KDTree(str(write(p / "g.ply", "ply\nnonsense\n")), ""), RuntimeError, None),
    ("face file of the wrong vertices", lambda p: KDTree(*pair(p, faces="1 0\n0 0 1 9\n")), RuntimeError, None),
    ("point outside a box as polygon", lambda p: Box().clipToVoxel([[1, 1, 1]]), RuntimeError, "Single Point"),
    ("plane compared with a box", lambda p: Plane() == Box(), TypeError, None),
]


def write(path, text):
    path.write_text(text)
    return path


def pair(tmp_path, faces):
    node, _ = meshgen.write_node_face(tmp_path / "t", V, F)
    face = write(tmp_path / "t.face", faces)
    return str(node), str(face)


@pytest.mark.parametrize("name, call, exception, fragment", CASES, ids=[c[0] for c in CASES])
def test_bad_input_raises_precisely(tmp_path, name, call, exception, fragment):
    with pytest.raises(exception) as caught:
        call(tmp_path)
    if fragment is not None:
        assert fragment in str(caught.value)
    # The module is still healthy.
    assert KDTree(V, F).countIntersections([0.1, 0.2, -1], [0, 0, 1]) == 2
