import gc
import re

import pytest

import meshgen
import quarvex
from quarvex import KDTree, PlaneSelectionAlgorithm

LOG_LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[KDTREE_LOGGER\] \[(\w+)\] (.*)$")


def log_messages(text):
    return [LOG_LINE.match(line).group(2) for line in text.splitlines() if LOG_LINE.match(line)]


def approx_points(points):
    return [pytest.approx(p, abs=1e-12) for p in points]


CUBE_RAYS = [
    # name, origin, ray, expected sorted points
    ("through two faces", [-1, 0.3, 0.6], [1, 0, 0], [[0, 0.3, 0.6], [1, 0.3, 0.6]]),
    ("from inside", [0.5, 0.3, 0.6], [1, 0, 0], [[1, 0.3, 0.6]]),
    ("along a face diagonal edge", [-1, 0.5, 0.5], [1, 0, 0], [[0, 0.5, 0.5], [1, 0.5, 0.5]]),
    ("through two vertices", [-1, 0, 0], [1, 0, 0], [[0, 0, 0], [1, 0, 0]]),
    ("lying in a face's plane", [-1, 0.5, 0], [1, 0, 0], [[0, 0.5, 0], [1, 0.5, 0]]),
    ("missing", [-1, 2, 0.5], [1, 0, 0], []),
    ("pointing away", [-1, 0.5, 0.5], [-1, 0, 0], []),
    ("downwards, unnormalised", [0.25, 0.75, 5], [0, 0, -3], [[0.25, 0.75, 0], [0.25, 0.75, 1]]),
]


@pytest.mark.parametrize("name, origin, ray, points", CUBE_RAYS, ids=[c[0] for c in CUBE_RAYS])
def test_cube_known_answers(algorithm, name, origin, ray, points):
    tree = KDTree(*meshgen.cube(), algorithm)
    assert tree.getIntersections(origin, ray) == points
    assert tree.countIntersections(origin, ray) == len(points)


TETRAHEDRON_RAYS = [
    ("up through base and slanted face", [0.1, 0.2, -1], [0, 0, 1], [[0.1, 0.2, 0.0], [0.1, 0.2, 0.7]]),
    ("through the apex", [0, 0, 2], [0, 0, -1], [[0, 0, 0], [0, 0, 1]]),
    ("oblique from outside", [-1, 0.25, 0.25], [1, 0, 0], [[0, 0.25, 0.25], [0.5, 0.25, 0.25]]),
    ("parallel to the base, above it", [-1, 0.2, 0.2], [0, 1, 0], []),
]


@pytest.mark.parametrize("name, origin, ray, points", TETRAHEDRON_RAYS, ids=[c[0] for c in TETRAHEDRON_RAYS])
def test_tetrahedron_known_answers(algorithm, name, origin, ray, points):
    tree = KDTree(*meshgen.tetrahedron(), algorithm)
    assert tree.getIntersections(origin, ray) == approx_points(points)


@pytest.mark.parametrize("origin, ray, count", [
    ([-3, 0.01, 0.02], [1, 0, 0], 2),          # through the centre
    ([0.01, 0.02, 0.03], [0.3, 0.5, 0.7], 1),  # from inside
    ([3, 3, 3], [1, 1, 1], 0),                 # pointing away
    ([-3, 2, 0.05], [1, 0, 0], 0),             # passes above
])
def test_icosphere_counts(algorithm, origin, ray, count):
    tree = KDTree(*meshgen.icosphere(3), algorithm)
    assert tree.countIntersections(origin, ray) == count


def test_point_objects_are_hit_on_the_whole_line(algorithm):
    vertices = [[0, 0, 0], [5, 0.05, 0], [9, 1, 1]]
    tree = KDTree(vertices, [[0], [1], [2]], algorithm)
    # Points behind the origin count too; the hit is the foot of the perpendicular.
    assert tree.getIntersections([2, 0, 0], [1, 0, 0]) == [[0, 0, 0], [5, 0, 0]]


