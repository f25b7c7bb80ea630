"""Closest points, distances, winding numbers and signed distances: every strategy, lazy or
prebuilt, answers closestPoints exactly as testing every object does (NOTREE, and the Python
replica of the point-triangle function, bit for bit); winding numbers stay within their tolerance
of the exact sum; and the winding-number vote is right where the ray vote cannot be."""

import itertools
import math
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import meshgen
import reference
from conftest import ALGORITHMS
from quarvex import KDTree, PlaneSelectionAlgorithm
from test_exact_answers import cubes, meshes

NOTREE = PlaneSelectionAlgorithm.NOTREE


def bits(values):
    return np.ascontiguousarray(values, dtype=np.float64).view(np.uint64)


def trees(mesh):
    for algorithm, prebuilt in itertools.product(ALGORITHMS, (False, True)):
        tree = KDTree(*mesh, algorithm)
        yield tree.prebuildTree() if prebuilt else tree, (algorithm.name, "prebuilt" if prebuilt else "lazy")


def expected_closest(mesh, points, max_distance=math.inf):
    found = [reference.closest_point(*mesh, p, max_distance) for p in points]
    distances = np.array([f[0] if f else math.inf for f in found])
    ids = np.array([f[1] if f else -1 for f in found])
    closest = np.array([f[2] if f else [math.nan] * 3 for f in found]).reshape(-1, 3)
    return distances, ids, closest


def assert_closest(got, distances, ids, closest, where):
    assert got.objectIds.tolist() == ids.tolist(), where
    assert np.array_equal(bits(got.distances), bits(distances)), where
    assert np.array_equal(bits(got.points), bits(closest)), where


@st.composite
def query_points(draw, mesh):
    """Points on vertices, edges and faces, just off them, inside boxes, far away, beyond thin parts."""
    vertices, faces = mesh
    points = []
    for _ in range(draw(st.integers(1, 10))):
        face = faces[draw(st.integers(0, len(faces) - 1))]
        corners = [vertices[k] for k in face] * 3
        kind = draw(st.sampled_from(["vertex", "edge", "face", "off face", "grid", "far", "random"]))
        s, t = draw(st.sampled_from([0.0, 0.5, 0.25, 1.0, 1 / 3])), draw(st.sampled_from([0.0, 0.5, 1 / 3]))
        on = [a + s * (b - a) + t * (c - a) for a, b, c in zip(*corners[:3])]
        if kind == "vertex":
            points.append(list(corners[draw(st.integers(0, 2))]))
        elif kind == "edge":
            points.append([a + s * (b - a) for a, b in zip(*corners[:2])])
        elif kind == "face":
            points.append(on)
        elif kind == "off face":
            offset = draw(st.lists(st.sampled_from([0.0, 1e-9, -0.3, 0.5, 2.0]), min_size=3, max_size=3))
            points.append([c + o for c, o in zip(on, offset)])
        elif kind == "grid":
            points.append(draw(st.lists(st.sampled_from([-2.0, -0.5, 0.0, 0.5, 1.0, 1.5, 3.0]), min_size=3,
                                        max_size=3)))
        elif kind == "far":
            points.append(draw(st.lists(st.sampled_from([-1e6, 40.0, 1e3]), min_size=3, max_size=3)))
        else:
            points.append(draw(st.lists(st.floats(-20, 20), min_size=3, max_size=3)))
    return points


@st.composite
def point_scenes(draw):
    mesh = draw(meshes())
    return mesh, draw(query_points(mesh))


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(point_scenes())
# Collinear and repeated corners: the face case's weights are 0/0; the edges answer.
@example((([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [2.0, 0.0, 0.0], [0.0, 1.0, 1.0]], [[0, 1, 2], [0, 0, 3]]),
          [[1.0, 1.0, 0.0], [0.5, 0.5, 0.5], [3.0, -1.0, 0.0]]))
@example((cubes([(1, 1, 0), (3, 2, 2)]), [[1.5, 1.5, 0.5], [2.0, 2.0, 1.0], [-3.0, 1.0, 1.0]]))
def test_every_strategy_finds_the_closest_point_that_testing_every_object_finds(scene):
    mesh, points = scene
    distances, ids, closest = expected_closest(mesh, points)
    for tree, where in trees(mesh):
        assert_closest(tree.closestPoints(points), distances, ids, closest, where)
        assert np.array_equal(bits(tree.distances(points)), bits(distances)), where


