import enum
import math

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quarvex
from quarvex import Box, Direction, Plane

inf = math.inf


def plane(coordinate, orientation):
    p = Plane()
    p.axisCoordinate = coordinate
    p.orientation = orientation
    return p


def box(low, high):
    b = Box()
    b.minPoint = low
    b.maxPoint = high
    return b


def test_module_frame():
    for name in ["GeometryObject", "Direction", "Plane", "Box", "PlaneSelectionAlgorithm", "KDTree"]:
        assert getattr(quarvex, name).__module__ == "quarvex"
    assert issubclass(Direction, enum.Enum) and not issubclass(Direction, int)
    assert [d.value for d in Direction] == [0, 1, 2]
    assert Direction(2) is Direction.Z
    assert Direction.X != 0


def test_defaults_and_properties_copy():
    p, b = Plane(), Box()
    assert (p.axisCoordinate, p.orientation) == (0.0, Direction.X)
    assert b.minPoint == [0.0, 0.0, 0.0] and b.maxPoint == [0.0, 0.0, 0.0]
    b.minPoint = (1, 2, 3)
    assert b.minPoint == [1.0, 2.0, 3.0]
    b.minPoint[0] = 5.0
    assert b.minPoint == [1.0, 2.0, 3.0]


@pytest.mark.parametrize("bad", [[1, 2], [1, 2, 3, 4], "abc", None, [1, "x", 3]])
def test_point_conversion_errors_leave_box_unchanged(bad):
    b = box([1, 2, 3], [4, 5, 6])
    with pytest.raises(TypeError):
        b.minPoint = bad
    assert b.minPoint == [1.0, 2.0, 3.0]


@pytest.mark.parametrize("call", [
    lambda: Plane().normal(1),
    lambda: Plane().rayPlaneIntersection([0, 0, 0]),
    lambda: Plane().rayPlaneIntersection([0, 0, 0], [1, 1]),
    lambda: Plane().__eq__(1),
    lambda: setattr(Plane(), "orientation", 7),
    lambda: Direction(3),
    lambda: Box().clipToVoxel("abc"),
    lambda: Box().splitBox(Box()),
])
def test_type_errors(call):
    with pytest.raises((TypeError, ValueError)):
        call()


def test_enum_arguments_accept_member_values():
    p = Plane()
    p.orientation = 1
    assert p.orientation is Direction.Y


def test_plane_equality_and_normal():
    assert Plane() == Plane()
    assert plane(1.0, Direction.X) == plane(1.0 + 0.5e-15, Direction.X)
    assert not plane(1.0, Direction.X) == plane(1.0 + 2e-15, Direction.X)
    assert not plane(1.0, Direction.X) == plane(1.0, Direction.Y)
    flipped = plane(0, Direction.Y).normal(True)
    assert flipped == [0.0, -1.0, 0.0]
    assert math.copysign(1, flipped[0]) == 1 and math.copysign(1, flipped[2]) == 1
    assert Plane().normal() == Plane().normal(returnFlipped=False) == [1.0, 0.0, 0.0]
    assert plane(2.5, Direction.Z).originPoint() == [0.0, 0.0, 2.5]


@pytest.mark.parametrize("coordinate, orientation, origin, inverse, expected", [
    (2, Direction.Y, [1, 2, 3], [1, inf, 1], 0.0),          # origin in the plane, ray parallel
    (5, Direction.X, [1, 2, 3], [0.5, 1, 1], 2.0),
    (-1, Direction.Z, [0, 0, 3], [1, 1, -0.25], 1.0),
    (0, Direction.X, [1, 0, 0], [1, 1, 1], -1.0),            # behind the origin
    (0, Direction.X, [1, 0, 0], [inf, 1, 1], -inf),         # parallel, off the plane
])
def test_ray_plane_intersection(coordinate, orientation, origin, inverse, expected):
    assert plane(coordinate, orientation).rayPlaneIntersection(origin=origin, inverseRay=inverse) == expected


@pytest.mark.parametrize("origin, inverse, expected", [
    ([-1, 0.5, 0.5], [1, inf, inf], (1.0, 2.0)),        # axis-aligned through the middle
    ([0.5, 0.5, 0.5], [1, inf, inf], (-0.5, 0.5)),      # starting inside
    ([-1, -1, 0.5], [1, inf, inf], (inf, 2.0)),         # parallel, below the box: miss
    ([-1, 2, 0.5], [1, inf, inf], (1.0, -inf)),         # parallel, above the box: miss
    ([2, 0.5, 0.5], [-1, inf, inf], (1.0, 2.0)),        # negative direction swaps near and far
    ([2, 0.5, 0.5], [-1, -inf, inf], (1.0, 2.0)),       # a -0 component counts as negative
    ([-1, -1, 0.5], [1, 1, inf], (1.0, 2.0)),           # diagonal through opposite corners
    ([0, 0.5, 0.5], [1, inf, inf], (0.0, 1.0)),         # origin on the entry face
])
def test_ray_box_intersection(origin, inverse, expected):
    assert box([0, 0, 0], [1, 1, 1]).rayBoxIntersection(origin, inverse) == expected


def test_surface_area_and_split():
    assert box([0, 0, 0], [1, 2, 3]).surfaceArea() == 22.0
    assert box([1, 2, 3], [0, 0, 0]).surfaceArea() == 22.0
    cell = box([0, 0, 0], [2, 2, 2])
    lower, upper = cell.splitBox(plane(0.5, Direction.X))
    assert (lower.minPoint, lower.maxPoint) == ([0, 0, 0], [0.5, 2, 2])
    assert (upper.minPoint, upper.maxPoint) == ([0.5, 0, 0], [2, 2, 2])
    lower.maxPoint = [9, 9, 9]
    assert cell.maxPoint == [2.0, 2.0, 2.0]
    inverted, _ = cell.splitBox(plane(-1, Direction.Y))
    assert inverted.maxPoint == [2.0, -1.0, 2.0]