def test_empty_tree():
    tree = KDTree([], [])
    assert tree.countIntersections([0, 0, 0], [1, 0, 0]) == 0
    assert tree.getIntersections([0, 0, 0], [1, 0, 0]) == []
    assert list(tree.planes()) == []


def test_constructor_overloads_and_algorithm_argument():
    v, f = meshgen.cube()
    for tree in (KDTree(v, f), KDTree(v, f, PlaneSelectionAlgorithm.NOTREE), KDTree(v, f, algorithm=0),
                 KDTree((v, f)), KDTree(tuple(map(tuple, v)), f)):
        assert tree.countIntersections([-1, 0.3, 0.6], [1, 0, 0]) == 2
    for bad in [lambda: KDTree(v, f, 7), lambda: KDTree(v), lambda: KDTree("abc", f), lambda: KDTree(v, [[-1, 0, 1]]),
                lambda: KDTree(v, f, "LOG"), lambda: KDTree([[0, 0]], [])]:
        with pytest.raises(TypeError):
            bad()
    assert list(PlaneSelectionAlgorithm) == [PlaneSelectionAlgorithm.LOG, PlaneSelectionAlgorithm.LOGSQUARED,
                                             PlaneSelectionAlgorithm.QUADRATIC, PlaneSelectionAlgorithm.NOTREE]


@pytest.mark.parametrize("vertices, faces, message", [
    ([[0, 0, 0]], [[0, 1, 2]], "KDTree: face 0 refers to vertex 1, but the mesh has 1 vertices"),
    ([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2], [2, 3, 2**63]], "KDTree: face 1 refers to vertex 3"),
    ([[0, 0, float("nan")]], [], r"KDTree: vertex 0 has a non-finite coordinate \(0, 0, nan\)"),
    ([[0, 0, 0], [float("inf"), 0, 0]], [[0]], r"KDTree: vertex 1 has a non-finite coordinate \(inf, 0, 0\)"),
    # Several bad vertices far apart: the error names the first.
    ([[0, 0, 0]] * 30_000 + [[0, float("nan"), 0]] + [[0, 0, 0]] * 30_000 + [[float("inf"), 0, 0]], [[0]],
     r"KDTree: vertex 30000 has a non-finite coordinate \(0, nan, 0\)"),
])
def test_bad_meshes_are_refused(vertices, faces, message):
    with pytest.raises(RuntimeError, match=message):
        KDTree(vertices, faces)


@pytest.mark.parametrize("origin, ray", [
    ([0, 0, 0], [0, 0, 0]),
    ([float("nan"), 0, 0], [1, 0, 0]),
    ([0, 0, 0], [1, float("inf"), 0]),
])
def test_bad_rays_are_refused(origin, ray):
    tree = KDTree(*meshgen.cube())
    with pytest.raises(ValueError, match="KDTree: "):
        tree.countIntersections(origin, ray)
    with pytest.raises(ValueError):
        tree.getIntersections(origin, ray)


@pytest.mark.parametrize("algorithm", [PlaneSelectionAlgorithm.NOTREE, PlaneSelectionAlgorithm.LOG])
@pytest.mark.parametrize("prebuilt", [False, True])
def test_invalid_face_fails_the_query_and_leaves_the_tree_usable(algorithm, prebuilt):
    tree = KDTree([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], [[0, 1, 2], [0, 3]], algorithm)
    if prebuilt:
        tree.prebuildTree()
    message = r"^Error: rayIntersectsObject called with neither a triangle nor a point\.$"
    # Through the triangle, then beside it: a leaf that holds such a face is never passed over,
    # however far its triangles lie from the ray, and the second time as the first.
    for origin in ([0.25, 0.25, 1], [0.9, 0.9, 1], [0.9, 0.9, 1]):
        with pytest.raises(RuntimeError, match=message):
            tree.countIntersections(origin, [0, 0, -1])
    if algorithm == PlaneSelectionAlgorithm.NOTREE:
        assert str(tree).startswith("LeafNode ID: 0")


