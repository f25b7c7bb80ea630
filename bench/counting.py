"""Counting beside Open3D's Embree scene: the rows a ray user compares on.

Each mesh gets random rays (from random points in its box, in random directions) and the
coherent rays of a 1024 x 1024 pinhole camera looking at it; each engine counts every hit of
each ray set in a batch, one ray per call, and tests points for `contains` against
`compute_occupancy`. Memory: the process's resident bytes once the structure is built and warm,
and the peak of construction plus the build, each per triangle. First answer: construction from
arrays plus one query on a fresh structure.

Run from run.py (`python bench/run.py --only counting` reruns this section alone), or alone to
print the tables, for some rows or all, and to set the current code beside another build:

    python bench/counting.py --row "sphere 1 %" --row soup
    python bench/counting.py --smoke --before /tmp/quarvex-before

`--before DIR` adds the engine "before": the quarvex module installed in DIR (pip install
--target DIR of another commit), measured on the same rows and in the same turns. Each engine
measures in processes of its own, engines alternating.
"""

from __future__ import annotations

import argparse
import gc
import math
import os
import statistics
import time
from pathlib import Path

import numpy as np

import common
import meshes
from common import grouped_bars, peak_memory, pyplot, quiet_stdout, reset_peak_memory, resident

# (name, mesh kind, size, noise): the rows of the table.
ROWS = [
    ("sphere 1 %", "sphere", 8, 0.01),
    ("sphere 5 %", "sphere", 8, 0.05),
    ("terrain", "terrain", 1_000_000, 0.0),
    ("soup", "soup", 1_000_000, 0.0),
    ("sphere 20k", "sphere", 5, 0.01),
]
SMOKE_ROWS = [("sphere 1k", "sphere", 3, 0.01)]


def camera_rays(v: np.ndarray, side: int) -> tuple[np.ndarray, np.ndarray]:
    """A pinhole camera of side x side pixels, 60 degrees across, looking at the mesh's centre from
    outside its box, a little from above: every pixel's ray from the one eye."""
    low, high = v.min(axis=0), v.max(axis=0)
    centre, radius = (low + high) / 2, np.linalg.norm(high - low) / 2
    eye = centre + radius * np.array([0.3, -1.6, 0.9])
    forward = (centre - eye) / np.linalg.norm(centre - eye)
    right = np.cross(forward, [0.0, 0.0, 1.0])
    right /= np.linalg.norm(right)
    up = np.cross(right, forward)
    half = math.tan(math.radians(30))
    s = (np.arange(side) + 0.5) / side * 2 - 1
    x, y = np.meshgrid(s * half, -s * half)
    directions = forward + x.reshape(-1, 1) * right + y.reshape(-1, 1) * up
    directions /= np.linalg.norm(directions, axis=1)[:, None]
    return np.broadcast_to(eye, directions.shape).copy(), directions


