"""Every strategy gives exactly the answers of the single-leaf tree, and trees have the shape
the surface area heuristic dictates."""

import random

import pytest

import meshgen
import reference
from conftest import ALGORITHMS
import quarvex
from quarvex import KDTree, PlaneSelectionAlgorithm

SPLITTING = ALGORITHMS[1:]


def random_rays(count, seed, low=-1.0, high=11.0):
    rng = random.Random(seed)
    rays = []
    for _ in range(count):
        origin = [rng.uniform(-5, 15) for _ in range(3)]
        origin[rng.randrange(3)] = rng.choice([low - 4, high + 4])  # outside the mesh's box
        target = [rng.uniform(low, high) for _ in range(3)]
        rays.append((origin, [t - o for t, o in zip(target, origin)]))
    return rays


def with_points(mesh, count, seed):
    """Adds point objects and rays aimed exactly at them from outside."""
    vertices, faces = [list(v) for v in mesh[0]], [list(f) for f in mesh[1]]
    rng = random.Random(seed)
    rays = []
    for _ in range(count):
        point = [rng.uniform(0, 10) for _ in range(3)]
        vertices.append(point)
        faces.append([len(vertices) - 1])
        origin = [-6.0, rng.uniform(-5, 15), rng.uniform(-5, 15)]
        rays.append((origin, [p - o for p, o in zip(point, origin)]))
    return (vertices, faces), rays


def scaled_sphere(subdivisions, dents, seed):
    vertices, faces = meshgen.icosphere(subdivisions, radius=5.0, dents=dents, seed=seed)
    return [[c + 5.0 for c in v] for v in vertices], faces


MESHES = [
    ("soup", lambda: meshgen.triangle_soup(1000, seed=1)),
    ("dense soup", lambda: meshgen.triangle_soup(700, seed=2, size=3.0)),
    ("dented sphere", lambda: scaled_sphere(3, 0.2, 3)),
    ("smooth sphere", lambda: scaled_sphere(3, 0.0, 0)),
]


@pytest.mark.parametrize("name, make", MESHES, ids=[m[0] for m in MESHES])
def test_strategies_agree_with_the_single_leaf(name, make):
    mesh, point_rays = with_points(make(), 15, seed=len(name))
    rays = random_rays(150, seed=len(name)) + point_rays
    reference = KDTree(*mesh, PlaneSelectionAlgorithm.NOTREE)
    expected = [reference.getIntersections(o, r) for o, r in rays]
    assert sum(map(len, expected)) > len(rays) // 2  # the rays do meet the mesh
    for algorithm in SPLITTING:
        lazy = KDTree(*mesh, algorithm)
        assert [lazy.getIntersections(o, r) for o, r in rays] == expected, algorithm.name
        assert [lazy.countIntersections(o, r) for o, r in rays] == [len(e) for e in expected]
        lazy.prebuildTree()
        assert [lazy.getIntersections(o, r) for o, r in rays] == expected, algorithm.name


def two_cubes():
    first, second = meshgen.cube(0.0, 1.0), meshgen.cube(0.0, 1.0)
    vertices = first[0] + [[x + 3.0, y, z] for x, y, z in second[0]]
    faces = first[1] + [[k + 8 for k in f] for f in second[1]]
    return vertices, faces


@pytest.mark.parametrize("algorithm", SPLITTING, ids=lambda a: a.name)
def test_hand_checked_trees(algorithm):
    # One cube: every candidate lies on a face of the cell, so the root is a leaf.
    cube = KDTree(*meshgen.cube(), algorithm).prebuildTree()
    assert str(cube) == "LeafNode ID: 0, Depth: 0\n"
    # Two unit cubes at x in [0, 1] and [3, 4]: x = 1 and x = 3 tie at cost 1 + 12 * 20/18;
    # the smaller coordinate wins. Each child's own best split leaves one side empty.
    row = KDTree(*two_cubes(), algorithm).prebuildTree()
    assert str(row) == ("SplitNode ID:  0, Depth: 0, Plane: (1, X)\nChildren; Lesser: 1; Greater: 2\n"
                        "LeafNode ID: 1, Depth: 1\nLeafNode ID: 2, Depth: 1\n")
    [(plane, cell)] = list(row.planes())
    assert (plane.axisCoordinate, plane.orientation.name) == (1.0, "X")
    assert (cell.minPoint, cell.maxPoint) == ([0.0, 0.0, 0.0], [4.0, 1.0, 1.0])
    # Two triangles: the best plane costs 1 + 20/18, more than not splitting at all.
    pair = KDTree([[0, 0, 0], [1, 1, 0], [1, 1, 1], [3, 0, 0], [4, 1, 0], [4, 1, 1]], [[0, 1, 2], [3, 4, 5]], algorithm)
    assert str(pair.prebuildTree()) == "LeafNode ID: 0, Depth: 0\n"