@pytest.mark.parametrize("points, expected", [
    ([], []),
    ([[0.5, 0.5, 0.5]], [[0.5, 0.5, 0.5]]),
    ([[0.1, 0.1, 0.5], [0.9, 0.1, 0.5], [0.1, 0.9, 0.5]],                 # inside: same order
     [[0.1, 0.1, 0.5], [0.9, 0.1, 0.5], [0.1, 0.9, 0.5]]),
    ([[0.1, 0.1, 0.5], [0.9, 0.1, 0.5], [0.9, 0.9, 0.5], [0.1, 0.9, 0.5]],  # inside: rotated by six
     [[0.9, 0.9, 0.5], [0.1, 0.9, 0.5], [0.1, 0.1, 0.5], [0.9, 0.1, 0.5]]),
    ([[0.5, 0.25, 0.5], [1.5, 0.25, 0.5], [0.5, 0.75, 0.5]],              # crosses x = 1
     [[1.0, 0.5, 0.5], [0.5, 0.75, 0.5], [0.5, 0.25, 0.5], [1.0, 0.25, 0.5]]),
    ([[-2, 0.1, 0.1], [-1, 0.5, 0.5], [-2, 0.9, 0.9]], []),                 # wholly below x = 0
    ([[0, 0.2, 0.2], [0.5, 0.2, 0.2], [-0.5, 0.6, 0.2]],                   # a corner on the face: emitted twice
     [[0.0, 0.4, 0.2], [0.0, 0.2, 0.2], [0.0, 0.2, 0.2], [0.5, 0.2, 0.2]]),
    ([[0.5, 0.5, 0.5], [0.5, 0.5, 0.5]], [[0.5, 0.5, 0.5], [0.5, 0.5, 0.5]]),  # degenerate: two equal points
])
def test_clip_to_voxel(points, expected):
    assert box([0, 0, 0], [1, 1, 1]).clipToVoxel(points) == expected


# Coordinates of meshes read from files: single-precision values, some moved by a transform in
# double precision, so not short binary fractions.
file_coordinate = st.floats(-4, 4, width=32).map(float) | st.floats(-4, 4, allow_nan=False)


@settings(max_examples=400, deadline=None)
@given(st.lists(st.lists(file_coordinate, min_size=3, max_size=3), min_size=3, max_size=3),
       st.lists(file_coordinate, min_size=6, max_size=6), st.integers(0, 2), st.booleans())
def test_clipping_keeps_the_polygon_in_the_box_and_in_its_flat_plane(corners, bounds, flat_axis, on_a_face):
    """A crossing rounded off the plane a flat triangle lies in is cut off by a later face: a floor
    lying on a cell's face then leaves the cell."""
    low = [min(bounds[k], bounds[k + 3]) for k in range(3)]
    high = [max(bounds[k], bounds[k + 3]) for k in range(3)]
    level = corners[0][flat_axis]
    if on_a_face:
        low[flat_axis] = level
        high[flat_axis] = max(high[flat_axis], level)
    for corner in corners:
        corner[flat_axis] = level
    clipped = box(low, high).clipToVoxel(corners)
    # A crossing lies on its face up to the rounding of its interpolation.
    slack = 4 * math.ulp(max(abs(c) for c in low + high + [x for corner in corners for x in corner]))
    for point in clipped:
        assert all(low[k] - slack <= point[k] <= high[k] + slack for k in range(3)), (point, low, high)
        assert point[flat_axis] == level
        assert all(min(c[k] for c in corners) <= point[k] <= max(c[k] for c in corners) for k in range(3))


def test_a_floor_on_a_cells_face_stays_in_the_cell():
    # A floor of a real model, and a cell above it whose lower face is the floor's plane and whose
    # other faces cut through the floor: the clipped part is the cell's whole cross-section.
    floor = [[1.0, -2.1500000953674316, -0.06000000983476639], [1.0, -4.150000095367432, -0.06000000983476639],
             [-1.0, -4.150000095367432, -0.06000000983476639]]
    cell = box([-0.35819602012634277, -3.994974732398987, -0.06000000983476639],
               [0.7635681629180908, -3.768537700176239, 0.09713611751794815])
    clipped = cell.clipToVoxel(floor)
    assert all(point[2] == -0.06000000983476639 for point in clipped)
    for axis in (0, 1):
        assert min(p[axis] for p in clipped) == pytest.approx(cell.minPoint[axis], abs=1e-15)
        assert max(p[axis] for p in clipped) == pytest.approx(cell.maxPoint[axis], abs=1e-15)


def test_clip_single_point_outside():
    with pytest.raises(RuntimeError, match=r"^Algorithmic Error! Single Point outside the voxel passed to Box::clipToVoxel$"):
        Box().clipToVoxel([[5, 5, 5]])


def test_signatures_and_docstrings():
    assert Box.clipToVoxel.__doc__.startswith(
        "clipToVoxel(self, points: collections.abc.Sequence[collections.abc.Sequence[float]]) -> list[list[float]]")
    assert "Clips vertices to this box." in Box.clipToVoxel.__doc__
    assert Plane.normal.__doc__.startswith("normal(self, returnFlipped: bool = False) -> list[float]")
    assert Box.splitBox.__doc__.startswith("splitBox(self, plane: quarvex.Plane) -> tuple[quarvex.Box, quarvex.Box]")
