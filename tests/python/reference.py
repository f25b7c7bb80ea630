"""The object tests of quarvex written out in Python, operation for operation, as an oracle.

Python floats are IEEE doubles and each line below rounds exactly where the C++ test rounds,
so a tree's answers must equal these bit for bit: testing every object is what a k-d tree
only speeds up.
"""

import math


def _sub(a, b):
    return [a[0] - b[0], a[1] - b[1], a[2] - b[2]]


def _dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def _cross(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]


def _max_norm(a):
    return max(abs(a[0]), abs(a[1]), abs(a[2]))


def _along(origin, t, ray):
    return [origin[0] + t * ray[0], origin[1] + t * ray[1], origin[2] + t * ray[2]]


def _finite(point):
    return point if all(math.isfinite(c) for c in point) else None


def _ldexp(x, exponent):
    """ldexp as C computes it: past the largest double, infinity (Python raises instead)."""
    try:
        return math.ldexp(x, exponent)
    except OverflowError:
        return math.copysign(math.inf, x)


def _scaled(point, exponent):
    return [_ldexp(c, exponent) for c in point]


def triangle_hit(origin, ray, p0, p1, p2):
    t = triangle_t(origin, ray, p0, p1, p2)
    return None if t is None else _finite(_along(origin, t, ray))


def triangle_t(origin, ray, p0, p1, p2):
    """The ray parameter of the triangle's hit (in units of `ray`), or None."""
    e1, e2, s = _sub(p1, p0), _sub(p2, p0), _sub(origin, p0)
    size, offset = max(_max_norm(e1), _max_norm(e2)), _max_norm(s)
    if not (size > 2.0**300 or (size < 2.0**-300 and size != 0) or offset > 2.0**300):
        t = _triangle_t(ray, e1, e2, s)
    else:
        # Out of the lengths the test takes as they are: corners and origin moved by the power of
        # two that puts the largest edge component in [1, 2), and t scaled back.
        q0 = _scaled(p0, -4)
        size = max(_max_norm(_sub(_scaled(p1, -4), q0)), _max_norm(_sub(_scaled(p2, -4), q0)))
        shift = 1 - math.frexp(size)[1] - 4
        corner = _scaled(p0, shift)
        t = _triangle_t(ray, _sub(_scaled(p1, shift), corner), _sub(_scaled(p2, shift), corner),
                        _sub(_scaled(origin, shift), corner))
        t = None if t is None else _ldexp(t, -shift)
    return t


def _triangle_t(ray, e1, e2, s):
    p = _cross(ray, e2)
    det = _dot(e1, p)
    ray_length = _max_norm(ray)
    if not abs(det) >= 1e-14 * (_max_norm(e1) * _max_norm(e2) * ray_length) or det == 0:
        return None
    inv = 1.0 / det
    u = _dot(p, s) * inv
    if not (0 <= u <= 1):
        return None
    q = _cross(s, e1)
    w = _dot(q, ray) * inv
    if not (w >= 0 and u + w <= 1):
        return None
    t = _dot(q, e2) * inv
    if not t * ray_length > 1e-14 * max(_max_norm(e1), _max_norm(e2)):
        return None
    return t


def point_hit(origin, ray, point):
    s = point_t(origin, ray, point)
    return None if s is None else _along(origin, s, ray)


def point_t(origin, ray, point):
    """The ray parameter of the point's foot on the line (in units of `ray`), or None."""
    w = _sub(origin, point)
    s = -_dot(w, ray) / _dot(ray, ray)
    foot = _along(origin, s, ray)
    offset = _sub(foot, point)
    if not _dot(offset, offset) <= 0.01 or _finite(foot) is None:
        return None
    return s


def canonical(points):
    """Sorted by x, then y, then z; of points equal but for the sign of a zero, the one whose
    first differing zero is negative stays (as the tree keeps it)."""
    key = lambda p: (p[0], p[1], p[2], *(not math.copysign(1, c) < 0 for c in p))
    result = []
    for point in sorted(points, key=key):
        if not result or result[-1] != point:
            result.append(point)
    return result


def scaled_direction(ray):
    """The direction the tree computes with: the caller's, times the power of two that puts its
    largest component in [1, 2) (exact, and so no change for rays of ordinary lengths)."""
    _, exponent = math.frexp(_max_norm(ray))
    return [math.ldexp(c, 1 - exponent) for c in ray]


def intersections(vertices, faces, origin, ray):
    ray = scaled_direction(ray)
    hits = []
    for face in faces:
        corners = [vertices[i] for i in face]
        hit = triangle_hit(origin, ray, *corners) if len(face) == 3 else point_hit(origin, ray, corners[0])
        if hit is not None:
            hits.append(hit)
    return canonical(hits)


def hits(vertices, faces, origin, ray):
    """Every object's hit, unsorted: (t in units of the caller's ray, object index, point)."""
    exponent = 1 - math.frexp(_max_norm(ray))[1]
    scaled = scaled_direction(ray)
    found = []
    for index, face in enumerate(faces):
        corners = [vertices[i] for i in face]
        t = triangle_t(origin, scaled, *corners) if len(face) == 3 else point_t(origin, scaled, corners[0])
        if t is None:
            continue
        point = _along(origin, t, scaled)
        if len(face) == 3 and _finite(point) is None:
            continue
        found.append((_ldexp(t, exponent), index, point))
    return found


def first_hit(vertices, faces, origin, ray, t_max=math.inf):
    """The hit of least t ahead of the origin (t >= 0) with t <= t_max; of one t, the lowest
    object's. (t, object, point), or None."""
    ahead = [hit for hit in hits(vertices, faces, origin, ray) if 0 <= hit[0] <= t_max]
    return min(ahead, key=lambda hit: (hit[0], hit[1])) if ahead else None