@settings(max_examples=20, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.integers(0, 2**32 - 1), st.integers(50, 800), st.sampled_from([0.05, 0.3, 3.0]))
def test_deep_trees_find_the_closest_point_of_testing_every_object(seed, count, size):
    # Trees many levels deep, points near the soup and all around it: the searches pass many
    # cells and boxes, and pick between many near objects.
    vertices, faces = meshgen.triangle_soup(count, seed=seed, size=size)
    rng = np.random.default_rng(seed)
    corners = np.asarray(vertices)[np.asarray(faces)]
    near = corners[rng.integers(len(faces), size=60)].mean(axis=1) + rng.normal(0, size, (60, 3))
    points = np.concatenate([near, rng.uniform(-5, 15, (60, 3))])
    mesh = (vertices, faces + [[k] for k in range(0, len(vertices), 97)])
    notree = KDTree(*mesh, NOTREE).closestPoints(points, 2.0)
    for tree, where in trees(mesh):
        assert_closest(tree.closestPoints(points, 2.0), notree.distances, notree.objectIds, notree.points, where)
    # NOTREE itself is the brute force: it answers as the replica does.
    assert_closest(KDTree(*mesh, NOTREE).closestPoints(points[:8], 2.0), *expected_closest(mesh, points[:8], 2.0),
                   "NOTREE")


def test_of_objects_at_the_same_distance_the_lowest_names_the_closest_point():
    # A square doubled (faces 2, 3 repeat 1, 0 in another order) and a point object on its corner.
    vertices = [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]]
    faces = [[0, 2, 3], [0, 1, 2], [1, 2, 0], [3, 0, 2], [2]]
    points = [[0.7, 0.2, 1.0], [0.2, 0.7, -1.0], [0.5, 0.5, 3.0], [1.5, 1.5, 0.0], [2.0, 2.0, 2.0]]
    for tree, where in trees((vertices, faces)):
        got = tree.closestPoints(points)
        # The diagonal's points belong to faces 0 and 1; the corner (1, 1, 0) to every face and the point.
        assert got.objectIds.tolist() == [1, 0, 0, 0, 0], where
        assert got.points.tolist() == [[0.7, 0.2, 0.0], [0.2, 0.7, 0.0], [0.5, 0.5, 0.0], [1, 1, 0], [1, 1, 0]], where


def test_a_distance_bound_leaves_what_lies_beyond_it():
    tree = KDTree([[0, 0, 0], [1, 0, 0], [0, 1, 0], [5, 5, 5]], [[0, 1, 2], [3]])
    points = [[0.2, 0.2, 2.0], [0.2, 0.2, 2.5], [5.0, 5.0, 6.5], [1.0, 0.0, 0.0]]
    got = tree.closestPoints(points, maxDistance=2.0)
    # At the bound itself it counts; beyond it: inf, -1, NaN.
    assert got.distances.tolist() == [2.0, math.inf, 1.5, 0.0]
    assert got.objectIds.tolist() == [0, -1, 1, 0]
    assert np.isnan(got.points[1]).all() and got.points[2].tolist() == [5, 5, 5]
    assert tree.closestPoints(points, 0.0).objectIds.tolist() == [-1, -1, -1, 0]
    # An empty batch, and a mesh of no object.
    assert tree.closestPoints(np.empty((0, 3))).points.shape == (0, 3)
    assert KDTree([[0, 0, 0]], np.empty((0, 3), dtype=np.int64)).distances([[1, 2, 3]]).tolist() == [math.inf]


def sphere_with_holes(subdivisions=3, hole=0.35):
    """An icosphere without the faces whose centroids lie near the poles: open where x is +-1."""
    vertices, faces = meshgen.icosphere(subdivisions)
    v = np.asarray(vertices)
    kept = [f for f in faces if abs(v[f].mean(axis=0)[0]) < 1 - hole]
    return vertices, kept


def two_overlapping_spheres():
    """Two closed spheres, the second moved into the first, as one soup: their overlap has winding 2."""
    vertices, faces = meshgen.icosphere(3)
    moved = (np.asarray(vertices) + [0.8, 0, 0]).tolist()
    return vertices + moved, faces + [[k + len(vertices) for k in f] for f in faces]


