"""Pickled and copied trees answer as the originals; inside/outside by the parity of crossings."""

import copy
import math
import multiprocessing
import pickle

import numpy as np
import pytest

import meshgen
from conftest import ALGORITHMS
from quarvex import KDTree, PlaneSelectionAlgorithm
from test_batch import boundary_rays, with_points
from test_exact_answers import cubes


def sphere(radius=5.0):
    vertices, faces = meshgen.icosphere(3, radius=radius)
    return np.array(vertices), np.array(faces)


MESHES = {
    "sphere (arrays)": sphere,
    "triangles and points (lists)": lambda: with_points(meshgen.triangle_soup(200, seed=2, extent=6.0)),
}


@pytest.mark.parametrize("name", MESHES)
@pytest.mark.parametrize("algorithm", ALGORITHMS, ids=lambda a: a.name)
@pytest.mark.parametrize("prebuilt", [False, True], ids=["lazy", "prebuilt"])
def test_copies_answer_as_the_original_and_build_lazily(name, algorithm, prebuilt):
    mesh = MESHES[name]()
    tree = KDTree(*mesh, algorithm)
    if prebuilt:
        tree.prebuildTree()
    origins, rays = boundary_rays((np.asarray(mesh[0]).tolist(), [list(f) for f in mesh[1]]), 60, seed=1)
    expected = [tree.getIntersections(o.tolist(), r.tolist()) for o, r in zip(origins, rays)]
    for restored in (pickle.loads(pickle.dumps(tree)), copy.deepcopy(tree), copy.copy(tree)):
        assert str(restored) == "KDTree rootNode is empty!"  # the nodes do not travel
        assert [restored.getIntersections(o.tolist(), r.tolist()) for o, r in zip(origins, rays)] == expected
        assert str(restored.prebuildTree()) == str(tree.prebuildTree())
        assert [g.vertex_indices() for g in restored.geometry()] == [g.vertex_indices() for g in tree.geometry()]


def count_in_worker(tree, origins, rays):
    return tree.countIntersectionsBatch(origins, rays).tolist()


def test_trees_travel_to_process_pools():
    tree = KDTree(*sphere())
    origins, rays = boundary_rays((sphere()[0].tolist(), sphere()[1].tolist()), 40, seed=2)
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        results = pool.starmap(count_in_worker, [(tree, origins[:20], rays[:20]), (tree, origins[20:], rays[20:])])
    assert results[0] + results[1] == tree.countIntersectionsBatch(origins, rays).tolist()


def torus(major=3.0, minor=1.0, around=48, across=24):
    vertices, faces = [], []
    for i in range(around):
        for j in range(across):
            u, v = 2 * math.pi * i / around, 2 * math.pi * j / across
            vertices.append([(major + minor * math.cos(v)) * math.cos(u), (major + minor * math.cos(v)) * math.sin(u),
                             minor * math.sin(v)])
    for i in range(around):
        for j in range(across):
            a, b = i * across + j, ((i + 1) % around) * across + j
            c, d = ((i + 1) % around) * across + (j + 1) % across, i * across + (j + 1) % across
            faces += [[a, b, c], [a, c, d]]
    return np.array(vertices), np.array(faces)


def away_from(distance_to_surface, points, margin):
    return np.abs(distance_to_surface(points)) > margin


CLOSED = [
    # (name, mesh, signed distance: negative inside, margin covering the facets' chord error)
    ("sphere", lambda: sphere(5.0), lambda p: np.linalg.norm(p, axis=1) - 5.0, 0.1),
    ("torus", torus, lambda p: np.hypot(np.hypot(p[:, 0], p[:, 1]) - 3.0, p[:, 2]) - 1.0, 0.05),
    ("cube grid", lambda: tuple(map(np.array, cubes([(0, 0, 0), (2, 0, 0), (0, 2, 1), (1, 1, 3)]))),
     lambda p: -cube_grid_inside(p), 0.0),
]


