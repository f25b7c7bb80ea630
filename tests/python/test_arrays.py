"""Meshes from NumPy arrays: the same checks, trees and answers as the list form, without a
Python call per element; clear errors for arrays that are not a mesh."""

import numpy as np
import pytest

import meshgen
from conftest import ALGORITHMS
from quarvex import KDTree, PlaneSelectionAlgorithm
from test_batch import boundary_rays


def sphere_with_points():
    vertices, faces = meshgen.icosphere(3, radius=5.0, dents=0.1, seed=4)
    return np.array(vertices), np.array(faces)


def planes(tree):
    return [(p.axisCoordinate, p.orientation, c.minPoint, c.maxPoint) for p, c in tree.planes()]


@pytest.mark.parametrize("algorithm", ALGORITHMS, ids=lambda a: a.name)
def test_arrays_and_lists_give_the_same_tree_and_answers(algorithm):
    vertices, faces = sphere_with_points()
    origins, rays = boundary_rays((vertices.tolist(), faces.tolist()), 80, seed=3)
    from_lists = KDTree(vertices.tolist(), faces.tolist(), algorithm)
    expected = from_lists.countIntersectionsBatch(origins, rays).tolist()
    expected_points = [from_lists.getIntersections(o.tolist(), r.tolist()) for o, r in zip(origins, rays)]
    for tree in (KDTree(vertices, faces, algorithm), KDTree((vertices, faces), algorithm),
                 KDTree(vertices, faces, algorithm=algorithm)):
        assert tree.countIntersectionsBatch(origins, rays).tolist() == expected
        assert [tree.getIntersections(o.tolist(), r.tolist()) for o, r in zip(origins, rays)] == expected_points
        assert str(tree.prebuildTree()) == str(from_lists.prebuildTree())
        assert planes(tree) == planes(from_lists)
        assert [g.vertex_indices() for g in tree.geometry()] == faces.tolist()


def test_point_objects_from_an_array():
    points = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [2.0, 0.05, 0.0]])
    tree = KDTree(points, np.arange(3).reshape(3, 1))
    assert tree.getIntersections([-1, 0, 0], [1, 0, 0]) == [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [2.0, 0.0, 0.0]]


def test_the_tree_keeps_no_reference_to_the_arrays():
    vertices, faces = sphere_with_points()
    tree = KDTree(vertices, faces)
    before = tree.countIntersections([-9, 0.1, 0.2], [1, 0, 0])
    vertices[:] = 100.0
    faces[:] = 0
    assert tree.countIntersections([-9, 0.1, 0.2], [1, 0, 0]) == before == 2


V, F = sphere_with_points()
WIDE = np.zeros((len(V), 6))
WIDE[:, ::2] = V

ACCEPTED = [
    ("float32 vertices, widened exactly", V.astype(np.float32), F),
    ("int32 faces", V, F.astype(np.int32)),
    ("uint16 faces", V, F.astype(np.uint16)),
    ("uint64 faces", V, F.astype(np.uint64)),
    ("integer vertices", np.round(V * 100).astype(np.int64), F),
    ("Fortran order", np.asfortranarray(V), np.asfortranarray(F)),
    ("strided views", WIDE[:, ::2], np.repeat(F, 2, axis=0)[::2]),
]


@pytest.mark.parametrize("name, vertices, faces", ACCEPTED, ids=[a[0] for a in ACCEPTED])
def test_accepted_arrays(name, vertices, faces):
    tree = KDTree(vertices, faces)
    reference = KDTree(np.asarray(vertices, dtype=np.float64).tolist(), np.asarray(faces).astype(int).tolist())
    assert str(tree.prebuildTree()) == str(reference.prebuildTree())
    assert tree.getIntersections([-9, 0.1, 0.2], [1, 0, 0]) == reference.getIntersections([-9, 0.1, 0.2], [1, 0, 0])


def test_empty_arrays_make_an_empty_tree():
    tree = KDTree(np.zeros((0, 3)), np.zeros((0, 3), dtype=np.int64))
    assert tree.countIntersections([0, 0, 0], [1, 0, 0]) == 0 and tree.getIntersections([0, 0, 0], [1, 0, 0]) == []


