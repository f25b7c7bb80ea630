"""The first hit, any hit, and every hit with its object: each strategy, lazy or prebuilt, answers
exactly what testing every object gives (NOTREE, and the Python replica of the object tests), for
the meshes and adversarial rays of the exactness tests."""

import itertools
import math

import numpy as np
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import meshgen
import reference
from conftest import ALGORITHMS
from quarvex import KDTree, PlaneSelectionAlgorithm
from test_exact_answers import cubes, floor_under_clutter, scenes

NOTREE = PlaneSelectionAlgorithm.NOTREE


def bits(values):
    return np.ascontiguousarray(values, dtype=np.float64).view(np.uint64)


def expected_first_hits(mesh, origins, rays, limits):
    firsts = [reference.first_hit(*mesh, o, r, m) for o, r, m in zip(origins, rays, limits)]
    t = np.array([hit[0] if hit else math.inf for hit in firsts])
    ids = np.array([hit[1] if hit else -1 for hit in firsts])
    points = np.array([hit[2] if hit else [math.nan] * 3 for hit in firsts]).reshape(-1, 3)
    return t, ids, points


def assert_first_hits(hits, t, ids, points, where):
    assert np.array_equal(hits.objectIds, ids), where
    assert np.array_equal(bits(hits.t), bits(t)), where
    assert np.array_equal(bits(hits.points), bits(points)), where


def trees(mesh):
    for algorithm, prebuilt in itertools.product(ALGORITHMS, (False, True)):
        tree = KDTree(*mesh, algorithm)
        yield tree.prebuildTree() if prebuilt else tree, (algorithm.name, "prebuilt" if prebuilt else "lazy")


def assert_same_description(hits, described, where):
    # A prebuilt tree describes a hit by its walk's own test, a lazy one by testing the triangle
    # again: the same coordinates and normal, bit for bit.
    assert np.array_equal(bits(hits.uv), bits(described.uv)), where
    assert np.array_equal(bits(hits.normals), bits(described.normals)), where


def assert_every_query_exact(mesh, origins, rays, limits):
    t, ids, points = expected_first_hits(mesh, origins, rays, limits)
    records = [reference.hit_records(*mesh, o, r) for o, r in zip(origins, rays)]
    described = KDTree(*mesh, NOTREE).firstHits(origins, rays, limits)
    for tree, where in trees(mesh):
        hits = tree.firstHits(origins, rays, limits)
        assert_first_hits(hits, t, ids, points, where)
        assert_same_description(hits, described, where)
        assert tree.anyHits(origins, rays, limits).tolist() == (ids >= 0).tolist(), where
        got = tree.hitRecordsBatch(origins, rays)
        assert np.diff(got.offsets).tolist() == [len(r) for r in records], where
        flat = [record for ray_records in records for record in ray_records]
        assert got.objectIds.tolist() == [record[1] for record in flat], where
        assert np.array_equal(bits(got.t), bits([record[0] for record in flat])), where
        assert np.array_equal(bits(got.points.reshape(-1)), bits([c for record in flat for c in record[2]])), where
        # One ray at a time, the same hit.
        for i in range(len(rays)):
            single = tree.firstHit(origins[i], rays[i], limits[i])
            assert (single is None) == (ids[i] < 0), where
            if single is not None:
                assert (single.objectId, single.t, single.point) == (ids[i], t[i], points[i].tolist()), where
                assert np.array_equal(bits([*single.uv, *single.normal]),
                                      bits([*described.uv[i], *described.normals[i]])), where