def cube_grid_inside(p):
    inside = np.zeros(len(p), dtype=float)
    for corner in [(0, 0, 0), (2, 0, 0), (0, 2, 1), (1, 1, 3)]:
        depth = np.min(np.minimum(p - corner, np.add(corner, 1) - p), axis=1)
        inside = np.maximum(inside, np.where(depth > 1e-6, 1.0, 0.0))
    return inside - 0.5  # positive inside a cube, by at least 1e-6


@pytest.mark.parametrize("prebuilt", [False, True], ids=["lazy", "prebuilt"])
@pytest.mark.parametrize("name, make, signed_distance, margin", CLOSED, ids=[c[0] for c in CLOSED])
def test_contains_on_closed_meshes(name, make, signed_distance, margin, prebuilt):
    vertices, faces = make()
    rng = np.random.default_rng(len(name))
    low, high = vertices.min(axis=0) - 1, vertices.max(axis=0) + 1
    points = low + rng.random((4000, 3)) * (high - low)
    # Points on lattice planes of the cube grid: rays from them run along faces and edges.
    points[:500] = np.round(points[:500] * 2) / 2 + 0.25
    kept = points[away_from(signed_distance, points, margin)]
    tree = KDTree(vertices, faces)
    if prebuilt:
        tree.prebuildTree()
    inside = tree.contains(kept)
    assert inside.dtype == np.bool_ and inside.shape == (len(kept),)
    assert inside.tolist() == (signed_distance(kept) < 0).tolist()
    assert 0 < inside.sum() < len(kept)


# The first of contains' vote rays.
FIRST_RAY = np.array([0.5773502691896258, 0.5791034103826457, -0.5755842339413441])
# The ways out of the mesh's box that the ray deciding alone takes where its crossings are all
# clear: of these and their opposites, the one that leaves the box first.
FIRST_WAYS = np.array([[1.0, 0.1319461285318307, 0.1117024561940213],
                       [0.1093358011517029, 1.0, 0.1402219317630163],
                       [0.1251637823079441, 0.1170946229410887, 1.0]])


def first_way(points, low, high):
    """The way out of the box [low, high] each point's deciding ray takes."""
    ways = np.concatenate([[w, -w] for w in FIRST_WAYS])
    out = np.stack([np.min((np.where(w > 0, high, low) - points) * (1 / w), axis=1) for w in ways], axis=1)
    return ways[np.argmin(out, axis=1)]


@pytest.mark.parametrize("name, make, signed_distance, margin", CLOSED, ids=[c[0] for c in CLOSED])
def test_contains_where_the_first_ray_meets_corners_and_edges(name, make, signed_distance, margin):
    """Points whose deciding ray passes through a corner or an edge (to the last bit or so), of the
    mesh, of the mesh with every face doubled (each crossing two hits at one point), and of the mesh
    with one corner split in two (no longer closed by its indices): every answer stays right."""
    vertices, faces = make()
    rng = np.random.default_rng(3)
    corners = vertices[rng.choice(len(vertices), 300)]
    edges = faces[rng.choice(len(faces), 300)]
    aims = np.vstack([corners, (vertices[edges[:, 0]] + vertices[edges[:, 1]]) / 2])
    # Behind each aim along each way out, kept where that is the way the point's ray takes.
    low, high = vertices.min(axis=0), vertices.max(axis=0)
    ways = np.concatenate([[w, -w] for w in FIRST_WAYS])
    behind = rng.uniform(0.02, 1, (len(aims), 1))
    points = np.concatenate([aims - behind * way for way in ways])
    aimed = np.repeat(ways, len(aims), axis=0)
    points = points[(first_way(points, low, high) == aimed).all(axis=1)]
    assert len(points) > 100
    points = points[away_from(signed_distance, points, max(margin, 0.01))]
    split = np.vstack([vertices, vertices[faces[0, 0]]])
    split_faces = faces.copy()
    split_faces[0, 0] = len(vertices)
    for mesh in ((vertices, faces), (vertices, np.vstack([faces, faces])), (split, split_faces)):
        assert KDTree(*mesh).prebuildTree().contains(points).tolist() == (signed_distance(points) < 0).tolist()