def run_counting(task: dict) -> dict:
    """One engine on one mesh: first answer, peak, resident, batches, single rays, contains."""
    v, f = meshes.make(task["kind_of_mesh"], task["size"], task["noise"])
    n = len(f)
    rays = {"random": meshes.random_rays(v, task["rays"], seed=6), "camera": camera_rays(v, task["side"])}
    rng = np.random.default_rng(9)
    low, high = v.min(axis=0), v.max(axis=0)
    points = low + rng.random((task["points"], 3)) * (high - low)
    engine = task["engine"]

    def spread(count: int) -> range:
        # 300 rays from all over the set: the camera's first rows miss the mesh.
        return range(0, count, max(1, count // 300))
    # The engine's library is loaded before the baseline: only its structures are counted.
    # "before" is quarvex too, another build of it found first on the path.
    if engine in ("quarvex", "before"):
        import quarvex
    else:
        import open3d as o3d
    gc.collect()
    with quiet_stdout():
        before = reset_peak_memory()
        if engine in ("quarvex", "before"):
            quarvex.setLogLevel("warning")
            started = time.perf_counter()
            tree = quarvex.KDTree(v, f)
            tree.countIntersections(rays["random"][0][0].tolist(), rays["random"][1][0].tolist())
            first_answer = time.perf_counter() - started
            tree.prebuildTree()

            def batch(o, d):
                return tree.countIntersectionsBatch(o, d)

            def single(o, d):
                return tree.countIntersections(o, d)

            def contains(p):
                return tree.contains(p)
            single_args = {name: [(o[i].tolist(), d[i].tolist()) for i in spread(len(o))]
                           for name, (o, d) in rays.items()}
        else:
            started = time.perf_counter()
            scene = o3d.t.geometry.RaycastingScene()
            scene.add_triangles(o3d.core.Tensor(v, o3d.core.float32), o3d.core.Tensor(f, o3d.core.uint32))
            o, d = rays["random"]
            scene.count_intersections(o3d.core.Tensor(np.hstack([o[:1], d[:1]]), o3d.core.float32))
            first_answer = time.perf_counter() - started

            def batch(o, d):
                return scene.count_intersections(o3d.core.Tensor(np.hstack([o, d]), o3d.core.float32)).numpy()

            def single(packed):
                return scene.count_intersections(packed)

            def contains(p, rays_a_point=1):
                return scene.compute_occupancy(o3d.core.Tensor(p, o3d.core.float32),
                                               nsamples=rays_a_point).numpy() > 0.5
            single_args = {name: [(o3d.core.Tensor(np.concatenate([o[i], d[i]])[None, :], o3d.core.float32),)
                                  for i in spread(len(o))]
                           for name, (o, d) in rays.items()}
        peak = peak_memory() - before
        result: dict = {"triangles": n, "first_answer": first_answer, "peak_bytes_per_triangle": peak / n}
        # Warm: every ray set once, then the timed passes (the median of three).
        for name, (o, d) in rays.items():
            batch(o, d)
        gc.collect()
        result["resident_bytes_per_triangle"] = (resident() - before) / n
        for name, (o, d) in rays.items():
            times = []
            for _ in range(3):
                started = time.perf_counter()
                counts = batch(o, d)
                times.append(time.perf_counter() - started)
            result[f"{name}_rays_per_second"] = len(o) / statistics.median(times)
            result[f"{name}_counts"] = np.asarray(counts[:4000]).astype(int).tolist()
            latencies = []
            for arguments in single_args[name]:
                started = time.perf_counter()
                single(*arguments)
                latencies.append(time.perf_counter() - started)
            result[f"{name}_latency"] = statistics.median(latencies)

        def points_per_second(answer) -> float:
            answer(points[:1000])
            started = time.perf_counter()
            answer(points)
            return len(points) / (time.perf_counter() - started)
        result["contains_points_per_second"] = points_per_second(contains)
        if engine == "open3d":
            # Open3D's own vote of three rays a point, for meshes that are not closed: what `contains`
            # answers there is a vote of three rays too.
            result["contains_vote_points_per_second"] = points_per_second(lambda p: contains(p, 3))
    return result


def benchmark(measure, log, smoke: bool, engines: list[str], names: list[str] | None = None) -> list[dict]:
    """The rows named (all of the smoke's or of the full run's, with none named), engine by engine."""
    runs = []
    chosen = [row for row in ROWS + SMOKE_ROWS if row[0] in names] if names else SMOKE_ROWS if smoke else ROWS
    for name, kind, size, noise in chosen:
        task = {"kind": "counting", "kind_of_mesh": kind, "size": size, "noise": noise,
                "rays": 2_000 if smoke else 1_000_000, "side": 32 if smoke else 1024,
                "points": 2_000 if smoke else 200_000}
        # Engines alternate, two processes each: one slow process must not stand for an engine.
        by_engine: dict[str, list[dict]] = {engine: [] for engine in engines}
        for _ in range(1 if smoke else 2):
            for engine in engines:
                result = measure({**task, "engine": engine})
                if result:
                    by_engine[engine].append(result)
        for engine, results in by_engine.items():
            if not results:
                continue
            best = max(results, key=lambda r: r["random_rays_per_second"])
            best.update({"row": name, "engine": engine, "processes": len(results)})
            # Every figure is the better of the two processes, memory the smaller.
            for key in best:
                if key.endswith("per_second"):
                    best[key] = max(r[key] for r in results)
                elif key.endswith("latency") or key == "first_answer" or key.endswith("per_triangle"):
                    best[key] = min(r[key] for r in results)
            runs.append(best)
            log(f"  {name:11s} {engine:8s} random {best['random_rays_per_second']:11,.0f} rays/s, camera "
                f"{best['camera_rays_per_second']:11,.0f} rays/s, contains {best['contains_points_per_second']:9,.0f} "
                f"points/s, resident {best['resident_bytes_per_triangle']:5.0f} B/tri")
    return runs


def pairs(runs: list[dict], other: str = "open3d") -> list[tuple[str, dict, dict]]:
    """(row, quarvex's run, the other engine's run) of each row that has both, in the order run."""
    by_row: dict[tuple[str, str], dict] = {}
    for run in runs:
        by_row.setdefault((run["row"], run["engine"]), run)
    rows = dict.fromkeys(r["row"] for r in runs)
    return [(row, by_row[row, "quarvex"], by_row[row, other]) for row in rows
            if (row, "quarvex") in by_row and (row, other) in by_row]


def ratio(a: float, b: float) -> str:
    return f"{a / b:.2f}" if b else "—"


def table(runs: list[dict]) -> list[str]:
    both = pairs(runs)
    lines = ["", "## Counting beside Open3D, row by row", "",
             "Built, warm structures, 2 cores. Batches: quarvex `countIntersectionsBatch`, Open3D "
             "`count_intersections`, of 1M random rays (from random points in the box, random directions) and "
             "of the 1024 × 1024 rays of a pinhole camera looking at the mesh. Single: one ray per call, median "
             "of 300 taken evenly from the set. `contains` against `compute_occupancy`, 200k random points in the box. Each figure is the "
             "better of two processes per engine, engines alternating. Ratios are quarvex ÷ Open3D: above 1, "
             "quarvex is faster (for latencies and memory, below 1 is better).", "",
             "| mesh | triangles | random: quarvex, Open3D (rays/s) | ratio | camera: quarvex, Open3D (rays/s) "
             "| ratio | single random (µs) | ratio | single camera (µs) | ratio | contains (points/s) | ratio |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for row, ours, theirs in both:
        lines.append(
            f"| {row} | {ours['triangles']:,} "
            f"| {ours['random_rays_per_second']:,.0f}, {theirs['random_rays_per_second']:,.0f} "
            f"| {ratio(ours['random_rays_per_second'], theirs['random_rays_per_second'])} "
            f"| {ours['camera_rays_per_second']:,.0f}, {theirs['camera_rays_per_second']:,.0f} "
            f"| {ratio(ours['camera_rays_per_second'], theirs['camera_rays_per_second'])} "
            f"| {ours['random_latency'] * 1e6:.1f}, {theirs['random_latency'] * 1e6:.1f} "
            f"| {ratio(ours['random_latency'], theirs['random_latency'])} "
            f"| {ours['camera_latency'] * 1e6:.1f}, {theirs['camera_latency'] * 1e6:.1f} "
            f"| {ratio(ours['camera_latency'], theirs['camera_latency'])} "
            f"| {ours['contains_points_per_second']:,.0f}, {theirs['contains_points_per_second']:,.0f} "
            f"| {ratio(ours['contains_points_per_second'], theirs['contains_points_per_second'])} |")
    lines += ["", "Memory and first answer (bytes per triangle; seconds):", "",
              "| mesh | resident, warm: quarvex, Open3D | ratio | peak of construction and build: quarvex, Open3D "
              "| first answer: quarvex, Open3D (s) | ratio | same counts (random, camera) |",
              "|---|---:|---:|---:|---:|---:|---:|"]
    for row, ours, theirs in both:
        same = [sum(a == b for a, b in zip(ours[f"{k}_counts"], theirs[f"{k}_counts"])) /
                max(len(ours[f"{k}_counts"]), 1) for k in ("random", "camera")]
        lines.append(
            f"| {row} | {ours['resident_bytes_per_triangle']:.0f}, {theirs['resident_bytes_per_triangle']:.0f} "
            f"| {ratio(ours['resident_bytes_per_triangle'], theirs['resident_bytes_per_triangle'])} "
            f"| {ours['peak_bytes_per_triangle']:.0f}, {theirs['peak_bytes_per_triangle']:.0f} "
            f"| {ours['first_answer']:.3f}, {theirs['first_answer']:.3f} "
            f"| {ratio(ours['first_answer'], theirs['first_answer'])} | {same[0]:.1%}, {same[1]:.1%} |")
    lines += ["", "Counts differ where a ray meets an edge or a vertex: quarvex counts distinct points exactly, "
              "Open3D counts triangles hit in single precision."]
    voted = [(row, ours, theirs) for row, ours, theirs in both if "contains_vote_points_per_second" in theirs]
    if voted:
        lines += ["", "`contains` beside Open3D's vote of three rays a point (`compute_occupancy(nsamples=3)`): on a mesh "
                  "that is not closed (the terrain, the soup) `contains` lets three rays vote, where the parity of one "
                  "ray is no answer; on a closed one, one ray decides on a prebuilt tree. Points/s, same processes as "
                  "above.", "",
                  "| mesh | quarvex | Open3D, one ray | ratio | Open3D, three rays | ratio |",
                  "|---|---:|---:|---:|---:|---:|"]
        for row, ours, theirs in voted:
            lines.append(
                f"| {row} | {ours['contains_points_per_second']:,.0f} | {theirs['contains_points_per_second']:,.0f} "
                f"| {ratio(ours['contains_points_per_second'], theirs['contains_points_per_second'])} "
                f"| {theirs['contains_vote_points_per_second']:,.0f} "
                f"| {ratio(ours['contains_points_per_second'], theirs['contains_vote_points_per_second'])} |")
    return lines


def before_table(runs: list[dict]) -> list[str]:
    """The current code beside the build of --before, row by row."""
    keys = [("random_rays_per_second", "random (rays/s)"), ("camera_rays_per_second", "camera (rays/s)"),
            ("contains_points_per_second", "contains (points/s)"),
            ("resident_bytes_per_triangle", "resident (bytes/triangle)")]
    lines = ["", "## Counting beside the build before", "",
             "Ratios are now ÷ before: above 1, the current code is faster (for memory, below 1 is better).", "",
             "| mesh | " + " | ".join(f"{label}: now, before | ratio" for _, label in keys) + " |",
             "|---|" + "---:|---:|" * len(keys)]
    for row, ours, before in pairs(runs, "before"):
        lines.append(f"| {row} | " + " | ".join(f"{ours[key]:,.0f}, {before[key]:,.0f} | {ratio(ours[key], before[key])}"
                                                for key, _ in keys) + " |")
    return lines


def plot(runs: list[dict], path) -> None:
    plt = pyplot()
    both = pairs(runs)
    figure, axis = plt.subplots(figsize=(9, 4))
    keys = [("random_rays_per_second", "random rays"), ("camera_rays_per_second", "camera rays"),
            ("contains_points_per_second", "contains")]
    grouped_bars(axis, [row for row, _, _ in both],
                 [(label, [ours[key] / theirs[key] for _, ours, theirs in both]) for key, label in keys])
    axis.axhline(1.0, color="grey", linestyle=":")
    axis.set_ylabel("quarvex ÷ Open3D (rate)")
    axis.set_title("Counting every hit, 2 cores")
    axis.legend()
    axis.grid(True, axis="y", alpha=0.3)
    figure.tight_layout()
    figure.savefig(path, dpi=120)


def main() -> None:
    if common.serve_child(run_counting):
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--smoke", action="store_true", help="a small sphere, few rays and points")
    parser.add_argument("--row", action="append", choices=[row[0] for row in ROWS + SMOKE_ROWS],
                        help="a row to run (again for more); all of them when none is named")
    parser.add_argument("--before", type=Path, metavar="DIR", help="a directory holding another build of quarvex")
    args = parser.parse_args()

    def measure(task: dict) -> dict | None:
        env = None
        if task["engine"] == "before":
            env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [str(args.before.resolve()),
                                                                            os.environ.get("PYTHONPATH")]))}
        return common.measure(__file__, task, env)

    engines = ["quarvex"] + (["open3d"] if common.available("open3d") else []) + (["before"] if args.before else [])
    common.log(f"counting, row by row, engines: {', '.join(engines)}")
    runs = benchmark(measure, common.log, args.smoke, engines, args.row)
    print("\n".join(table(runs) + (before_table(runs) if args.before else [])))


if __name__ == "__main__":
    main()