@pytest.mark.parametrize("tolerance", [0.0, 1e-4, 1e-2, 0.2])
@pytest.mark.parametrize("make", [lambda: meshgen.icosphere(3, dents=0.2, seed=4), sphere_with_holes,
                                  two_overlapping_spheres], ids=["dented sphere", "sphere with holes", "two spheres"])
def test_winding_numbers_stay_within_their_tolerance_of_the_exact_sum(make, tolerance):
    mesh = make()
    rng = np.random.default_rng(5)
    points = np.concatenate([rng.uniform(-2, 2.5, (150, 3)), rng.normal(0, 0.6, (100, 3)),
                             np.asarray(mesh[0])[rng.integers(len(mesh[0]), size=20)] * 1.001])
    exact = reference.winding_numbers(*mesh, points)
    got = [tree.windingNumbers(points, tolerance) for tree, _ in itertools.islice(trees(mesh), 0, None, 3)]
    for numbers in got:
        assert np.abs(numbers - exact).max() <= tolerance + 1e-9
    # Every strategy groups its triangles alike where the tolerance is 0: all of them sum every one.
    if tolerance == 0:
        for numbers in got:
            np.testing.assert_allclose(numbers, exact, rtol=0, atol=1e-11)


def test_on_a_closed_mesh_every_point_off_the_surface_rounds_to_its_side():
    vertices, faces = meshgen.icosphere(3, dents=0.15, seed=2)
    rng = np.random.default_rng(6)
    points = rng.uniform(-1.5, 1.5, (3000, 3))
    tree = KDTree(vertices, faces)
    # Away from the surface: farther than the tolerance's reach of a sign error.
    far = tree.distances(points) > 1e-2
    inside = tree.contains(points)
    numbers = tree.windingNumbers(points)
    assert np.array_equal(np.round(numbers[far]), inside[far].astype(float))
    assert np.array_equal(tree.contains(points, method="winding")[far], inside[far])
    signed = tree.signedDistances(points)
    assert np.array_equal(np.abs(signed), tree.distances(points))
    assert np.array_equal(signed[far] < 0, inside[far])


def test_point_objects_add_no_winding_and_no_volume():
    vertices, faces = meshgen.icosphere(2)
    with_points = (vertices + [[0, 0, 0], [3, 0, 0]], faces + [[len(vertices)], [len(vertices) + 1]])
    points = [[0.1, 0.2, 0.0], [3.0, 0.0, 0.1], [2.0, 2.0, 2.0]]
    # The points change the tree, and so the order of the sums: equal up to rounding.
    np.testing.assert_allclose(KDTree(*with_points).windingNumbers(points, 0.0),
                               reference.winding_numbers(vertices, faces, points), rtol=0, atol=1e-12)
    # The distance does see them: the second point is 0.1 from the point object at (3, 0, 0).
    assert KDTree(*with_points).closestPoints(points).objectIds[1] == len(faces) + 1


NAMED_INSIDE = [
    # Holes at the poles: rays along their fixed directions leave through them or not, at random.
    ("a sphere with holes", sphere_with_holes, [[0, 0, 0], [0.3, 0.2, -0.1], [0, 0.5, 0.5], [1.5, 0, 0], [0, 1.4, 0]],
     [True, True, True, False, False]),
    # Two spheres as one soup: a ray from the overlap crosses both, an even number of times.
    ("two overlapping spheres", two_overlapping_spheres, [[0.4, 0, 0], [0.3, 0.1, 0.1], [-0.5, 0, 0], [1.3, 0, 0],
                                                           [0.4, 1.5, 0]], [True, True, True, True, False]),
]


@pytest.mark.parametrize("name, make, points, inside", NAMED_INSIDE, ids=[n[0] for n in NAMED_INSIDE])
def test_the_winding_vote_is_right_where_the_ray_vote_is_not(name, make, points, inside):
    mesh = make()
    for tree, where in itertools.islice(trees(mesh), 0, None, 3):
        assert tree.contains(points, method="winding").tolist() == inside, where
        assert (tree.signedDistances(points) < 0).tolist() == inside, where
    assert KDTree(*mesh).contains(points).tolist() != inside
    assert KDTree(*mesh).contains(points, method="rays").tolist() == KDTree(*mesh).contains(points).tolist()


