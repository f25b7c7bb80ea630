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


def depth_scene() -> tuple[np.ndarray, np.ndarray]:
    """Dented spheres on a rolling floor: something for a camera to look at."""
    parts_v, parts_f, count = [], [], 0
    for centre, radius, seed in [((0.0, 0.0, 1.2), 1.2, 1), ((2.6, 0.8, 0.8), 0.8, 2), ((-2.2, 1.4, 0.6), 0.6, 3)]:
        v, f = meshgen.icosphere(subdivisions=4, radius=radius, dents=0.04, seed=seed)
        parts_v.append(np.asarray(v) + centre)
        parts_f.append(np.asarray(f) + count)
        count += len(v)
    n = 60
    x, y = np.meshgrid(np.linspace(-6, 6, n), np.linspace(-6, 6, n))
    floor = np.column_stack([x.ravel(), y.ravel(), 0.15 * np.sin(x.ravel()) * np.cos(0.7 * y.ravel())])
    k = np.arange(n - 1)[:, None] * n + np.arange(n - 1)[None, :]
    cells = k.ravel()
    quads = np.column_stack([cells, cells + 1, cells + n + 1, cells + n])
    parts_v.append(floor)
    parts_f.append(np.vstack([quads[:, [0, 1, 2]], quads[:, [0, 2, 3]]]) + count)
    return np.vstack(parts_v), np.vstack(parts_f)


def pinhole_rays(eye, target, width: int, height: int, fov_degrees: float = 50.0) -> np.ndarray:
    """One ray per pixel of a pinhole camera at `eye` looking at `target`, z up."""
    forward = np.asarray(target, float) - eye
    forward /= np.linalg.norm(forward)
    right = np.cross(forward, [0.0, 0.0, 1.0])
    right /= np.linalg.norm(right)
    up = np.cross(right, forward)
    half = np.tan(np.radians(fov_degrees) / 2)
    u = (np.arange(width) + 0.5) / width * 2 - 1
    v = 1 - (np.arange(height) + 0.5) / height * 2
    uu, vv = np.meshgrid(u * half * width / height, v * half)
    return forward + uu[..., None] * right + vv[..., None] * up


def render_depth(path: Path, width: int = 640, height: int = 480) -> float:
    """Renders the depth image of a scene with firstHits, shaded by the hit normals; returns
    the rays per second."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    vertices, faces = depth_scene()
    tree = KDTree(vertices, faces).prebuildTree()
    eye = np.array([7.0, -8.0, 5.0])
    rays = pinhole_rays(eye, [0.0, 0.5, 0.8], width, height).reshape(-1, 3)
    started = time.perf_counter()
    hits = tree.firstHits(eye, rays)
    rate = len(rays) / (time.perf_counter() - started)
    light = np.array([0.4, -0.3, 0.85]) / np.linalg.norm([0.4, -0.3, 0.85])
    # Two-sided: a normal by the winding may face away from the camera.
    facing = np.where(np.einsum("ij,ij->i", hits.normals, rays)[:, None] > 0, -hits.normals, hits.normals)
    shade = 0.25 + 0.75 * np.clip(facing @ light, 0, 1)
    distance = hits.t * np.linalg.norm(rays, axis=1)
    near, far = np.nanmin(distance[hits.objectIds >= 0]), np.nanmax(distance[hits.objectIds >= 0])
    fade = 1 - 0.6 * (distance - near) / (far - near)
    image = np.where(hits.objectIds[:, None] >= 0, (shade * fade)[:, None] * [1.0, 0.86, 0.62], [0.08, 0.1, 0.16])
    figure = plt.figure(figsize=(width / 100, height / 100), dpi=100)
    figure.figimage(np.clip(image.reshape(height, width, 3), 0, 1))
    figure.text(0.01, 0.01, f"quarvex firstHits: {width}x{height} rays, {len(faces)} triangles", color="white",
                fontsize=9)
    figure.savefig(path, dpi=100)
    plt.close(figure)
    return rate


def main(picture: Path, depth: Path) -> None:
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

        heading(f"a depth image from the first hits of a pinhole camera: {depth}")
        rate = render_depth(depth)
        print(f"  {rate / 1e6:.2f} M rays/s; wrote {depth}", flush=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--picture", type=Path, default=Path("quarvex-tree.png"),
                        help="where to write the picture of a tree (PNG)")
    parser.add_argument("--depth", type=Path, default=Path("quarvex-depth.png"),
                        help="where to write the depth image of a scene (PNG)")
    print(f"quarvex from {quarvex.__file__}")
    arguments = parser.parse_args()
    main(arguments.picture, arguments.depth)