def hit_records(vertices, faces, origin, ray):
    """Each distinct point once, named by the lowest object that gives it, sorted by t."""
    key = lambda hit: (hit[2][0], hit[2][1], hit[2][2], *(not math.copysign(1, c) < 0 for c in hit[2]), hit[1])
    records = []
    for hit in sorted(hits(vertices, faces, origin, ray), key=key):
        if not records or records[-1][2] != hit[2]:
            records.append(hit)
    return sorted(records, key=lambda hit: hit[0])


# Distances and winding numbers: geometry/Distances.cpp written out the same way.


def _squared_distance(p, q):
    dx, dy, dz = p[0] - q[0], p[1] - q[1], p[2] - q[2]
    return dx * dx + dy * dy + dz * dz


def closest_point_on_segment(p, a, b):
    ab = _sub(b, a)
    projected = _dot(_sub(p, a), ab)
    if projected <= 0:
        return list(a)
    length = _dot(ab, ab)
    if projected >= length:
        return list(b)
    return _along(a, projected / length, ab)


def _closest_point_on_edges(p, a, b, c):
    best = closest_point_on_segment(p, a, b)
    best_distance = _squared_distance(p, best)
    for candidate in (closest_point_on_segment(p, b, c), closest_point_on_segment(p, c, a)):
        distance = _squared_distance(p, candidate)
        if distance < best_distance:
            best, best_distance = candidate, distance
    return best


def closest_point_on_triangle(p, a, b, c):
    """Ericson's regions; a triangle of no area, or a sliver whose face weights go negative, is its edges."""
    ab, ac = _sub(b, a), _sub(c, a)
    if _cross(ab, ac) == [0, 0, 0]:
        return _closest_point_on_edges(p, a, b, c)
    ap = _sub(p, a)
    d1, d2 = _dot(ab, ap), _dot(ac, ap)
    if d1 <= 0 and d2 <= 0:
        return list(a)
    bp = _sub(p, b)
    d3, d4 = _dot(ab, bp), _dot(ac, bp)
    if d3 >= 0 and d4 <= d3:
        return list(b)
    vc = d1 * d4 - d3 * d2
    if vc <= 0 and d1 >= 0 and d3 <= 0:
        return _along(a, d1 / (d1 - d3), ab) if d1 - d3 > 0 else list(a)
    cp = _sub(p, c)
    d5, d6 = _dot(ab, cp), _dot(ac, cp)
    if d6 >= 0 and d5 <= d6:
        return list(c)
    vb = d5 * d2 - d1 * d6
    if vb <= 0 and d2 >= 0 and d6 <= 0:
        return _along(a, d2 / (d2 - d6), ac) if d2 - d6 > 0 else list(a)
    va = d3 * d6 - d5 * d4
    if va <= 0 and d4 - d3 >= 0 and d5 - d6 >= 0:
        length = (d4 - d3) + (d5 - d6)
        return _along(b, (d4 - d3) / length, _sub(c, b)) if length > 0 else list(b)
    denominator = va + vb + vc
    if va >= 0 and vb >= 0 and vc >= 0 and denominator > 0:
        return _along(_along(a, vb / denominator, ab), vc / denominator, ac)
    return _closest_point_on_edges(p, a, b, c)


def closest_point(vertices, faces, p, max_distance=math.inf):
    """(distance, object id, point) of the nearest object, the lowest of equals; None beyond max_distance."""
    p = [float(c) for c in p]
    best = None
    for index, face in enumerate(faces):
        corners = [[float(c) for c in vertices[k]] for k in face]
        q = corners[0] if len(face) == 1 else closest_point_on_triangle(p, *corners)
        squared = _squared_distance(p, q)
        if best is None or squared < best[0]:
            best = (squared, index, q)
    if best is None or not math.sqrt(best[0]) <= max_distance:
        return None
    return math.sqrt(best[0]), best[1], best[2]


def solid_angle(p, a, b, c):
    pa, pb, pc = _sub(a, p), _sub(b, p), _sub(c, p)
    la, lb, lc = math.sqrt(_dot(pa, pa)), math.sqrt(_dot(pb, pb)), math.sqrt(_dot(pc, pc))
    numerator = _dot(pa, _cross(pb, pc))
    denominator = la * lb * lc + _dot(pa, pb) * lc + _dot(pb, pc) * la + _dot(pc, pa) * lb
    return 2 * math.atan2(numerator, denominator)


def winding_numbers(vertices, faces, points):
    """The exact sum over every triangle, vectorized with NumPy (not bit for bit)."""
    import numpy as np

    vertices = np.asarray(vertices, dtype=np.float64)
    triangles = np.asarray([f for f in faces if len(f) == 3], dtype=np.int64).reshape(-1, 3)
    corners = vertices[triangles]
    numbers = []
    for p in np.asarray(points, dtype=np.float64):
        a, b, c = (corners[:, k] - p for k in range(3))
        la, lb, lc = (np.linalg.norm(v, axis=1) for v in (a, b, c))
        numerator = np.einsum("ij,ij->i", a, np.cross(b, c))
        denominator = (la * lb * lc + np.einsum("ij,ij->i", a, b) * lc + np.einsum("ij,ij->i", b, c) * la
                       + np.einsum("ij,ij->i", c, a) * lb)
        numbers.append(2 * np.arctan2(numerator, denominator).sum() / (4 * math.pi))
    return np.asarray(numbers)