BAD = [
    ("closestPoints", "a NaN row", lambda t: t.closestPoints([[0, 0, 0], [1, math.nan, 0]]), ValueError,
     r"row 1: point \(1, nan, 0\)"),
    ("distances", "an infinite row", lambda t: t.distances([[0, 0, 0], [0, 0, 0], [math.inf, 0, 0]]), ValueError,
     "row 2"),
    ("windingNumbers", "a NaN row", lambda t: t.windingNumbers([[math.nan, 0, 0]]), ValueError, "row 0"),
    ("signedDistances", "a NaN row", lambda t: t.signedDistances([[0, 0, 0], [0, 0, -math.inf]]), ValueError,
     "row 1"),
    ("contains", "a NaN row by winding", lambda t: t.contains([[0, 0, math.nan]], method="winding"), ValueError,
     "row 0"),
    ("closestPoints", "a negative bound", lambda t: t.closestPoints([[0, 0, 0]], -1.0), ValueError, "maxDistance -1"),
    ("closestPoints", "a NaN bound", lambda t: t.closestPoints([[0, 0, 0]], math.nan), ValueError, "maxDistance nan"),
    ("windingNumbers", "a negative tolerance", lambda t: t.windingNumbers([[0, 0, 0]], -0.1), ValueError,
     "tolerance -0.1"),
    ("signedDistances", "a NaN tolerance", lambda t: t.signedDistances([[0, 0, 0]], math.nan), ValueError,
     "tolerance nan"),
    ("contains", "an unknown method", lambda t: t.contains([[0, 0, 0]], method="parity"), ValueError, "parity"),
    ("closestPoints", "rows of two", lambda t: t.closestPoints([[0, 0], [1, 1]]), ValueError, "shape"),
    ("distances", "one point as a vector", lambda t: t.distances([0, 0, 0]), ValueError, "shape"),
    ("windingNumbers", "text", lambda t: t.windingNumbers([["a", "b", "c"]]), TypeError, "dtype"),
    ("signedDistances", "a masked array", lambda t: t.signedDistances(np.ma.masked_array(np.zeros((2, 3)))),
     TypeError, "mask"),
]


@pytest.mark.parametrize("method, name, call, error, text", BAD, ids=[f"{b[0]}: {b[1]}" for b in BAD])
def test_bad_input_is_refused_naming_the_row(method, name, call, error, text):
    tree = KDTree(*meshgen.cube())
    with pytest.raises(error, match=text):
        call(tree)
    # Nothing was half-done: the tree still answers.
    assert tree.distances([[0.5, 0.5, 2.0]]).tolist() == [1.0]


def test_threads_run_point_queries_side_by_side_without_the_gil():
    # A slow call on one thread leaves the interpreter to another: the GIL is released while it runs.
    mesh = meshgen.icosphere(4)
    tree = KDTree(*mesh).prebuildTree()
    points = np.random.default_rng(1).uniform(-1.5, 1.5, (30000, 3))
    tree.windingNumbers(points[:10])
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    start = time.monotonic()
    tree.windingNumbers(points)
    tree.closestPoints(points)
    elapsed = time.monotonic() - start
    stop.set()
    counter.join()
    assert elapsed < 0.05 or len([t for t in ticks if t >= start]) > 5


def test_ctrl_c_interrupts_a_long_point_batch_and_leaves_the_tree_usable():
    result = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import signal, sys, threading, time, _thread
        signal.signal(signal.SIGINT, signal.default_int_handler)
        sys.path.insert(0, "demo")
        import numpy as np, meshgen, quarvex
        quarvex.setLogLevel("warning")
        mesh = meshgen.icosphere(6)
        points = np.random.default_rng(2).uniform(-1.5, 1.5, (3_000_000, 3))
        for call in ("closestPoints", "windingNumbers", "signedDistances"):
            tree = quarvex.KDTree(*mesh)
            threading.Timer(0.5, _thread.interrupt_main).start()
            start = time.monotonic()
            try:
                getattr(tree, call)(points) if call != "windingNumbers" else tree.windingNumbers(points, 0.0)
                print(call, "finished before the interrupt")
            except KeyboardInterrupt:
                print(call, "interrupted after", round(time.monotonic() - start, 2))
            assert tree.distances([[0, 0, 0]]).tolist()[0] > 0.99
        print("ok")
    """)], capture_output=True, text=True, timeout=300, cwd=str(__import__("pathlib").Path(__file__).parents[2]))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[-1] == "ok"
    for line in lines[:-1]:
        assert "interrupted after" in line, line
        assert float(line.split()[-1]) < 2.0
