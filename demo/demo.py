"""quarvex demo: build k-d trees over generated meshes and shoot rays at them."""

from __future__ import annotations

import tempfile
import time
from pathlib import Path

import meshgen
import quarvex
from quarvex import KDTree, PlaneSelectionAlgorithm

RAYS = [
    ("through the centre", [-3.0, 0.01, 0.02], [1.0, 0.0, 0.0]),
    ("from inside", [0.01, 0.02, 0.03], [0.3, 0.5, 0.7]),
    ("grazing past", [-3.0, 1.5, 0.0], [1.0, 0.0, 0.0]),
    ("diagonal", [-2.0, -2.0, -2.0], [1.0, 1.0, 1.0]),
]


def heading(text: str) -> None:
    print(f"\n=== {text}", flush=True)


def shoot(tree: KDTree) -> None:
    for name, origin, ray in RAYS:
        points = tree.getIntersections(origin, ray)
        shown = ", ".join("(" + ", ".join(f"{c:+.6f}" for c in p) + ")" for p in points) or "-"
        print(f"  {name:20s} {len(points)} hit(s): {shown}", flush=True)


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="quarvex-demo-") as folder:
        work = Path(folder)
        small = meshgen.icosphere(subdivisions=3, dents=0.05, seed=1)
        heading(f"every strategy on a dented icosphere of {len(small[1])} triangles")
        for algorithm in PlaneSelectionAlgorithm:
            tree = KDTree(*small, algorithm)
            started = time.perf_counter()
            tree.prebuildTree()
            built = time.perf_counter() - started
            planes = sum(1 for _ in tree.planes())
            print(f"  {algorithm.name:10s} prebuildTree {built * 1000:8.1f} ms, {planes} split planes", flush=True)
        vertices, faces = meshgen.icosphere(subdivisions=4, dents=0.05, seed=1)
        heading(f"a finer one from Python lists: {len(vertices)} vertices, {len(faces)} triangles")
        shoot(KDTree(vertices, faces))

        off = meshgen.write_off(work / "dented-sphere.off", vertices, faces)
        heading(f"the same mesh read from {off.name} (TetGen returns its convex hull)")
        hull = KDTree(str(off), "")
        print(f"  {sum(1 for _ in hull.geometry())} hull triangles", flush=True)
        shoot(hull)

        node, face = meshgen.write_node_face(work / "tetrahedron", *meshgen.tetrahedron(), first=1)
        heading(f"a tetrahedron from {node.name} + {face.name} (numbered from 1)")
        tet = KDTree(str(node), str(face), PlaneSelectionAlgorithm.LOG)
        print("  up through the base:", tet.getIntersections([0.1, 0.2, -1.0], [0.0, 0.0, 1.0]), flush=True)

        heading("a small triangle soup, fully built and printed")
        soup = KDTree(*meshgen.triangle_soup(40, seed=7)).prebuildTree()
        soup.printTree()
        for plane, cell in list(soup.planes())[:3]:
            print(f"  plane {plane.orientation.name} = {plane.axisCoordinate:.4f} in cell {cell.minPoint} - {cell.maxPoint}")


if __name__ == "__main__":
    print(f"quarvex from {quarvex.__file__}")
    main()
