"""Batch queries over NumPy arrays, queries from several threads without the GIL, interruption
with Ctrl-C, and the logger's level."""

import os
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import numpy as np
import pytest

import meshgen
import reference
from conftest import ALGORITHMS
from quarvex import KDTree, PlaneSelectionAlgorithm, getLogLevel, setLogLevel
from test_exact_answers import cubes, point_grid

ROOT = Path(__file__).resolve().parents[2]


def sphere():
    vertices, faces = meshgen.icosphere(3, radius=5.0, dents=0.1, seed=2)
    return vertices, faces


def with_points(mesh):
    vertices, faces = mesh
    grid_vertices, grid_faces = point_grid(4)
    return vertices + grid_vertices, faces + [[f[0] + len(vertices)] for f in grid_faces]


MESHES = {
    "sphere": sphere,
    "soup": lambda: meshgen.triangle_soup(300, seed=3, extent=6.0),
    "boxes and points": lambda: with_points(cubes([(0, 0, 0), (2, 1, 0), (1, 1, 1)])),
}


def boundary_rays(mesh, count, seed):
    """Random rays, axis-parallel rays through vertices and rays on the integer lattice."""
    rng = np.random.default_rng(seed)
    vertices = np.asarray(mesh[0], dtype=float)
    origins = rng.uniform(-8, 8, (count, 3))
    rays = rng.uniform(-1, 1, (count, 3))
    through = vertices[rng.integers(0, len(vertices), count // 2)]
    axis = rng.integers(0, 3, count // 2)
    rays[: count // 2] = 0.0
    rays[np.arange(count // 2), axis] = rng.choice([-1.0, 1.0], count // 2)
    origins[: count // 2] = through - 9 * rays[: count // 2]
    origins[-10:] = np.round(origins[-10:])
    rays[-10:, 1:] = 0.0
    return origins, rays


@pytest.mark.parametrize("name", MESHES)
@pytest.mark.parametrize("algorithm", ALGORITHMS, ids=lambda a: a.name)
def test_batches_answer_as_single_calls_and_as_every_object(name, algorithm):
    mesh = MESHES[name]()
    origins, rays = boundary_rays(mesh, 120, seed=len(name))
    expected = [reference.intersections(*mesh, o.tolist(), r.tolist()) for o, r in zip(origins, rays)]
    assert sum(map(len, expected)) > 30
    tree = KDTree(*mesh, algorithm)
    counts = tree.countIntersectionsBatch(origins, rays)  # lazy: the batch builds the tree
    offsets, points = tree.getIntersectionsBatch(origins, rays)
    assert counts.dtype == np.int64 and offsets.dtype == np.int64 and points.dtype == np.float64
    assert counts.tolist() == [len(e) for e in expected]
    assert offsets.shape == (len(rays) + 1,) and points.shape == (offsets[-1], 3)
    for i, want in enumerate(expected):
        assert points[offsets[i]:offsets[i + 1]].tolist() == want
        assert tree.getIntersections(origins[i].tolist(), rays[i].tolist()) == want


def test_one_origin_for_all_rays_and_any_array_layout():
    tree = KDTree(*sphere())
    rays = np.random.default_rng(1).uniform(-1, 1, (150, 3))  # enough for the batch to reorder them
    origin = [0.5, -0.25, 0.125]
    expected = [tree.countIntersections(origin, r.tolist()) for r in rays]
    assert tree.countIntersectionsBatch(origin, rays).tolist() == expected
    assert tree.countIntersectionsBatch(np.tile(origin, (150, 1)), np.asfortranarray(rays)).tolist() == expected
    wide = np.zeros((150, 6))
    wide[:, ::2] = rays
    assert tree.countIntersectionsBatch([origin], wide[:, ::2]).tolist() == expected  # a strided view
    assert tree.countIntersectionsBatch(origin, rays.astype(np.float32)).tolist() == [
        tree.countIntersections(origin, r.tolist()) for r in rays.astype(np.float32).astype(float)]
    assert tree.countIntersectionsBatch(origin, rays.tolist()).tolist() == expected
    empty_offsets, empty_points = tree.getIntersectionsBatch(np.zeros((0, 3)), np.zeros((0, 3)))
    assert empty_offsets.tolist() == [0] and empty_points.shape == (0, 3)
    assert tree.countIntersectionsBatch(np.zeros((0, 3)), np.zeros((0, 3))).shape == (0,)


BAD = [
    ("a NaN origin", np.array([[0, 0, 0], [0, 0, 0], [0, np.nan, 0]]), np.ones((3, 3)), ValueError, "row 2"),
    ("a zero ray", np.zeros((3, 3)), np.array([[1, 0, 0], [0, 0, 0], [0, 0, 0]]), ValueError, "row 1"),
    ("an infinite ray", np.zeros((2, 3)), np.array([[1, 0, 0], [np.inf, 0, 0]]), ValueError, "row 1"),
    ("rows of two", np.zeros((2, 2)), np.ones((2, 2)), ValueError, "shape (n, 3)"),
    ("a 3-D array", np.zeros((2, 3)), np.ones((2, 3, 1)), ValueError, "shape (n, 3)"),
    ("a single ray", np.zeros(3), np.ones(3), ValueError, "shape (n, 3)"),
    ("more origins than rays", np.zeros((3, 3)), np.ones((2, 3)), ValueError, "3 origins for 2 rays"),
    ("objects", np.zeros((1, 3)), np.array([[1, None, 0]], dtype=object), TypeError, "dtype object"),
    ("text", np.zeros((1, 3)), np.array([["1", "0", "0"]]), TypeError, "real numbers"),
    ("booleans", np.zeros((1, 3)), np.array([[True, False, False]]), TypeError, "dtype bool"),
    ("complex numbers", np.zeros((1, 3)), np.ones((1, 3), dtype=complex), TypeError, "complex"),
]


@pytest.mark.parametrize("name, origins, rays, error, text", BAD, ids=[b[0] for b in BAD])
def test_bad_batches_are_refused_before_any_ray_is_answered(name, origins, rays, error, text):
    tree = KDTree(*sphere())
    for query in (tree.countIntersectionsBatch, tree.getIntersectionsBatch, tree.firstHits, tree.anyHits,
                  tree.hitRecordsBatch):
        with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)")):
            query(origins, rays)
    assert str(tree) == "KDTree rootNode is empty!"  # nothing was computed


def test_batches_longer_than_a_chunk_keep_every_answer_in_its_row():
    # Long batches are ordered and answered in chunks of 2^22 rays: rays straight up through a
    # triangle in z = 0, from points on a grid that no edge passes through.
    tree = KDTree([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]])
    count = (1 << 22) + 1000
    rng = np.random.default_rng(4)
    xy = (rng.integers(-500, 1500, (count, 2)) + 1 / 3) / 1024
    origins = np.column_stack([xy, np.full(count, -1.0)])
    rays = np.broadcast_to([0.0, 0.0, 1.0], (count, 3))
    inside = (xy[:, 0] > 0) & (xy[:, 1] > 0) & (xy.sum(axis=1) < 1)
    assert tree.countIntersectionsBatch(origins, rays).tolist() == inside.astype(int).tolist()
    offsets, points = tree.getIntersectionsBatch(origins, rays)
    assert np.diff(offsets).tolist() == inside.astype(int).tolist()
    assert np.array_equal(points, np.column_stack([xy[inside], np.zeros(inside.sum())]))


def test_threads_query_one_lazy_tree_in_parallel():
    mesh = meshgen.triangle_soup(3000, seed=8)
    origins, rays = boundary_rays(mesh, 400, seed=9)
    expected = KDTree(*mesh, PlaneSelectionAlgorithm.NOTREE).countIntersectionsBatch(origins, rays).tolist()
    tree = KDTree(*mesh)
    results = {}

    def work(k):
        order = range(len(rays)) if k % 2 == 0 else reversed(range(len(rays)))
        results[k] = {i: tree.countIntersections(origins[i].tolist(), rays[i].tolist()) for i in order}

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for answers in results.values():
        assert [answers[i] for i in range(len(rays))] == expected


def run_python(code, env=None, timeout=120):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, cwd=ROOT, env={**os.environ, **(env or {})})


def test_ctrl_c_interrupts_a_long_call_and_leaves_the_tree_usable():
    result = run_python("""
        import signal, sys, threading, time, _thread
        # A child of a shell's background job inherits SIGINT ignored, and Ctrl-C is then ignored too.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        sys.path.insert(0, "demo")
        import numpy as np, meshgen, quarvex
        quarvex.setLogLevel("warning")
        mesh = meshgen.triangle_soup(400000, seed=1, extent=60.0)
        rays = np.random.default_rng(2).uniform(-1, 1, (200, 3))
        origins = np.full((200, 3), 30.0)
        def run(tree, call):
            tree.prebuildTree() if call == "prebuildTree" else getattr(tree, call)(origins, rays)

        for call in ("prebuildTree", "countIntersectionsBatch", "firstHits"):
            # The interrupt comes a quarter into the call, as long as the call takes on this machine.
            tree = quarvex.KDTree(*mesh)
            start = time.monotonic()
            run(tree, call)
            timer = threading.Timer(min(0.3, (time.monotonic() - start) / 4), _thread.interrupt_main)
            tree = quarvex.KDTree(*mesh)
            timer.start()
            start = time.monotonic()
            try:
                run(tree, call)
            except KeyboardInterrupt:
                print(call, "interrupted after", round(time.monotonic() - start, 2))
            else:
                try:  # the late interrupt must not land in what follows
                    timer.join()
                    time.sleep(0.1)
                except KeyboardInterrupt:
                    pass
                print(call, "finished before the interrupt")
            # Usable afterwards: what the interrupted call left half-built is built again.
            again = tree.countIntersectionsBatch(origins, rays)
            fresh = quarvex.KDTree(*mesh, quarvex.PlaneSelectionAlgorithm.LOG).prebuildTree()
            assert again.tolist() == fresh.countIntersectionsBatch(origins, rays).tolist()
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[-1] == "ok"
    for line in lines[:-1]:
        assert "interrupted after" in line, line
        assert float(line.split()[-1]) < 1.5


def test_log_level_from_python_and_from_the_environment(capfd):
    mesh = meshgen.tetrahedron()
    previous = getLogLevel()
    try:
        assert previous == "info"
        setLogLevel("warning")
        assert getLogLevel() == "warning"
        KDTree(*mesh).countIntersectionsBatch([0.1, 0.2, -1], [[0, 0, 1]] * 3)
        KDTree(*mesh).countIntersections([0.1, 0.2, -1], [0, 0, 1])
        assert "KDTREE_LOGGER" not in capfd.readouterr().out
        setLogLevel("info")
        KDTree(*mesh).countIntersections([0.1, 0.2, -1], [0, 0, 1])
        assert "KDTree: Intersections counted: 2" in capfd.readouterr().out
        with pytest.raises(ValueError, match="Unknown log level"):
            setLogLevel("loud")
    finally:
        setLogLevel(previous)
    code = """
        import quarvex
        t = quarvex.KDTree([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]])
        t.countIntersections([0.2, 0.2, 1], [0, 0, -1])
        print(quarvex.getLogLevel())
    """
    for setting, level in [("warn", "warning"), ("KDTREE_LOGGER=off", "off"), ("other=debug,error", "error")]:
        result = run_python(code, env={"SPDLOG_LEVEL": setting})
        assert result.stdout.splitlines() == [level], setting