@st.composite
def limited_scenes(draw):
    mesh, rays = draw(scenes())
    # Limits at, just below and just past the first hit's t (taken from the replica), and beyond.
    limits = []
    for origin, ray in rays:
        hit = reference.first_hit(*mesh, origin, ray)
        choice = draw(st.sampled_from(["none", "at", "below", "above", "zero"]))
        if hit is None or choice == "none":
            limits.append(math.inf)
        elif choice == "zero":
            limits.append(0.0)
        else:
            limits.append({"at": hit[0], "below": math.nextafter(hit[0], 0), "above": math.nextafter(hit[0], math.inf)}[
                choice])
    return mesh, [o for o, _ in rays], [r for _, r in rays], limits


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(limited_scenes())
@example((cubes([(1, 1, 0), (3, 2, 2)]), [[-3.0, 1.0, 1.0]], [[1.0, 0.0, 0.0]], [math.inf]))
def test_every_strategy_answers_first_any_and_every_hit_as_testing_every_object(scene):
    assert_every_query_exact(*scene)


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.integers(0, 2**32 - 1), st.integers(50, 400))
def test_floors_and_table_tops_give_their_first_hits(seed, triangles):
    # Rays into floors lying in cells' faces: the walk must not pass a cell before the nearest
    # hit's t is known to lie before it.
    mesh, origins, rays = floor_under_clutter(seed, triangles, rays_per_scene=60)
    notree = KDTree(*mesh, NOTREE)
    expected = notree.firstHits(origins, rays)
    records = notree.hitRecordsBatch(origins, rays)
    for tree, where in trees(mesh):
        hits = tree.firstHits(origins, rays)
        assert_first_hits(hits, expected.t, expected.objectIds, expected.points, where)
        assert_same_description(hits, expected, where)
        got = tree.hitRecordsBatch(origins, rays)
        for name in ("offsets", "objectIds"):
            assert np.array_equal(getattr(got, name), getattr(records, name)), where
        assert np.array_equal(bits(got.t), bits(records.t)) and np.array_equal(bits(got.points), bits(records.points))


@settings(max_examples=30, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.integers(0, 2**32 - 1), st.integers(20, 600), st.sampled_from([0.3, 1.0, 3.0]),
       st.sampled_from(["vertices", "edges", "centroids"]))
def test_deep_trees_answer_first_any_and_every_hit_as_testing_every_object(seed, count, size, target):
    # Enough triangles for trees many levels deep, so that the walks pass cells and boxes beyond
    # the nearest hit; rays aimed at corners, edge midpoints or centroids, with points on them.
    vertices, faces = meshgen.triangle_soup(count, seed=seed, size=size)
    rng = np.random.default_rng(seed)
    corners = np.asarray(vertices)[np.asarray(faces)]
    chosen = corners[rng.integers(len(faces), size=80)]
    aims = {"vertices": chosen[:, 0], "edges": (chosen[:, 0] + chosen[:, 1]) / 2, "centroids": chosen.mean(axis=1)}
    origins = rng.uniform(-3, 13, (80, 3))
    rays = aims[target] - origins
    vertices = vertices + aims[target][:5].tolist()
    faces = faces + [[len(vertices) - 5 + k] for k in range(5)]
    mesh = (vertices, faces)
    limits = rng.choice([math.inf, 0.5, 1.0], 80)
    notree = KDTree(*mesh, NOTREE)
    first, any_hit = notree.firstHits(origins, rays, limits), notree.anyHits(origins, rays, limits)
    records = notree.hitRecordsBatch(origins, rays)
    assert (first.objectIds >= 0).sum() >= 10  # the rays do meet the mesh
    for tree, where in trees(mesh):
        hits = tree.firstHits(origins, rays, limits)
        assert_first_hits(hits, first.t, first.objectIds, first.points, where)
        assert_same_description(hits, first, where)
        assert np.array_equal(tree.anyHits(origins, rays, limits), any_hit), where
        got = tree.hitRecordsBatch(origins, rays)
        assert np.array_equal(got.offsets, records.offsets) and np.array_equal(got.objectIds, records.objectIds)
        assert np.array_equal(bits(got.t), bits(records.t)) and np.array_equal(bits(got.points), bits(records.points))
    # NOTREE itself is the brute force: it answers as the replica does.
    t, ids, points = expected_first_hits(mesh, origins[:10].tolist(), rays[:10].tolist(), limits[:10].tolist())
    assert_first_hits(notree.firstHits(origins[:10], rays[:10], limits[:10]), t, ids, points, "NOTREE")


def unit_square():
    # Two triangles sharing the diagonal from (0, 0, 0) to (1, 1, 0), listed second and first.
    return [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], [[0, 2, 3], [0, 1, 2]]


NAMED = [
    # Through the shared edge: both triangles give the one point; the lower index names it.
    ("through a shared edge", unit_square, [0.5, 0.5, 1], [0, 0, -2], [(0.5, 0, 1)], 0),
    # A point object behind the origin is on the line, not ahead: the triangle comes first.
    ("a point behind the origin", lambda: ([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0.2, 0.2, 3]], [[0, 1, 2], [3]]),
     [0.2, 0.2, 1], [0, 0, -1], [(-2, 1, 0), (1, 0, 1)], 0),
    # A point object at the origin: its foot lies at t = 0, ahead, and before the triangle.
    ("a point at the origin", lambda: ([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0.2, 0.2, 1]], [[0, 1, 2], [3]]),
     [0.2, 0.2, 1], [0, 0, -1], [(0, 1, 1), (1, 0, 1)], 1),
]


