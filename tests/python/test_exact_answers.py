"""A tree never changes an answer: every strategy, lazy or prebuilt, returns exactly the hits of
testing every object (NOTREE, and a Python replica of the object tests), for rays in the
boundaries of cells, point objects on either side of the origin, and meshes in any unit."""

import itertools
import json
import random
from pathlib import Path

import numpy as np

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import meshgen
import reference
from conftest import ALGORITHMS
from quarvex import KDTree, PlaneSelectionAlgorithm

NOTREE = PlaneSelectionAlgorithm.NOTREE


def cubes(corners):
    """Closed unit cubes with the given lower corners."""
    vertices, faces = [], []
    for corner in corners:
        cube_vertices, cube_faces = meshgen.cube(0.0, 1.0)
        faces += [[k + len(vertices) for k in face] for face in cube_faces]
        vertices += [[c + o for c, o in zip(v, corner)] for v in cube_vertices]
    return vertices, faces


def answers(mesh, rays, algorithm, prebuilt):
    tree = KDTree(*mesh, algorithm)
    if prebuilt:
        tree.prebuildTree()
    return [tree.getIntersections(o, r) for o, r in rays]


def assert_every_strategy_exact(mesh, rays):
    expected = [reference.intersections(*mesh, o, r) for o, r in rays]
    for algorithm, prebuilt in itertools.product(ALGORITHMS, (False, True)):
        got = answers(mesh, rays, algorithm, prebuilt)
        for (origin, ray), want, have in zip(rays, expected, got):
            assert have == want, (algorithm.name, "prebuilt" if prebuilt else "lazy", origin, ray)
            # Bit for bit: the sign of every zero too.
            assert [[repr(c) for c in p] for p in have] == [[repr(c) for c in p] for p in want]
    return expected


NAMED = [
    # Axis-parallel scan of a box model: the ray runs along the x = 1 ... edges of the cubes.
    ("two cubes, ray along their edges", lambda: cubes([(1, 1, 0), (3, 2, 2)]), [-3, 1, 1], [1, 0, 0],
     [[1.0, 1.0, 1.0], [2.0, 1.0, 1.0]]),
    # 0.05 from ten points of a grid, all ahead of the origin.
    ("point grid, ray between rows", lambda: point_grid(10), [-5, 3.05, 4], [1, 0, 0],
     [[float(x), 3.05, 4.0] for x in range(10)]),
    # The same points from the far side: the line, not the half-line, finds them.
    ("point grid, points behind the origin", lambda: point_grid(10), [20, 3.05, 4], [1, 0, 0],
     [[float(x), 3.05, 4.0] for x in range(10)]),
    # A part a few micrometres across, in metres.
    ("micrometre cube", lambda: scaled(cubes([(0, 0, 0)]), 4e-6), [2e-6, 1e-6, -4e-6], [0, 0, 1],
     [[2e-6, 1e-6, 0.0], [2e-6, 1e-6, 4e-6]]),
]


def clearcoat_floor():
    fixture = json.loads((Path(__file__).parent / "fixtures" / "clearcoat_floor.json").read_text())
    return (fixture["vertices"], fixture["faces"]), fixture["origin"], fixture["ray"]


def test_a_floor_of_a_real_model_under_its_cells():
    # The floor lies in the lowest plane of the model, the lower face of every cell above it; the
    # cell the ray reaches it in is cut through it by two other planes. Clipping the floor to that
    # cell once rounded its crossings off the floor's plane and lost it.
    mesh, origin, ray = clearcoat_floor()
    [hits] = assert_every_strategy_exact(mesh, [(origin, ray)])
    assert hits == [[-0.058480280692935815, -3.897641775858209, -0.06000000983476639]]


def point_grid(n):
    vertices = [[float(x), float(y), float(z)] for x in range(n) for y in range(n) for z in range(n)]
    return vertices, [[i] for i in range(len(vertices))]


def scaled(mesh, factor):
    return [[c * factor for c in v] for v in mesh[0]], mesh[1]


@pytest.mark.parametrize("name, make, origin, ray, hits", NAMED, ids=[n[0] for n in NAMED])
def test_named_cases(name, make, origin, ray, hits):
    [expected] = assert_every_strategy_exact(make(), [(origin, ray)])
    assert expected == hits