GRAZING = [
    # A ray lying in the root's split plane x = 1 meets cube 1's face at x = 1 along its edges,
    # from outside the cell and from inside it: both children are searched.
    ("in the split plane, from outside", [1, -1, 0.5], [0, 1, 0], 2),
    ("in the split plane, from inside", [1, 0.5, 0.5], [0, 1, 0], 1),
    # Along the cell's lower face z = 0, crossing the split plane inside the cell.
    ("on a cell face", [-1, 0.5, 0], [1, 0, 0], 4),
    # Along the upper face y = 1 of the root's cell, from outside it.
    ("in the cell's upper face", [-1, 1, 0.5], [1, 0, 0], 4),
]


@pytest.mark.parametrize("algorithm", SPLITTING, ids=lambda a: a.name)
@pytest.mark.parametrize("name, origin, ray, count", GRAZING, ids=[g[0] for g in GRAZING])
def test_grazing_rays(algorithm, name, origin, ray, count):
    assert KDTree(*two_cubes(), PlaneSelectionAlgorithm.NOTREE).countIntersections(origin, ray) == count
    assert KDTree(*two_cubes(), algorithm).countIntersections(origin, ray) == count
    assert KDTree(*two_cubes(), algorithm).prebuildTree().countIntersections(origin, ray) == count


def vertex_rays(vertices, count, seed):
    """Rays from outside aimed exactly at the mesh's vertices, where edges and corners meet."""
    rng = random.Random(seed)
    rays = []
    for vertex in rng.sample(list(vertices), count):
        origin = [-7.0, rng.uniform(-5, 15), rng.uniform(-5, 15)]
        rays.append((origin, [v - o for v, o in zip(vertex, origin)]))
    return rays


INSTRUCTION_SETS = quarvex._wideKernelTargets()


@pytest.mark.parametrize("target", INSTRUCTION_SETS)
@pytest.mark.parametrize("name, make", MESHES[::2], ids=[m[0] for m in MESHES[::2]])
def test_every_instruction_set_gives_the_exact_answers(target, name, make):
    """The wide kernels (the single-precision pre-tests of the leaf searches and of the prebuilt
    tree's wide hierarchy, whose walk runs its AVX2 build from AVX2 on), forced onto each
    instruction set this processor runs, leave every answer that of testing every object."""
    vertices, faces = make()
    rays = random_rays(120, seed=5) + vertex_rays(vertices, 60, seed=6)
    expected = [reference.intersections(vertices, faces, o, r) for o, r in rays]
    assert sum(map(len, expected)) > len(rays) // 2
    try:
        quarvex._forceWideKernelTarget(target)
        assert quarvex._wideKernelTarget() == target
        for tree in (KDTree(vertices, faces), KDTree(vertices, faces).prebuildTree()):
            origins, directions = [o for o, _ in rays], [r for _, r in rays]
            assert [tree.getIntersections(o, r) for o, r in rays] == expected
            assert tree.countIntersectionsBatch(origins, directions).tolist() == [len(e) for e in expected]
            first = tree.firstHits(origins, directions)
            for i, (o, r) in enumerate(rays):
                hit = reference.first_hit(vertices, faces, o, r)
                assert (first.objectIds[i], first.t[i]) == ((hit[1], hit[0]) if hit else (-1, float("inf")))
    finally:
        quarvex._forceWideKernelTarget("")


def test_an_unknown_instruction_set_is_refused():
    with pytest.raises(ValueError):
        quarvex._forceWideKernelTarget("no such set")
    assert quarvex._wideKernelTarget() in INSTRUCTION_SETS
