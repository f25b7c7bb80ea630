"""quarvex demo: build k-d trees over generated meshes and shoot rays at them."""

from __future__ import annotations

import argparse
import tempfile
import time
from pathlib import Path

import numpy as np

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


def scene() -> tuple[np.ndarray, np.ndarray]:
    """A small sphere in a cloud of scattered triangles: empty space for a tree to cut away."""
    sphere_v, sphere_f = meshgen.icosphere(subdivisions=2, radius=1.2, dents=0.05, seed=1)
    soup_v, soup_f = meshgen.triangle_soup(150, seed=3, extent=8.0, size=0.6)
    vertices = np.vstack([np.array(soup_v), np.array(sphere_v) + 4.0])
    faces = np.vstack([np.array(soup_f), np.array(sphere_f) + len(soup_v)])
    return vertices, faces


def draw_tree(path: Path, levels: int = 4) -> None:
    """Writes a picture of a mesh and the split planes of its tree's first levels, each drawn
    as a translucent rectangle across its cell."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from mpl_toolkits.mplot3d.art3d import Poly3DCollection

    vertices, faces = scene()
    tree = KDTree(vertices, faces).prebuildTree()
    figure = plt.figure(figsize=(8, 7))
    axes = figure.add_subplot(projection="3d")
    axes.add_collection3d(Poly3DCollection(vertices[faces], facecolor="0.75", edgecolor="0.45", linewidth=0.2,
                                           alpha=0.9))
    colours = plt.get_cmap("viridis")
    # planes() walks the split nodes breadth first, lesser child first: in the order of their
    # ids, which the printed tree gives with each node's depth.
    depths = sorted((int(line.split()[2].rstrip(",")), int(line.split()[4].rstrip(",")))
                    for line in str(tree).splitlines() if line.startswith("SplitNode ID:"))
    for (plane, cell), (_, level) in zip(tree.planes(), depths):
        if level >= levels:
            break
        axis = plane.orientation.value
        u, w = [a for a in range(3) if a != axis]
        corners = []
        for a, b in [(0, 0), (1, 0), (1, 1), (0, 1)]:
            corner = [0.0, 0.0, 0.0]
            corner[axis] = plane.axisCoordinate
            corner[u] = (cell.minPoint, cell.maxPoint)[a][u]
            corner[w] = (cell.minPoint, cell.maxPoint)[b][w]
            corners.append(corner)
        axes.add_collection3d(Poly3DCollection([corners], facecolor=colours(level / max(levels - 1, 1)),
                                               edgecolor="k", linewidth=0.4, alpha=0.3))
    low, high = vertices.min(axis=0), vertices.max(axis=0)
    axes.set_xlim(low[0], high[0])
    axes.set_ylim(low[1], high[1])
    axes.set_zlim(low[2], high[2])
    axes.set_box_aspect(high - low)
    axes.view_init(elev=22, azim=-58)
    axes.set_title(f"quarvex: the split planes of a tree's first {levels} levels\n"
                   "(colour by level: dark first), each across its cell")
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)


def main(picture: Path) -> None:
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

        heading(f"a picture of a tree: {picture}")
        draw_tree(picture)
        print(f"  wrote {picture}", flush=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--picture", type=Path, default=Path("quarvex-tree.png"),
                        help="where to write the picture of a tree (PNG)")
    print(f"quarvex from {quarvex.__file__}")
    main(parser.parse_args().picture)