def test_axis_parallel_scan_of_a_box_model():
    rng = random.Random(5)
    mesh = cubes({(rng.randrange(6), rng.randrange(6), rng.randrange(6)) for _ in range(12)})
    rays = []
    for axis in range(3):
        for u, v in itertools.product([k / 2 for k in range(-1, 14)], repeat=2):
            origin = [u, v, u]
            origin[axis] = -3.0
            direction = [0.0, 0.0, 0.0]
            direction[axis] = 1.0
            origin[(axis + 1) % 3], origin[(axis + 2) % 3] = u, v
            rays.append((origin, direction))
    expected = assert_every_strategy_exact(mesh, rays)
    assert sum(map(len, expected)) > 100


def test_random_points_everywhere():
    rng = random.Random(11)
    vertices = [[rng.uniform(0, 10) for _ in range(3)] for _ in range(3000)]
    mesh = (vertices, [[i] for i in range(len(vertices))])
    rays = [([rng.uniform(-2, 12) for _ in range(3)], [rng.uniform(-1, 1) for _ in range(3)]) for _ in range(40)]
    expected = assert_every_strategy_exact(mesh, rays)
    assert sum(map(len, expected)) > 20


def exact_scale(points, k):
    return [[c * 2.0**k for c in p] for p in points]


@pytest.mark.parametrize("algorithm", ALGORITHMS, ids=lambda a: a.name)
def test_hits_scale_exactly_with_the_mesh_and_the_ray(algorithm):
    vertices, faces = meshgen.triangle_soup(150, seed=4)
    rng = random.Random(6)
    rays = []
    for face in rng.sample(faces, 30):  # each aimed at a triangle's centroid
        origin = [rng.uniform(-3, 13) for _ in range(3)]
        target = [sum(vertices[i][k] for i in face) / 3 for k in range(3)]
        rays.append((origin, [t - o for o, t in zip(origin, target)]))
    unit = KDTree(vertices, faces, algorithm)
    expected = [unit.getIntersections(o, r) for o, r in rays]
    assert sum(map(len, expected)) > 10
    # Past about 2^340 and below 2^-340 the triangle test's products would leave the doubles.
    for k in [*range(-60, 61), -1000, -700, -400, -341, -300, 300, 341, 400, 700, 960]:
        tree = KDTree(exact_scale(vertices, k), faces, algorithm)
        for (origin, ray), hits in zip(rays, expected):
            [scaled_origin] = exact_scale([origin], k)
            assert tree.getIntersections(scaled_origin, exact_scale([ray], k)[0]) == exact_scale(hits, k), k
    # Any length of the ray: the same points.
    for j in [-1000, -500, -60, -20, 20, 60, 500, 1000]:  # the scaled rays stay normal numbers
        for (origin, ray), hits in zip(rays, expected):
            assert unit.getIntersections(origin, exact_scale([ray], j)[0]) == hits, j


@pytest.mark.parametrize("size", [2.0**k for k in (-1000, -700, -360, -10, 340, 700, 1000)])
def test_a_cube_of_any_size_holds_its_centre(size):
    vertices, faces = meshgen.cube(0.0, 1.0)
    cube = KDTree([[c * size for c in v] for v in vertices], faces)
    centre, outside = [0.5 * size] * 3, [1.5 * size] * 3
    assert cube.contains([centre, outside]).tolist() == [True, False]
    assert cube.getIntersections([0.25 * size, 0.5 * size, -size], [0, 0, 1]) == [
        [0.25 * size, 0.5 * size, 0.0], [0.25 * size, 0.5 * size, size]]


# --- Property: random small meshes and adversarial rays ---------------------------------------

coordinate = st.one_of(st.integers(-3, 3).map(float), st.sampled_from([0.5, -0.5, 1.5, 2.5, -0.0]),
                       st.floats(-4, 4, allow_nan=False, allow_infinity=False, width=64))
point3 = st.lists(coordinate, min_size=3, max_size=3)


# Coordinates as meshes read from files have them: single-precision values widened, which are
# not short binary fractions, so a rounded crossing of a cell's face rarely lands on them.
widened = st.floats(-4, 4, allow_nan=False, allow_infinity=False, width=32).map(float)