def test_printing_and_prebuild(capsys):
    tree = KDTree(*meshgen.triangle_soup(200, seed=3), PlaneSelectionAlgorithm.LOG)
    assert str(tree) == "KDTree rootNode is empty!"
    tree.printTree()
    assert capsys.readouterr().out == "KDTree rootNode is empty!\n"
    assert tree.prebuildTree() is tree
    text = str(tree)
    assert text.startswith("SplitNode ID:  0, Depth: 0, Plane: (")
    assert "None" not in text  # fully built
    ids = [int(m) for m in re.findall(r"ID: +(\d+)", text)]
    assert ids[0] == 0 and len(ids) == len(set(ids))
    tree.printTree()
    assert capsys.readouterr().out == text + "\n"


def test_lazy_tree_prints_only_what_queries_built():
    tree = KDTree(*meshgen.triangle_soup(200, seed=3))
    tree.countIntersections([-5, 5, 5], [1, 0, 0])
    assert "None" in str(tree)


@pytest.mark.parametrize("algorithm", [PlaneSelectionAlgorithm.LOG, PlaneSelectionAlgorithm.LOGSQUARED])
def test_prebuild_after_lazy_queries_gives_the_tree_of_a_fresh_prebuild(algorithm):
    # prebuildTree finishes the side a query made before the other: the order of the builds
    # must not change the tree.
    v, f = meshgen.triangle_soup(400, seed=8)
    fresh = KDTree(v, f, algorithm).prebuildTree()
    lazy = KDTree(v, f, algorithm)
    for origin, ray in [([-5, 5, 5], [1, 0, 0]), ([5, -5, 5], [0.1, 1, 0.2])]:
        lazy.countIntersections(origin, ray)
    assert "None" in str(lazy)
    assert str(lazy.prebuildTree()) == str(fresh)


def test_planes_walk_the_split_nodes_breadth_first():
    v, f = meshgen.triangle_soup(300, seed=5)
    tree = KDTree(v, f)
    planes = list(tree.planes())
    assert quarvex.plane_iterator.__module__ == "quarvex"
    first_plane, first_cell = planes[0]
    assert isinstance(first_plane, quarvex.Plane) and isinstance(first_cell, quarvex.Box)
    xs, ys, zs = zip(*v)
    assert first_cell.minPoint == [min(xs), min(ys), min(zs)]
    assert first_cell.maxPoint == [max(xs), max(ys), max(zs)]
    split_nodes = len(re.findall("SplitNode ID", str(tree)))
    assert len(planes) == split_nodes  # iterating built the whole tree
    assert list(KDTree(v, f, PlaneSelectionAlgorithm.NOTREE).planes()) == []


def test_geometry_iterator_copies_and_keeps_its_tree_alive():
    v, f = meshgen.cube()
    iterator = KDTree(v, f).geometry()  # the tree has no other reference
    gc.collect()
    objects = list(iterator)
    assert [o.vertex_indices() for o in objects] == f
    assert objects[0].vertices() == [v[k] for k in f[0]]
    objects[0].vertex_indices().append(99)
    assert objects[0].vertex_indices() == f[0]
    with pytest.raises(StopIteration):
        next(iterator)
    with pytest.raises(StopIteration):
        next(iterator)
    with pytest.raises(TypeError):
        quarvex.GeometryObject()
    planes = KDTree(*meshgen.triangle_soup(100, seed=2)).planes()
    gc.collect()
    assert len(list(planes)) > 0


def test_info_log_lines(capfd):
    v, f = meshgen.cube()
    tree = KDTree(v, f)
    tree.countIntersections([-1, 0.3, 0.6], [1, 0, 0])
    tree.getIntersections([-1, 0.3, 0.6], [1, 0, 0])
    tree.prebuildTree()
    assert log_messages(capfd.readouterr().out) == [
        "KDTree: Constructing from vertices and faces",
        "KDTree: getIntersections finished",
        "KDTree: Intersections counted: 2",
        "KDTree: getIntersections finished",
        "KDTree: prebuildTree called",
        "KDTree: prebuildTree finished",
    ]