def test_contains_on_an_open_mesh_is_the_documented_vote():
    # A large square in z = 0: of the three rays, one points down and two up, so points below
    # the square count as inside (two odd votes) and points above as outside (one). Their first
    # two rays disagree and the third decides; points far off the square (no ray crosses it) and
    # inside a closed cube far away (every ray crosses it once) are decided by the first two.
    # Rows of both kinds alternate, so that each third vote must land in its own row.
    square = np.array([[-100, -100, 0], [100, -100, 0], [100, 100, 0], [-100, 100, 0]], dtype=float)
    cube_vertices, cube_faces = cubes([(300, 300, 300)])
    vertices = np.vstack([square, cube_vertices])
    faces = np.vstack([[[0, 1, 2], [0, 2, 3]], np.asarray(cube_faces) + len(square)])
    tree = KDTree(vertices, faces)
    rows = [([0, 0, 1], False), ([500, 0, 1], False), ([0, 0, -1], True), ([300.5, 300.5, 300.5], True),
            ([5, 5, 3], False), ([300.25, 300.75, 300.5], True), ([5, 5, -3], True), ([-500, 9, -2], False)]
    assert tree.contains([point for point, _ in rows]).tolist() == [inside for _, inside in rows]


# The three rays of contains' vote.
VOTE_RAYS = np.array([FIRST_RAY, [-0.3120178945720301, 0.9134568329108811, 0.2612345718392307],
                      [0.8317216307813451, -0.1629801937201289, 0.5307981209102431]])


@pytest.mark.parametrize("prebuilt", [False, True])
def test_contains_on_an_open_mesh_is_the_vote_of_its_three_rays_whichever_two_go_first(prebuilt):
    # Thousands of points over and under a square in z = 0 and up to its edges, where the two
    # rays going up can disagree too: whichever pair of rays contains casts first, each point's
    # answer is the majority of the three rays' crossings.
    square = np.array([[-10, -10, 0], [10, -10, 0], [10, 10, 0], [-10, 10, 0]], dtype=float)
    faces = np.array([[0, 1, 2], [0, 2, 3]])
    rng = np.random.default_rng(12)
    points = np.column_stack([rng.uniform(-14, 14, 3000), rng.uniform(-14, 14, 3000), rng.uniform(-8, 8, 3000)])
    points[:, 2] += np.where(points[:, 2] < 0, -0.01, 0.01)
    t = -points[:, 2:3] / VOTE_RAYS[:, 2]  # where each ray meets the plane, one column a ray
    crossing = points[:, None, :2] + t[:, :, None] * VOTE_RAYS[None, :, :2]
    crosses = (t > 0) & (np.abs(crossing) < 10).all(axis=2)
    expected = crosses.sum(axis=1) >= 2
    tree = KDTree(square, faces)
    if prebuilt:
        tree.prebuildTree()
    assert tree.contains(points).tolist() == expected.tolist()
    # Both answers, and points where the rays going up disagree.
    assert 0 < expected.sum() < len(points) and (crosses[:, 1] != crosses[:, 2]).sum() > 100


def test_contains_beyond_a_chunk_answers_every_point_in_its_row():
    # Points are answered in chunks of 2^22; a unit cube and grid points a third of a step off
    # every face plane.
    tree = KDTree(*cubes([(0, 0, 0)]))
    points = (np.random.default_rng(6).integers(-512, 1536, ((1 << 22) + 1000, 3)) + 1 / 3) / 1024
    inside = ((points > 0) & (points < 1)).all(axis=1)
    assert tree.contains(points).tolist() == inside.tolist()


def test_contains_refuses_bad_points():
    tree = KDTree(*sphere())
    with pytest.raises(ValueError, match="point 1"):
        tree.contains([[0, 0, 0], [0, np.nan, 0]])
    with pytest.raises(ValueError, match=r"shape \(n, 3\)"):
        tree.contains([0, 0, 0])


def with_point_objects(mesh, points):
    vertices, faces = mesh
    return list(vertices) + [list(p) for p in points], list(faces) + [[len(vertices) + i] for i in range(len(points))]