@st.composite
def axis_flat_pieces(draw):
    """Floors, table tops and walls: triangles flat in axis planes at a few widened coordinates,
    some stacked in one plane, one at the mesh's extreme, and slanted triangles that end in those
    planes or cross them, so that split planes fall on them and cells are cut through them."""
    levels = draw(st.lists(widened, min_size=1, max_size=3, unique=True))
    vertices, faces = [], []

    def add(corners):
        faces.append([len(vertices), len(vertices) + 1, len(vertices) + 2])
        vertices.extend(corners)

    for _ in range(draw(st.integers(1, 8))):
        axis, level = draw(st.integers(0, 2)), draw(st.sampled_from(levels))
        corners = [draw(st.lists(widened, min_size=3, max_size=3)) for _ in range(3)]
        for corner in corners:
            corner[axis] = level
        add(corners)
    for _ in range(draw(st.integers(0, 8))):
        corners = [draw(st.lists(widened, min_size=3, max_size=3)) for _ in range(3)]
        if draw(st.booleans()):
            corners[0][draw(st.integers(0, 2))] = draw(st.sampled_from(levels))
        add(corners)
    if draw(st.booleans()):
        # A floor: the flat triangle lies on the face of the root's cell.
        axis = draw(st.integers(0, 2))
        lowest = min(v[axis] for v in vertices)
        corners = [draw(st.lists(widened, min_size=3, max_size=3)) for _ in range(3)]
        for corner in corners:
            corner[axis] = lowest
        add(corners)
    return vertices, faces


@st.composite
def meshes(draw):
    kind = draw(st.sampled_from(["soup", "boxes", "points", "flat", "mixed", "axis-flat"]))
    if kind == "axis-flat":
        return draw(axis_flat_pieces())
    vertices, faces = [], []
    if kind in ("soup", "mixed"):
        for _ in range(draw(st.integers(1, 14))):
            faces.append([len(vertices), len(vertices) + 1, len(vertices) + 2])
            vertices += draw(st.lists(point3, min_size=3, max_size=3))
    if kind == "boxes":
        corners = draw(st.lists(st.tuples(*[st.integers(-2, 3)] * 3), min_size=1, max_size=5, unique=True))
        vertices, faces = cubes(corners)
    if kind == "flat":
        # Coplanar and collinear pieces: every triangle in z = 1, some of them slivers.
        for _ in range(draw(st.integers(1, 10))):
            corners = draw(st.lists(st.tuples(coordinate, coordinate), min_size=3, max_size=3))
            if draw(st.booleans()):
                corners[2] = corners[1]
            faces.append([len(vertices), len(vertices) + 1, len(vertices) + 2])
            vertices += [[x, y, 1.0] for x, y in corners]
    if kind in ("points", "mixed"):
        for _ in range(draw(st.integers(1, 20))):
            faces.append([len(vertices)])
            vertices.append(draw(point3))
    return vertices, faces


@st.composite
def rays_for(draw, mesh):
    vertices, faces = mesh
    vertex = lambda: vertices[draw(st.integers(0, len(vertices) - 1))]
    kind = draw(st.sampled_from(["axis through vertex", "along edge", "in face", "into face", "near point", "corner",
                                 "zeros"]))
    axis = draw(st.integers(0, 2))
    sign = draw(st.sampled_from([1.0, -1.0]))
    if kind == "axis through vertex":
        target = vertex()
        direction = [0.0, 0.0, 0.0]
        direction[axis] = sign
        origin = [c - 7 * d for c, d in zip(target, direction)]
    elif kind == "along edge":
        a, b = vertex(), vertex()
        direction = [q - p for p, q in zip(a, b)]
        origin = [p - 2 * d for p, d in zip(a, direction)]
    elif kind == "in face":
        face = faces[draw(st.integers(0, len(faces) - 1))]
        corners = [vertices[i] for i in face] * 3
        s, t = draw(st.sampled_from([0.0, 0.5, 1.0, 0.25])), draw(st.sampled_from([0.0, 0.5, 1.0]))
        direction = [s * (b - a) + t * (c - a) for a, b, c in zip(*corners[:3])]
        origin = [a - 3 * d for a, d in zip(corners[0], direction)]
    elif kind == "into face":
        # At a point well inside a face, from a random side, steeply or at a shallow angle to it.
        face = faces[draw(st.integers(0, len(faces) - 1))]
        corners = [vertices[i] for i in face] * 3
        a, b = draw(st.floats(0.05, 0.9)), draw(st.floats(0.05, 0.9))
        if a + b > 0.95:
            a, b = a / 2, b / 2
        target = [p + a * (q - p) + b * (r - p) for p, q, r in zip(*corners[:3])]
        direction = draw(st.lists(st.floats(-1, 1), min_size=3, max_size=3))
        direction[axis] *= draw(st.sampled_from([1.0, 1e-3, 30.0]))
        origin = [t - draw(st.sampled_from([0.5, 3.0, 7.0])) * d for t, d in zip(target, direction)]
    elif kind == "near point":
        target = vertex()
        offset = draw(st.sampled_from([0.0, 0.05, 0.0999, 0.1, 0.1001, -0.1]))
        direction = [0.0, 0.0, 0.0]
        direction[axis] = sign
        origin = list(target)
        origin[(axis + 1) % 3] += offset
        origin[axis] += draw(st.sampled_from([-6.0, 6.0, 0.0]))
    elif kind == "corner":
        origin = draw(st.lists(st.sampled_from([-5.0, -0.5, 0.0, 0.5, 1.0, 1.5, 6.0]), min_size=3, max_size=3))
        target = draw(st.lists(st.sampled_from([0.0, 0.5, 1.0, 2.0]), min_size=3, max_size=3))
        direction = [t - o for o, t in zip(origin, target)]
    else:
        origin = draw(point3)
        direction = draw(point3)
        for k in draw(st.lists(st.integers(0, 2), max_size=2)):
            direction[k] = 0.0
    if not any(direction):
        direction = [1.0, 0.0, 0.0]
    return origin, direction


