"""First hits and any hits beside the peers: quarvex firstHits against Open3D's cast_rays and
trimesh's intersects_first, anyHits against Open3D's test_occlusions, and a single firstHit against
a single cast_rays, on built, warm structures, in one process, engines alternating.

Meshes: the 1.31M-triangle noisy sphere, the 1M terrain and the 1M soup; rays: 1M from random
points in the box in random directions, and the 1024 x 1024 rays of a pinhole camera looking at
the mesh (Open3D's create_rays_pinhole makes them). Writes first_hits.md and first_hits.png.
"""

from __future__ import annotations

import argparse
import json
import statistics
import time
from pathlib import Path

import numpy as np

import meshes


def make_mesh(kind: str, size: int) -> tuple[np.ndarray, np.ndarray]:
    if kind == "sphere":
        return meshes.noisy_sphere(size)
    return meshes.terrain(size) if kind == "terrain" else meshes.soup(size)


def random_rays(v: np.ndarray, count: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    low, high = v.min(axis=0), v.max(axis=0)
    origins = (low + high) / 2 + (rng.random((count, 3)) - 0.5) * (high - low) * 1.2
    return np.hstack([origins, rng.standard_normal((count, 3))])


def camera_rays(v: np.ndarray, side: int) -> np.ndarray:
    import open3d as o3d

    low, high = v.min(axis=0), v.max(axis=0)
    centre = (low + high) / 2
    eye = centre + np.array([0.3, -1.0, 0.6]) * np.linalg.norm(high - low) * 0.9
    rays = o3d.t.geometry.RaycastingScene.create_rays_pinhole(60.0, centre.tolist(), eye.tolist(), [0, 0, 1], side, side)
    return rays.numpy().reshape(-1, 6).astype(np.float64)


def best_of(repeats: int, call) -> tuple[float, object]:
    """The shortest of a few timed calls (the machine is shared: the fastest is the engine's)."""
    times, result = [], None
    for _ in range(repeats):
        started = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - started)
    return min(times), result


def measure(kind: str, size: int, ray_sets: dict[str, np.ndarray], repeats: int, singles: int) -> list[dict]:
    import open3d as o3d
    import quarvex
    import trimesh

    quarvex.setLogLevel("warning")
    v, f = make_mesh(kind, size)
    tree = quarvex.KDTree(v, f).prebuildTree()
    scene = o3d.t.geometry.RaycastingScene()
    scene.add_triangles(o3d.core.Tensor(v, o3d.core.float32), o3d.core.Tensor(f, o3d.core.uint32))
    mesh = trimesh.Trimesh(vertices=v, faces=f, process=False)
    rows = []
    for name, rays in ray_sets.items():
        origins, directions = rays[:, :3], rays[:, 3:]
        packed = o3d.core.Tensor(rays, o3d.core.float32)
        # Warm: every leaf the rays meet prepared, every structure touched once.
        tree.firstHits(origins, directions)
        tree.anyHits(origins, directions)
        scene.cast_rays(packed)
        scene.test_occlusions(packed)
        row = {"mesh": kind, "triangles": len(f), "rays": name, "count": len(rays)}
        for _ in range(repeats):  # engines alternate, each keeps its fastest run
            for key, call in [
                ("quarvex_first", lambda: tree.firstHits(origins, directions)),
                ("open3d_first", lambda: scene.cast_rays(packed)),
                ("quarvex_any", lambda: tree.anyHits(origins, directions)),
                ("open3d_any", lambda: scene.test_occlusions(packed)),
                ("quarvex_count", lambda: tree.countIntersectionsBatch(origins, directions)),
                ("open3d_count", lambda: scene.count_intersections(packed)),
            ]:
                seconds, result = best_of(1, call)
                row[key] = min(row.get(key, float("inf")), seconds)
                row[key + "_result"] = result
        first, cast = row.pop("quarvex_first_result"), row.pop("open3d_first_result")
        hit, o3d_hit = first.objectIds >= 0, np.isfinite(cast["t_hit"].numpy())
        row["hit_agreement"] = float((hit == o3d_hit).mean())
        row["any_agreement"] = float((row.pop("quarvex_any_result") == row.pop("open3d_any_result").numpy()).mean())
        row["count_agreement"] = float((row.pop("quarvex_count_result") == row.pop("open3d_count_result").numpy()).mean())
        # trimesh answers in minutes: a tenth of the rays, scaled.
        tenth = len(rays) // 10
        seconds, _ = best_of(1, lambda: mesh.ray.intersects_first(origins[:tenth], directions[:tenth]))
        row["trimesh_first"] = seconds * 10
        single_q, single_o = [], []
        single_rays = [(o.tolist(), d.tolist()) for o, d in zip(origins[:singles], directions[:singles])]
        single_packed = [o3d.core.Tensor(r[None, :], o3d.core.float32) for r in rays[:singles]]
        for (o, d), p in zip(single_rays, single_packed):
            started = time.perf_counter()
            tree.firstHit(o, d)
            single_q.append(time.perf_counter() - started)
            started = time.perf_counter()
            scene.cast_rays(p)
            single_o.append(time.perf_counter() - started)
        row["quarvex_single"] = statistics.median(single_q)
        row["open3d_single"] = statistics.median(single_o)
        rows.append(row)
        print(json.dumps(row), flush=True)
    return rows