@pytest.mark.parametrize("name, make, origin, ray, records, first", NAMED, ids=[n[0] for n in NAMED])
def test_named_cases(name, make, origin, ray, records, first):
    mesh = make()
    for tree, where in trees(mesh):
        got = tree.hitRecordsBatch([origin], [ray])
        assert [(t, i) for t, i in zip(got.t.tolist(), got.objectIds.tolist())] == [(t, i) for t, i, _ in records], where
        hit = tree.firstHit(origin, ray)
        assert hit.objectId == first and hit.t == [t for t, i, _ in records if t >= 0][0], where


def test_what_a_first_hit_says_of_its_triangle():
    vertices, faces = meshgen.icosphere(2, radius=2.0)
    tree = KDTree(vertices, faces)
    rng = np.random.default_rng(3)
    rays = rng.standard_normal((300, 3))
    hits = tree.firstHits([0.1, 0.2, 0.3], rays)
    assert (hits.objectIds >= 0).all()
    corners = np.asarray(vertices)[np.asarray(faces)[hits.objectIds]]
    u, w = hits.uv[:, 0:1], hits.uv[:, 1:2]
    assert ((u >= 0) & (w >= 0) & (u + w <= 1)).all()
    np.testing.assert_allclose((1 - u - w) * corners[:, 0] + u * corners[:, 1] + w * corners[:, 2], hits.points,
                               atol=1e-12)
    np.testing.assert_allclose(np.linalg.norm(hits.normals, axis=1), 1.0)
    # By the winding: the icosphere's faces wind outwards, so the normals point away from the centre.
    assert (np.einsum("ij,ij->i", hits.normals, hits.points) > 0).all()
    np.testing.assert_allclose(hits.points, 0.1 * np.array([1, 2, 3]) + hits.t[:, None] * rays, atol=1e-12)
    # A point object has neither; a miss has nothing.
    points = KDTree([[0, 0, 0]], [[0]]).firstHits([[0, 0, -1], [5, 5, 5]], [[0, 0, 1], [1, 0, 0]])
    assert points.objectIds.tolist() == [0, -1] and np.isnan(points.uv).all() and np.isnan(points.normals).all()
    assert points.t.tolist() == [1.0, math.inf] and np.isnan(points.points[1]).all()


def test_a_segment_between_two_points_is_blocked_where_something_lies_between_them():
    # A wall in x = 1; segments from a to b ask anyHits(a, b - a, tMax=1).
    tree = KDTree([[1, -5, -5], [1, 5, -5], [1, 0, 5]], [[0, 1, 2]])
    a = np.array([[0, 0, 0], [0, 0, 0], [0, 0, 0], [1, 0, 0]])
    b = np.array([[2, 0, 0], [0.5, 0, 0], [1, 0, 0], [3, 0, 0]])
    # Across the wall: blocked. Short of it: not. Ending on it: blocked (t = 1 counts). Starting on
    # it: not (a triangle is hit only beyond the origin).
    assert tree.anyHits(a, b - a, 1.0).tolist() == [True, False, True, False]
    assert tree.firstHits(a, b - a, 1.0).t.tolist() == [0.5, math.inf, 1.0, math.inf]


BAD_LIMITS = [
    ("a negative limit", [1.0, -1.0], ValueError, "row 1: tMax -1"),
    ("a NaN limit", [math.nan, 1.0], ValueError, "row 0: tMax nan"),
    ("too few limits", [1.0, 2.0, 3.0], ValueError, "3 values of tMax for 2 rays"),
    ("limits in a table", [[1.0], [2.0]], ValueError, "shape"),
    ("text", ["far", "near"], TypeError, "dtype"),
]


@pytest.mark.parametrize("name, limits, error, text", BAD_LIMITS, ids=[b[0] for b in BAD_LIMITS])
def test_bad_limits_are_refused_naming_the_row(name, limits, error, text):
    tree = KDTree(*meshgen.cube())
    for query in (tree.firstHits, tree.anyHits):
        with pytest.raises(error, match=text):
            query(np.full((2, 3), -1.0), np.ones((2, 3)), limits)
    with pytest.raises(ValueError, match="tMax -1"):
        tree.firstHit([-1, -1, -1], [1, 1, 1], -1.0)