@st.composite
def scenes(draw):
    mesh = draw(meshes())
    return mesh, draw(st.lists(rays_for(mesh), min_size=1, max_size=12))


@settings(max_examples=250, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(scenes())
@example((cubes([(1, 1, 0), (3, 2, 2)]), [([-3.0, 1.0, 1.0], [1.0, 0.0, 0.0])]))
# Found by this test: a point object and a ray whose length squared underflows.
@example((([[0.0, 0.0, 0.0]], [[0]]), [([0.0, 0.0, 0.0], [0.0, 0.0, 5.157592334350449e-270])]))
# Found by this test: a component that becomes subnormal when the ray is scaled.
@example(((([[0.0, 0.0, 0.0], [0.0, 0.0, 1.0], [1.0, 0.0, 0.0], [0.0, 0.0, 2.2250738585072014e-308], [0.0, 2.0, 0.0],
              [0.0, 0.0, 0.0]]), [[0, 1, 2], [3, 4, 5]]),
          [([0.0, 6.0, -4.450147717014403e-308], [0.0, -2.0, 2.2250738585072014e-308])]))
def test_every_strategy_answers_as_testing_every_object(scene):
    mesh, rays = scene
    assert_every_strategy_exact(mesh, rays)


def floor_under_clutter(seed, triangles, rays_per_scene=200):
    """A model's floor (at its lowest coordinate along one axis) and table tops: large triangles
    flat in axis planes at coordinates of single precision, some moved in double precision as
    file loaders apply transforms; above them, small triangles that cut the cells through the
    flat ones. Rays go into the flat triangles, steeply and at shallow angles."""
    rng = np.random.default_rng(seed)
    up = rng.integers(3)
    single = lambda x: np.asarray(x, dtype=np.float32).astype(np.float64)
    levels = single(rng.uniform(-4, 4, rng.integers(1, 4))) * rng.choice([1.0, 0.3 + 1e-9])
    pieces = []
    for _ in range(rng.integers(1, 6)):
        corners = single(rng.uniform(-6, 6, (3, 3)))
        corners[:, up if rng.random() < 0.8 else rng.integers(3)] = rng.choice(levels)
        pieces.append(corners)
    for _ in range(triangles):
        centre = rng.uniform(-4, 4, 3)
        centre[up] = rng.choice(levels) + rng.uniform(0.3, 0.9)
        pieces.append(single(centre + rng.uniform(-0.3, 0.3, (3, 3))))
    floor = single(rng.uniform(-6, 6, (3, 3)))
    floor[:, up] = min(p[:, up].min() for p in pieces)
    pieces.append(floor)
    vertices = np.concatenate(pieces)
    faces = np.arange(len(vertices)).reshape(-1, 3)
    flat = [f for f in faces if any(np.ptp(vertices[f][:, a]) == 0 for a in range(3))]
    origins, rays = [], []
    for _ in range(rays_per_scene):
        a, b, c = vertices[flat[rng.integers(len(flat))]]
        s, t = rng.uniform(0.05, 0.45, 2)
        direction = rng.uniform(-1, 1, 3)
        direction[rng.integers(3)] *= rng.choice([1.0, 1e-3, 30.0])
        origins.append(a + s * (b - a) + t * (c - a) - rng.choice([0.5, 3.0, 7.0]) * direction)
        rays.append(direction)
    return (vertices, faces), np.asarray(origins), np.asarray(rays)


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.integers(0, 2**32 - 1), st.integers(50, 400))
@example(2, 300)
def test_floors_and_table_tops_keep_their_hits_in_every_cell(seed, triangles):
    mesh, origins, rays = floor_under_clutter(seed, triangles)
    offsets, points = KDTree(*mesh, NOTREE).getIntersectionsBatch(origins, rays)
    assert len(points) >= len(rays) // 2
    for algorithm, prebuilt in itertools.product(ALGORITHMS[1:], (False, True)):
        tree = KDTree(*mesh, algorithm)
        if prebuilt:
            tree.prebuildTree()
        got_offsets, got_points = tree.getIntersectionsBatch(origins, rays)
        assert np.array_equal(got_offsets, offsets), (algorithm.name, prebuilt)
        assert np.array_equal(got_points.view(np.uint64), points.view(np.uint64)), (algorithm.name, prebuilt)