def report(rows: list[dict], out: Path) -> None:
    rate = lambda row, key: row["count"] / row[key]
    lines = ["# First hits and any hits beside the peers", "",
             "Built, warm structures, one process, engines alternating, the fastest of the runs; 2 cores.",
             "Rates in million rays per second; the single ray's median latency in microseconds.", "",
             "| mesh | rays | firstHits | Open3D cast_rays | ratio | trimesh intersects_first | anyHits | "
             "Open3D test_occlusions | ratio | firstHit µs | Open3D single µs | ratio | agreement (hit, any) |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    for row in rows:
        lines.append(
            f"| {row['mesh']} {row['triangles']:,} | {row['rays']} | {rate(row, 'quarvex_first') / 1e6:.2f} | "
            f"{rate(row, 'open3d_first') / 1e6:.2f} | {row['open3d_first'] / row['quarvex_first']:.2f} | "
            f"{rate(row, 'trimesh_first') / 1e6:.3f} | {rate(row, 'quarvex_any') / 1e6:.2f} | "
            f"{rate(row, 'open3d_any') / 1e6:.2f} | {row['open3d_any'] / row['quarvex_any']:.2f} | "
            f"{row['quarvex_single'] * 1e6:.1f} | {row['open3d_single'] * 1e6:.1f} | "
            f"{row['quarvex_single'] / row['open3d_single']:.2f} | "
            f"{row['hit_agreement']:.4f}, {row['any_agreement']:.4f} |")
    lines += ["", "Counting every hit in the same run (countIntersectionsBatch against count_intersections):", "",
              "| mesh | rays | countIntersectionsBatch | Open3D count_intersections | ratio | same counts |",
              "|---|---|---:|---:|---:|---:|"]
    for row in rows:
        lines.append(f"| {row['mesh']} {row['triangles']:,} | {row['rays']} | {rate(row, 'quarvex_count') / 1e6:.2f} | "
                     f"{rate(row, 'open3d_count') / 1e6:.2f} | {row['open3d_count'] / row['quarvex_count']:.2f} | "
                     f"{row['count_agreement']:.4f} |")
    lines += ["", "Ratios: quarvex's rate over the peer's (batches), quarvex's latency over the peer's (single rays).",
              "Agreement: the share of rays on which quarvex and Open3D (single precision) agree that a ray hits",
              "(or on its count): they part only where single precision decides a ray's meeting with an edge."]
    (out / "first_hits.md").write_text("\n".join(lines) + "\n")
    (out / "first_hits.json").write_text(json.dumps(rows, indent=1))
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(10, 4.5))
    labels = [f"{r['mesh']}\n{r['rays']}" for r in rows]
    x = np.arange(len(rows))
    for k, (key, name) in enumerate([("quarvex_first", "quarvex firstHits"), ("open3d_first", "Open3D cast_rays"),
                                     ("quarvex_any", "quarvex anyHits"), ("open3d_any", "Open3D test_occlusions")]):
        axes.bar(x + (k - 1.5) * 0.2, [rate(r, key) / 1e6 for r in rows], 0.2, label=name)
    axes.set_xticks(x, labels)
    axes.set_ylabel("million rays per second (2 cores)")
    axes.set_title("First and any hits of 1M rays, built and warm")
    axes.legend()
    figure.tight_layout()
    figure.savefig(out / "first_hits.png", dpi=110)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent / "results")
    parser.add_argument("--smoke", action="store_true", help="small meshes and few rays")
    arguments = parser.parse_args()
    cases = [("sphere", 2, 2_000, 16)] if arguments.smoke else \
        [("sphere", 8, 1_000_000, 1024), ("terrain", 1_000_000, 1_000_000, 1024), ("soup", 1_000_000, 1_000_000, 1024)]
    rows = []
    for kind, size, count, side in cases:
        v, _ = make_mesh(kind, size)
        ray_sets = {"random": random_rays(v, count, seed=6), "camera": camera_rays(v, side)}
        rows += measure(kind, size, ray_sets, repeats=1 if arguments.smoke else 3, singles=50 if arguments.smoke else 300)
    arguments.out.mkdir(parents=True, exist_ok=True)
    report(rows, arguments.out)


if __name__ == "__main__":
    main()
