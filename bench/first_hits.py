"""First hits and any hits beside the peers: quarvex firstHits against Open3D's cast_rays and
trimesh's intersects_first, anyHits against Open3D's test_occlusions, and a single firstHit against
a single cast_rays, on built, warm structures, each engine in a process of its own.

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
from common import best_of, grouped_bars, pyplot, run_child, serve_child


def camera_rays(v: np.ndarray, side: int) -> np.ndarray:
    import open3d as o3d

    low, high = v.min(axis=0), v.max(axis=0)
    centre = (low + high) / 2
    eye = centre + np.array([0.3, -1.0, 0.6]) * np.linalg.norm(high - low) * 0.9
    rays = o3d.t.geometry.RaycastingScene.create_rays_pinhole(60.0, centre.tolist(), eye.tolist(), [0, 0, 1], side, side)
    return rays.numpy().reshape(-1, 6).astype(np.float64)


def engine_rates(engine: str, kind: str, size: int, ray_sets: dict[str, np.ndarray], repeats: int,
                 singles: int) -> dict[str, dict]:
    """One engine's times on one mesh, in a process of its own: a peer's thread pool, spinning on
    after its calls, would take the cores from the next engine's."""
    v, f = meshes.make(kind, size)
    if engine == "quarvex":
        import quarvex

        quarvex.setLogLevel("warning")
        tree = quarvex.KDTree(v, f).prebuildTree()
        calls = {"first": lambda o, d: tree.firstHits(o, d).objectIds >= 0,
                 "any": lambda o, d: tree.anyHits(o, d),
                 "count": lambda o, d: tree.countIntersectionsBatch(o, d)}
        single = lambda o, d: tree.firstHit(o.tolist(), d.tolist())
    elif engine == "open3d":
        import open3d as o3d

        scene = o3d.t.geometry.RaycastingScene()
        scene.add_triangles(o3d.core.Tensor(v, o3d.core.float32), o3d.core.Tensor(f, o3d.core.uint32))
        pack = lambda o, d: o3d.core.Tensor(np.hstack([o, d]), o3d.core.float32)
        calls = {"first": lambda o, d: np.isfinite(scene.cast_rays(pack(o, d))["t_hit"].numpy()),
                 "any": lambda o, d: scene.test_occlusions(pack(o, d)).numpy(),
                 "count": lambda o, d: scene.count_intersections(pack(o, d)).numpy()}
        single = lambda o, d: scene.cast_rays(pack(o[None, :], d[None, :]))
    else:
        import trimesh

        mesh = trimesh.Trimesh(vertices=v, faces=f, process=False)
        calls = {"first": lambda o, d: mesh.ray.intersects_first(o, d) >= 0}
        single = None
    results = {}
    for name, rays in ray_sets.items():
        origins, directions = rays[:, :3], rays[:, 3:]
        if engine == "trimesh":  # minutes for a million rays: every tenth ray, the time scaled
            origins, directions = origins[::10], directions[::10]
        row: dict = {}
        for key, call in calls.items():
            call(origins, directions)  # warm: every leaf the rays meet prepared
            seconds, answer = best_of(repeats, lambda: call(origins, directions))
            row[key] = seconds * len(rays) / len(origins)
            row[key + "_answer"] = np.asarray(answer).astype(int)[:: (10 if engine != "trimesh" else 1)].tolist()
        if single is not None:
            latencies = []
            for o, d in zip(origins[:singles], directions[:singles]):
                started = time.perf_counter()
                single(o, d)
                latencies.append(time.perf_counter() - started)
            row["single"] = statistics.median(latencies)
        results[name] = row
    return results


def measure(kind: str, size: int, count: int, side: int, repeats: int, singles: int) -> list[dict]:
    rows = {}
    for engine in ("quarvex", "open3d", "trimesh"):
        task = {"engine": engine, "kind": kind, "size": size, "count": count, "side": side, "repeats": repeats,
                "singles": singles}
        for name, row in run_child(__file__, task).items():
            rows.setdefault(name, {"mesh": kind, "triangles": len(meshes.make(kind, size)[1]), "rays": name,
                                   "count": count if name == "random" else side * side})
            rows[name].update({f"{engine}_{key}": value for key, value in row.items()})
    for row in rows.values():
        for key in ("first", "any", "count"):
            if f"open3d_{key}_answer" in row:
                row[f"{key}_agreement"] = float(np.mean(np.asarray(row.pop(f"quarvex_{key}_answer")) ==
                                                        np.asarray(row.pop(f"open3d_{key}_answer"))))
        row.pop("trimesh_first_answer", None)
        print(json.dumps(row), flush=True)
    return list(rows.values())


def ray_sets_of(kind: str, size: int, count: int, side: int) -> dict[str, np.ndarray]:
    v, _ = meshes.make(kind, size)
    return {"random": np.hstack(meshes.random_rays(v, count, seed=6)), "camera": camera_rays(v, side)}


def run_task(task: dict) -> dict:
    """One engine's run, in a child process."""
    rays = ray_sets_of(task["kind"], task["size"], task["count"], task["side"])
    return engine_rates(task["engine"], task["kind"], task["size"], rays, task["repeats"], task["singles"])


def report(rows: list[dict], out: Path) -> None:
    rate = lambda row, key: row["count"] / row[key]
    lines = ["# First hits and any hits beside the peers", "",
             "Built, warm structures, each engine in a process of its own, the fastest of three runs; 2 cores.",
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
            f"{row['first_agreement']:.4f}, {row['any_agreement']:.4f} |")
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
    figure, axes = pyplot().subplots(figsize=(10, 4.5))
    labels = [f"{r['mesh']}\n{r['rays']}" for r in rows]
    grouped_bars(axes, labels, [(name, [rate(r, key) / 1e6 for r in rows])
                                for key, name in [("quarvex_first", "quarvex firstHits"),
                                                  ("open3d_first", "Open3D cast_rays"),
                                                  ("quarvex_any", "quarvex anyHits"),
                                                  ("open3d_any", "Open3D test_occlusions")]])
    axes.set_ylabel("million rays per second (2 cores)")
    axes.set_title("First and any hits of 1M rays, built and warm")
    axes.legend()
    figure.tight_layout()
    figure.savefig(out / "first_hits.png", dpi=110)


def main() -> None:
    if serve_child(run_task):
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent / "results")
    parser.add_argument("--smoke", action="store_true", help="small meshes and few rays")
    arguments = parser.parse_args()
    cases = [("sphere", 2, 2_000, 16)] if arguments.smoke else \
        [("sphere", 8, 1_000_000, 1024), ("terrain", 1_000_000, 1_000_000, 1024), ("soup", 1_000_000, 1_000_000, 1024)]
    rows = []
    for kind, size, count, side in cases:
        rows += measure(kind, size, count, side, repeats=1 if arguments.smoke else 3, singles=50 if arguments.smoke else 300)
    arguments.out.mkdir(parents=True, exist_ok=True)
    report(rows, arguments.out)


if __name__ == "__main__":
    main()