def lattice(low, high, step):
    ticks = np.arange(low, high + step / 2, step)
    return np.stack(np.meshgrid(ticks, ticks, ticks, indexing="ij"), axis=-1).reshape(-1, 3)


# Point objects 0.05 apart on every face of the unit cube, and filling a box: any line through
# them passes within 0.1 of several, in numbers of either parity.
CUBE_SURFACE = np.unique(np.clip(lattice(-0.5, 1.5, 0.05), 0, 1), axis=0)
CUBE_SURFACE = CUBE_SURFACE[(np.isin(CUBE_SURFACE, (0.0, 1.0))).any(axis=1)]
RANDOM = np.random.default_rng(11).uniform(-0.5, 1.5, (300, 3))
OFF_SURFACE = RANDOM[np.abs(RANDOM - np.clip(np.round(RANDOM), 0, 1)).min(axis=1) > 0.01]
IN_CUBE = ((OFF_SURFACE > 0) & (OFF_SURFACE < 1)).all(axis=1).tolist()

POINT_OBJECTS = [
    # (name, mesh, points asked, inside)
    ("cube and a point object at its centre", with_point_objects(cubes([(0, 0, 0)]), [[0.5, 0.5, 0.5]]),
     [[0.5, 0.5, 0.5], [0.45, 0.55, 0.5], [1.5, 0.5, 0.5]], [True, True, False]),
    ("cube and point objects outside it", with_point_objects(cubes([(0, 0, 0)]), [[3, 3, 3], [-2, 0.5, 0.5]]),
     [[3, 3, 3], [-2, 0.5, 0.5], [0.5, 0.5, 0.5]], [False, False, True]),
    ("cube and point objects on its surface", with_point_objects(cubes([(0, 0, 0)]), CUBE_SURFACE),
     OFF_SURFACE, IN_CUBE),
    ("a lone point object", ([[0.0, 0.0, 0.0]], [[0]]), [[0, 0, 0], [0.05, 0, 0.02]], [False, False]),
    ("point objects alone, a dense block", with_point_objects(([], []), lattice(0, 1, 0.05)),
     OFF_SURFACE, [False] * len(OFF_SURFACE)),
]


@pytest.mark.parametrize("name, mesh, points, inside", POINT_OBJECTS, ids=[p[0] for p in POINT_OBJECTS])
def test_contains_counts_triangles_only(name, mesh, points, inside):
    # Point objects bound no volume: a ray from a point that passes near one crosses nothing.
    assert KDTree(*mesh).contains(np.asarray(points, dtype=float)).tolist() == list(inside)


TETRAHEDRON = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0], [0.1, 0.25, 2.0]]
FACE_LISTS = [
    # (name, vertices, faces): whatever a constructor takes, objects that fail at query time too
    ("triangles and a quad", TETRAHEDRON, [[0, 2, 1], [0, 1, 3], [0, 1, 2, 3]]),
    ("quads only", TETRAHEDRON, [[0, 1, 2, 3], [1, 2, 3, 4]]),
    ("an edge of two corners", TETRAHEDRON, [[0, 2, 1], [0, 4]]),
    ("edges only", TETRAHEDRON, [[0, 4], [1, 2]]),
    ("a face of no corners", TETRAHEDRON, [[]]),
    ("triangles, points and an empty face", TETRAHEDRON, [[0, 2, 1], [4], [], [1, 2, 3]]),
    ("no faces", TETRAHEDRON, []),
    ("no vertices, no faces", [], []),
    ("points only", TETRAHEDRON, [[4], [0]]),
    ("triangles and points", TETRAHEDRON, [[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3], [4]]),
    ("triangles from arrays", np.array(TETRAHEDRON, dtype=np.float32), np.array([[0, 2, 1], [0, 1, 3]], np.uint16)),
]
QUERIES = [
    ("getIntersections", lambda t: t.getIntersections([0.1, 0.2, -1], [0, 0, 1])),
    ("countIntersections", lambda t: t.countIntersections([0.1, 0.25, 3], [0, 0, -1])),
    ("countIntersectionsBatch", lambda t: t.countIntersectionsBatch([0.2, 0.2, 0.2], np.eye(3)).tolist()),
    ("contains", lambda t: t.contains([[0.2, 0.2, 0.2], [5, 5, 5]]).tolist()),
    ("prebuildTree", lambda t: str(t.prebuildTree())),
]


