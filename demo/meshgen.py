"""Seeded mesh generators and writers for the mesh-file formats quarvex reads.

Used by the demo, the tests and the benchmark, so that the project needs no sample file
from elsewhere.
"""

from __future__ import annotations

import math
import random
from pathlib import Path

Vertices = list[list[float]]
Faces = list[list[int]]


def tetrahedron() -> tuple[Vertices, Faces]:
    vertices = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
    faces = [[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]]
    return vertices, faces


def cube(low: float = 0.0, high: float = 1.0) -> tuple[Vertices, Faces]:
    """A closed box of twelve triangles."""
    vertices = [[x, y, z] for x in (low, high) for y in (low, high) for z in (low, high)]
    index = {tuple(v): i for i, v in enumerate(vertices)}

    def corner(x: int, y: int, z: int) -> int:
        return index[(low if x == 0 else high, low if y == 0 else high, low if z == 0 else high)]

    faces = []
    for axis in range(3):
        for side in (0, 1):
            square = []
            for a, b in ((0, 0), (1, 0), (1, 1), (0, 1)):
                coords = [0, 0, 0]
                coords[axis] = side
                coords[(axis + 1) % 3] = a
                coords[(axis + 2) % 3] = b
                square.append(corner(*coords))
            faces.append([square[0], square[1], square[2]])
            faces.append([square[0], square[2], square[3]])
    return vertices, faces


def icosphere(subdivisions: int = 2, radius: float = 1.0, dents: float = 0.0, seed: int = 0) -> tuple[Vertices, Faces]:
    """A subdivided icosahedron on a sphere; `dents` pushes vertices inwards at random (seeded)."""
    phi = (1 + math.sqrt(5)) / 2
    vertices = [[-1, phi, 0], [1, phi, 0], [-1, -phi, 0], [1, -phi, 0],
                [0, -1, phi], [0, 1, phi], [0, -1, -phi], [0, 1, -phi],
                [phi, 0, -1], [phi, 0, 1], [-phi, 0, -1], [-phi, 0, 1]]
    faces = [[0, 11, 5], [0, 5, 1], [0, 1, 7], [0, 7, 10], [0, 10, 11], [1, 5, 9], [5, 11, 4], [11, 10, 2],
             [10, 7, 6], [7, 1, 8], [3, 9, 4], [3, 4, 2], [3, 2, 6], [3, 6, 8], [3, 8, 9], [4, 9, 5],
             [2, 4, 11], [6, 2, 10], [8, 6, 7], [9, 8, 1]]
    vertices = [[float(c) for c in v] for v in vertices]
    for _ in range(subdivisions):
        midpoints: dict[tuple[int, int], int] = {}

        def midpoint(a: int, b: int) -> int:
            key = (min(a, b), max(a, b))
            if key not in midpoints:
                midpoints[key] = len(vertices)
                vertices.append([(vertices[a][k] + vertices[b][k]) / 2 for k in range(3)])
            return midpoints[key]

        refined = []
        for a, b, c in faces:
            ab, bc, ca = midpoint(a, b), midpoint(b, c), midpoint(c, a)
            refined += [[a, ab, ca], [b, bc, ab], [c, ca, bc], [ab, bc, ca]]
        faces = refined
    rng = random.Random(seed)
    scaled = []
    for v in vertices:
        length = math.sqrt(sum(c * c for c in v))
        r = radius * (1 - dents * rng.random())
        scaled.append([c / length * r for c in v])
    return scaled, faces


def triangle_soup(count: int, seed: int, extent: float = 10.0, size: float = 1.0) -> tuple[Vertices, Faces]:
    """Random small triangles in [0, extent]^3 (seeded)."""
    rng = random.Random(seed)
    vertices, faces = [], []
    for i in range(count):
        centre = [rng.uniform(0, extent) for _ in range(3)]
        for _ in range(3):
            vertices.append([c + rng.uniform(-size, size) for c in centre])
        faces.append([3 * i, 3 * i + 1, 3 * i + 2])
    return vertices, faces


def write_node_face(base: Path, vertices: Vertices, faces: Faces, first: int = 0) -> tuple[Path, Path]:
    """TetGen's .node and .face files, numbered from `first`."""
    node, face = base.with_suffix(".node"), base.with_suffix(".face")
    lines = [f"{len(vertices)} 3 0 0"]
    lines += [f"{i + first} {v[0]!r} {v[1]!r} {v[2]!r}" for i, v in enumerate(vertices)]
    node.write_text("\n".join(lines) + "\n")
    lines = [f"{len(faces)} 0"]
    lines += [f"{i + first} " + " ".join(str(k + first) for k in f) for i, f in enumerate(faces)]
    face.write_text("\n".join(lines) + "\n")
    return node, face


def write_off(path: Path, vertices: Vertices, faces: Faces) -> Path:
    lines = ["OFF", f"{len(vertices)} {len(faces)} 0"]
    lines += [f"{v[0]!r} {v[1]!r} {v[2]!r}" for v in vertices]
    lines += [f"{len(f)} " + " ".join(map(str, f)) for f in faces]
    path.write_text("\n".join(lines) + "\n")
    return path


def write_ply(path: Path, vertices: Vertices, faces: Faces) -> Path:
    lines = ["ply", "format ascii 1.0", f"element vertex {len(vertices)}", "property float x",
             "property float y", "property float z", f"element face {len(faces)}",
             "property list uchar int vertex_indices", "end_header"]
    lines += [f"{v[0]!r} {v[1]!r} {v[2]!r}" for v in vertices]
    lines += [f"{len(f)} " + " ".join(map(str, f)) for f in faces]
    path.write_text("\n".join(lines) + "\n")
    return path


def write_stl(path: Path, vertices: Vertices, faces: Faces) -> Path:
    lines = ["solid mesh"]
    for f in faces:
        lines += ["  facet normal 0 0 0", "    outer loop"]
        lines += [f"      vertex {vertices[k][0]!r} {vertices[k][1]!r} {vertices[k][2]!r}" for k in f]
        lines += ["    endloop", "  endfacet"]
    lines.append("endsolid mesh")
    path.write_text("\n".join(lines) + "\n")
    return path


def write_medit(path: Path, vertices: Vertices, faces: Faces) -> Path:
    lines = ["MeshVersionFormatted 1", "Dimension 3", "Vertices", str(len(vertices))]
    lines += [f"{v[0]!r} {v[1]!r} {v[2]!r} 0" for v in vertices]
    lines += ["Triangles", str(len(faces))]
    lines += [" ".join(str(k + 1) for k in f) + " 0" for f in faces]
    lines.append("End")
    path.write_text("\n".join(lines) + "\n")
    return path