BIG = np.uint64(2**63 + 5)
# Several bad vertices far apart: the error names the first.
SCATTERED = np.zeros((100_000, 3))
SCATTERED[[30_000, 70_000, 90_000], [0, 1, 2]] = [np.inf, np.nan, -np.inf]
REFUSED = [
    ("faces of four", V, np.hstack([F, F[:, :1]]), ValueError, r"shape \(m, 3\) for triangles or \(m, 1\)"),
    ("1-D vertices", V.ravel(), F, ValueError, r"vertices must have shape \(n, 3\)"),
    ("3-D faces", V, F[:, :, None], ValueError, "faces must have shape"),
    ("1-D empty faces", V, np.array([], dtype=np.int64), ValueError, "faces must have shape"),
    ("object vertices", V.astype(object), F, TypeError, "vertices must be an array of real numbers, not of dtype object"),
    ("bool vertices", V > 0, F, TypeError, "not of dtype bool"),
    ("text vertices", V.astype(str), F, TypeError, "real numbers"),
    ("float faces", V, F.astype(float), TypeError, "faces must be an array of integers"),
    ("bool faces", V, F > 5, TypeError, "faces must be an array of integers"),
    ("object faces", V, F.astype(object), TypeError, "faces must be an array of integers"),
    ("negative index", V, np.where(F == 7, -1, F), RuntimeError, "refers to vertex -1, but the mesh has"),
    ("index past the vertices", V, np.where(F == 7, len(V), F), RuntimeError, f"refers to vertex {len(V)}, but"),
    ("huge unsigned index, not wrapped", V, np.where(F == 7, BIG, F.astype(np.uint64)), RuntimeError,
     f"refers to vertex {2**63 + 5}, but"),
    ("a NaN vertex", np.where(V == V[5, 0], np.nan, V), F, RuntimeError, "non-finite coordinate"),
    ("the first of far-apart bad vertices", SCATTERED, F, RuntimeError, r"vertex 30000 has a non-finite coordinate"),
]


@pytest.mark.parametrize("name, vertices, faces, error, text", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_arrays(name, vertices, faces, error, text):
    with pytest.raises(error, match=text):
        KDTree(vertices, faces)
    with pytest.raises(error, match=text):
        KDTree((vertices, faces), PlaneSelectionAlgorithm.NOTREE)


def test_mixed_meshes_still_come_as_lists():
    vertices, faces = V.tolist() + [[0.0, 0.0, 9.0]], F.tolist() + [[len(V)]]
    tree = KDTree(np.array(vertices), faces)  # a list of index lists: read as sequences
    assert tree.countIntersections([0.0, 0.05, -9], [0, 0, 1]) == 3


def masked(array, row=1):
    values = np.ma.masked_array(np.asarray(array))
    values[row] = np.ma.masked  # a row the caller meant to leave out
    return values


ORIGINS = np.array([[-9.0, 0.1, 0.2], [0.1, -9.0, 0.2], [0.2, 0.1, -9.0]])
MASKED = [
    # (name, call, message fragment): masks would be dropped by the conversion, keeping the values under them
    ("vertices", lambda: KDTree(masked(V), F), "vertices must not be a masked array"),
    ("faces", lambda: KDTree(V, masked(F)), "faces must not be a masked array"),
    ("both, as one tuple", lambda: KDTree((masked(V), masked(F))), "must not be a masked array"),
    ("vertices beside face lists", lambda: KDTree(masked(V), F.tolist()), "vertex must not be a masked array"),
    ("faces beside vertex lists", lambda: KDTree(V.tolist(), masked(F)), "faces must not be a masked array"),
    ("a list of masked vertex rows", lambda: KDTree([masked(v, 0) for v in V], F.tolist()), "vertex 0 must not be"),
    ("nothing masked", lambda: KDTree(np.ma.masked_array(V), F), "vertices must not be a masked array"),
    ("origins", lambda: KDTree(V, F).countIntersectionsBatch(masked(ORIGINS), -ORIGINS), "origins must not be"),
    ("one masked origin", lambda: KDTree(V, F).countIntersectionsBatch(masked([0.0, 0.0, 9.0]), ORIGINS),
     "origins must not be"),
    ("rays", lambda: KDTree(V, F).getIntersectionsBatch(ORIGINS, masked(-ORIGINS)), "rays must not be"),
    ("points", lambda: KDTree(V, F).contains(masked(ORIGINS)), "points must not be a masked array"),
    ("a list of masked points", lambda: KDTree(V, F).contains(list(masked(ORIGINS))), "points row 0 must not be"),
]


@pytest.mark.parametrize("name, call, fragment", MASKED, ids=[m[0] for m in MASKED])
def test_masked_arrays_are_refused(name, call, fragment):
    with pytest.raises(TypeError, match="numpy.ma.MaskedArray") as caught:
        call()
    assert fragment in str(caught.value)