def outcome(query, tree):
    try:
        return "answer", query(tree)
    except Exception as error:  # the same error, for objects that are neither triangles nor points
        return type(error), str(error)


@pytest.mark.parametrize("name, vertices, faces", FACE_LISTS, ids=[f[0] for f in FACE_LISTS])
def test_every_constructed_tree_survives_a_round_trip(name, vertices, faces):
    tree = KDTree(vertices, faces, PlaneSelectionAlgorithm.QUADRATIC)
    for restored in (pickle.loads(pickle.dumps(tree)), copy.deepcopy(tree),
                     pickle.loads(pickle.dumps(pickle.loads(pickle.dumps(tree))))):
        assert [g.vertex_indices() for g in restored.geometry()] == [g.vertex_indices() for g in tree.geometry()]
        assert [outcome(query, restored) for _, query in QUERIES] == [outcome(query, tree) for _, query in QUERIES]
        assert restored.__getstate__()[2] == int(PlaneSelectionAlgorithm.QUADRATIC.value)


V_ARRAY, F_ARRAY = np.array(TETRAHEDRON), np.array([[0, 2, 1], [0, 1, 3]])
BAD_STATES = [
    # (name, state, exception, message fragment)
    ("True as the strategy", (V_ARRAY, F_ARRAY, True), TypeError, "algorithm is an int, not bool"),
    ("the strategy as text", (V_ARRAY, F_ARRAY, "LOG"), TypeError, "algorithm is an int, not str"),
    ("the strategy as a float", (V_ARRAY, F_ARRAY, 3.0), TypeError, "algorithm is an int, not float"),
    ("no strategy", (V_ARRAY, F_ARRAY, None), TypeError, "algorithm is an int, not NoneType"),
    ("a strategy past the last", (V_ARRAY, F_ARRAY, 4), ValueError, "algorithm is 0 to 3 (a PlaneSelectionAlgorithm), not 4"),
    ("a negative strategy", (V_ARRAY, F_ARRAY, -1), ValueError, "not -1"),
    ("a strategy beyond 64 bits", (V_ARRAY, F_ARRAY, 2**80), ValueError, f"not {2**80}"),
    ("not a tuple", [V_ARRAY, F_ARRAY, 3], TypeError, "a pickled tree is a tuple (vertices, faces, algorithm), not list"),
    ("two items", (V_ARRAY, F_ARRAY), ValueError, "a pickled tree is (vertices, faces, algorithm)"),
    ("vertices of the wrong shape", (V_ARRAY.ravel(), F_ARRAY, 3), ValueError, "vertices must have shape (n, 3)"),
    ("vertices of bools", (V_ARRAY > 0, F_ARRAY, 3), TypeError, "vertices must be an array of real numbers"),
    ("faces as text", (V_ARRAY, "012", 3), TypeError, "faces must be a sequence, not str"),
    ("faces of floats", (V_ARRAY, F_ARRAY.astype(float), 3), TypeError, "faces must be an array of integers"),
    ("a face of text", (V_ARRAY, [[0, 1, "2"]], 3), TypeError, "face 0 index 2 must be an integer"),
]


class Forged:
    """Pickles as a KDTree of the given state, as a damaged or foreign pickle would hold it."""

    def __init__(self, state):
        self.state = state

    def __reduce__(self):
        return KDTree.__new__, (KDTree,), self.state


@pytest.mark.parametrize("name, state, exception, fragment", BAD_STATES, ids=[b[0] for b in BAD_STATES])
def test_a_damaged_pickle_is_refused_clearly(name, state, exception, fragment):
    with pytest.raises(exception) as caught:
        pickle.loads(pickle.dumps(Forged(state)))
    assert fragment in str(caught.value)
    assert pickle.loads(pickle.dumps(Forged((V_ARRAY, F_ARRAY, 0)))).countIntersections([0.2, 0.2, -1], [0, 0, 1]) == 1