def rays_onto_split_planes(tree, vertices, faces, seed, planes=15, per_plane=40):
    """Rays aimed at points of triangles that straddle the tree's first split planes: on a
    plane, and a step of the last place to either side of it."""
    rng = np.random.default_rng(seed)
    triangles = vertices[faces]
    targets = []
    for plane, _ in itertools.islice(tree.planes(), planes):
        axis, at = plane.orientation.value, plane.axisCoordinate
        low, high = triangles[:, :, axis].min(axis=1), triangles[:, :, axis].max(axis=1)
        straddlers = np.flatnonzero((low < at) & (high > at))
        for index in rng.choice(straddlers, min(per_plane, len(straddlers)), replace=False):
            # The plane cuts the triangle in a segment: its ends on two edges, the target between.
            ends = [corner for corner in triangles[index] if corner[axis] == at]
            for p, q in ((0, 1), (1, 2), (2, 0)):
                a, b = triangles[index, p], triangles[index, q]
                if (a[axis] - at) * (b[axis] - at) < 0:
                    ends.append(a + (at - a[axis]) / (b[axis] - a[axis]) * (b - a))
            target = ends[0] + rng.uniform(0.2, 0.8) * (ends[1] - ends[0])
            for side in (-np.inf, None, np.inf):
                target[axis] = at if side is None else np.nextafter(at, side)
                targets.append(target.copy())
    targets = np.asarray(targets)
    directions = rng.standard_normal(targets.shape)
    directions[rng.random(len(targets)) < 0.3, rng.integers(3)] *= 1e-3
    return targets - rng.choice([0.5, 4.0], (len(targets), 1)) * directions, directions


# Meshes past one group of the ray layout (4096 triangle references), so that its groups are
# clipped to cells; QUADRATIC, which takes minutes at tens of thousands, on the smaller soup.
PLANE_CASES = [("soup", 30000, ["LOG", "LOGSQUARED"]), ("soup", 6000, ["QUADRATIC"]),
               ("spiky sphere", 20480, ["LOG", "LOGSQUARED"])]


@pytest.mark.parametrize("kind, triangles, algorithms", PLANE_CASES, ids=[f"{c[0]} {c[1]}" for c in PLANE_CASES])
def test_hits_on_the_planes_between_groups_of_the_ray_layout_are_kept(kind, triangles, algorithms):
    if kind == "soup":
        vertices, faces = map(np.asarray, meshgen.triangle_soup(triangles, seed=4, size=0.6))
    else:
        vertices, faces = map(np.asarray, meshgen.icosphere(5, dents=0.3, seed=4))
    assert len(faces) == triangles
    reference_tree = KDTree(vertices, faces, NOTREE)
    for algorithm in (PlaneSelectionAlgorithm.__members__[name] for name in algorithms):
        tree = KDTree(vertices, faces, algorithm)
        tree.prebuildTree()
        origins, rays = rays_onto_split_planes(tree, vertices, faces, seed=len(faces))
        expected_offsets, expected = reference_tree.getIntersectionsBatch(origins, rays)
        offsets, points = tree.getIntersectionsBatch(origins, rays)
        assert np.array_equal(offsets, expected_offsets), algorithm.name
        assert np.array_equal(points.view(np.uint64), expected.view(np.uint64)), algorithm.name
        assert np.array_equal(tree.firstHits(origins, rays).t, reference_tree.firstHits(origins, rays).t,
                              equal_nan=True), algorithm.name
