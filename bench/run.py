"""quarvex benchmark: build times per strategy, time to first answer, query latency and memory,
beside Open3D's RaycastingScene and trimesh's ray queries on the same meshes and rays.

    python bench/run.py [--out bench/results] [--smoke]

Every measurement runs in a child process of its own, so that peak memory is that of one
tree and a crash cannot take the run down. The module logs one info line per query on the
process's standard output; the children send that stream to /dev/null while they measure.
"""

from __future__ import annotations

import argparse
import functools
import json
import math
import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402
import counting  # noqa: E402
import meshes  # noqa: E402
from common import (available, grouped_bars, log, peak_memory, quiet_stdout, reset_peak_memory,  # noqa: E402
                    usable_cores)

STRATEGIES = ["LOG", "LOGSQUARED", "QUADRATIC", "NOTREE"]
SPHERE_LEVELS = range(3, 9)  # 1,280 to 1,310,720 triangles
BUILD_BUDGET_SECONDS = 60.0  # a strategy stops growing once its next size would take longer


# ---------------------------------------------------------------- child side


def run_build(task: dict) -> dict:
    import quarvex

    v, f = meshes.make(task["mesh"], task["size"])
    vertices, faces = v.tolist(), f.tolist()
    with quiet_stdout():
        before = reset_peak_memory()
        tree = quarvex.KDTree(vertices, faces, getattr(quarvex.PlaneSelectionAlgorithm, task["strategy"]))
        started = time.perf_counter()
        tree.prebuildTree()
        seconds = time.perf_counter() - started
        peak = peak_memory()
    return {"triangles": len(f), "seconds": seconds, "bytes_per_triangle": (peak - before) / len(f)}


def run_queries(task: dict) -> dict:
    v, f = meshes.make(task["mesh"], task["size"])
    origins, directions = meshes.rays(v, task["rays"])
    engine = task["engine"]
    if engine == "quarvex":
        import quarvex

        rays = [(o.tolist(), d.tolist()) for o, d in zip(origins, directions)]
        with quiet_stdout():
            started = time.perf_counter()
            tree = quarvex.KDTree(v, f)
            first = tree.countIntersections(*rays[0])
            first_answer = time.perf_counter() - started
            tree.prebuildTree()

            def count(i):
                return tree.countIntersections(*rays[i])
    elif engine == "open3d":
        import open3d as o3d

        started = time.perf_counter()
        scene = o3d.t.geometry.RaycastingScene()
        scene.add_triangles(o3d.core.Tensor(v, o3d.core.float32), o3d.core.Tensor(f, o3d.core.uint32))
        def pack(i):
            return o3d.core.Tensor(np.concatenate([origins[i], directions[i]])[None, :], o3d.core.float32)

        first = int(scene.count_intersections(pack(0)).numpy()[0])
        first_answer = time.perf_counter() - started
        # The other rays are packed outside the timed first answer.
        packed = [pack(i) for i in range(len(origins))]

        def count(i):
            return int(scene.count_intersections(packed[i]).numpy()[0])
    else:
        import trimesh

        started = time.perf_counter()
        mesh = trimesh.Trimesh(vertices=v, faces=f, process=False)
        first = len(mesh.ray.intersects_location(origins[:1], directions[:1], multiple_hits=True)[0])
        first_answer = time.perf_counter() - started

        def count(i):
            return len(mesh.ray.intersects_location(origins[i:i + 1], directions[i:i + 1], multiple_hits=True)[0])
    with quiet_stdout():
        counts, latencies = [], []
        for i in range(len(origins)):
            started = time.perf_counter()
            counts.append(count(i))
            latencies.append(time.perf_counter() - started)
    detail = ""
    if engine == "trimesh":
        detail = type(mesh.ray).__module__.rsplit(".", 1)[-1]
    return {"triangles": len(f), "first_answer": first_answer, "first": first, "counts": counts,
            "median_latency": statistics.median(latencies), "detail": detail}


def run_throughput(task: dict) -> dict:
    """Median single-ray latency and batch rays per second on a built structure, on the cores given."""
    if task["cores"] == 1:
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})  # before any thread pool starts
    v, f = meshes.make(task["mesh"], task["size"])
    warm_origins, warm_directions = meshes.random_rays(v, task["rays"], seed=5)
    origins, directions = meshes.random_rays(v, task["rays"], seed=6)
    singles = 300
    engine = task["engine"]
    result: dict = {"triangles": len(f), "rays": task["rays"], "cores": len(os.sched_getaffinity(0))}
    with quiet_stdout():
        if engine == "quarvex":
            import quarvex

            quarvex.setLogLevel("warning")
            tree = quarvex.KDTree(v.tolist(), f.tolist()).prebuildTree()
            tree.countIntersectionsBatch(warm_origins, warm_directions)  # the caches warmed
            result["index_bytes_per_triangle"] = tree.leafIndexBytes() / len(f)

            def batch(o, d):
                return tree.countIntersectionsBatch(o, d)

            def single(o, d):
                return tree.countIntersections(o, d)
            single_args = [(o.tolist(), d.tolist()) for o, d in zip(origins[:singles], directions[:singles])]
        elif engine == "open3d":
            import open3d as o3d

            scene = o3d.t.geometry.RaycastingScene()
            scene.add_triangles(o3d.core.Tensor(v, o3d.core.float32), o3d.core.Tensor(f, o3d.core.uint32))
            scene.count_intersections(o3d.core.Tensor(np.hstack([warm_origins, warm_directions]), o3d.core.float32))

            def batch(o, d):
                return scene.count_intersections(o3d.core.Tensor(np.hstack([o, d]), o3d.core.float32)).numpy()

            def single(packed):
                return scene.count_intersections(packed)
            single_args = [(o3d.core.Tensor(np.concatenate([o, d])[None, :], o3d.core.float32),)
                           for o, d in zip(origins[:singles], directions[:singles])]
        else:
            import trimesh

            mesh = trimesh.Trimesh(vertices=v, faces=f, process=False)
            result["detail"] = type(mesh.ray).__module__.rsplit(".", 1)[-1]
            mesh.ray.intersects_location(warm_origins[:1000], warm_directions[:1000], multiple_hits=True)

            def batch(o, d):
                _, index_ray, _ = mesh.ray.intersects_location(o, d, multiple_hits=True)
                return np.bincount(index_ray, minlength=len(o))

            def single(o, d):
                return len(mesh.ray.intersects_location(o, d, multiple_hits=True)[0])
            single_args = [(o[None, :], d[None, :]) for o, d in zip(origins[:singles], directions[:singles])]
        # trimesh answers a million rays in minutes: it gets a tenth of them, and is scaled.
        count = len(origins) if engine != "trimesh" else len(origins) // 10
        started = time.perf_counter()
        counts = batch(origins[:count], directions[:count])
        seconds = time.perf_counter() - started
        latencies = []
        for arguments in single_args:
            started = time.perf_counter()
            single(*arguments)
            latencies.append(time.perf_counter() - started)
    result.update({"rays_per_second": count / seconds, "median_latency": statistics.median(latencies),
                   "counts": np.asarray(counts[:2000]).astype(int).tolist()})
    return result


def run_dask(task: dict) -> dict:
    """Batch rays per second through countIntersectionsDask on a local cluster of worker processes."""
    import dask.array as da
    import distributed
    import quarvex
    from quarvex_extras import countIntersectionsDask

    v, f = meshes.make(task["mesh"], task["size"])
    origins, directions = meshes.random_rays(v, task["rays"], seed=6)
    tree = quarvex.KDTree(v, f)
    chunk = max(1, task["rays"] // (4 * task["workers"]))
    with distributed.LocalCluster(n_workers=task["workers"], threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        client.run(lambda: __import__("quarvex").setLogLevel("warning"))
        # A first pass builds each worker's tree along the rays (the same rays: the builds are not
        # what is measured), then the measured pass.
        warm = countIntersectionsDask(tree, da.from_array(origins, chunks=(chunk, 3)),
                                      da.from_array(directions, chunks=(chunk, 3)), client)
        warm.compute()
        started = time.perf_counter()
        counts = countIntersectionsDask(tree, da.from_array(origins, chunks=(chunk, 3)),
                                        da.from_array(directions, chunks=(chunk, 3)), client).compute()
        seconds = time.perf_counter() - started
    return {"triangles": len(f), "workers": task["workers"], "rays": task["rays"],
            "rays_per_second": task["rays"] / seconds, "counts": counts[:2000].tolist()}


def run_contains(task: dict) -> dict:
    """contains on a closed mesh beside trimesh's contains_points and Open3D's compute_occupancy."""
    v, f = meshes.make(task["mesh"], task["size"])
    rng = np.random.default_rng(9)
    low, high = v.min(axis=0), v.max(axis=0)
    points = low + rng.random((task["points"], 3)) * (high - low)
    engine = task["engine"]
    with quiet_stdout():
        if engine == "quarvex":
            import quarvex

            quarvex.setLogLevel("warning")
            tree = quarvex.KDTree(v, f).prebuildTree()
            tree.contains(points[:1000])
            started = time.perf_counter()
            inside = tree.contains(points)
        elif engine == "open3d":
            import open3d as o3d

            scene = o3d.t.geometry.RaycastingScene()
            scene.add_triangles(o3d.core.Tensor(v, o3d.core.float32), o3d.core.Tensor(f, o3d.core.uint32))
            scene.compute_occupancy(o3d.core.Tensor(points[:1000], o3d.core.float32))
            started = time.perf_counter()
            inside = scene.compute_occupancy(o3d.core.Tensor(points, o3d.core.float32)).numpy() > 0.5
        else:
            import trimesh

            mesh = trimesh.Trimesh(vertices=v, faces=f, process=False)
            mesh.contains(points[:1000])
            started = time.perf_counter()
            inside = mesh.contains(points)
        seconds = time.perf_counter() - started
    # Exact for the noisy unit sphere up to its noise: judged on the points well clear of the surface.
    radius = np.linalg.norm(points, axis=1)
    clear = np.abs(radius - 1.0) > task["clearance"]
    agree = np.asarray(inside, dtype=bool)[clear] == (radius < 1.0)[clear]
    return {"points": len(points), "points_per_second": len(points) / seconds, "clear_points": int(clear.sum()),
            "agreement": float(agree.mean()) if clear.any() else 1.0}


def run_task(task: dict) -> dict:
    runner = {"build": run_build, "queries": run_queries, "throughput": run_throughput, "dask": run_dask,
              "contains": run_contains, "counting": counting.run_counting}[task["kind"]]
    return runner(task)


# ---------------------------------------------------------------- parent side


measure = functools.partial(common.measure, __file__)


def measure_median(task: dict, key: str, repeats: int = 3) -> dict | None:
    """The run whose `key` is the median of `repeats` runs, each in a process of its own.

    On a virtual machine the same build swings by a factor of two between processes, with the
    kernel time spent giving the process fresh pages (the count of page faults stays the same);
    the median of three keeps one such run from standing for the engine."""
    runs = [result for result in (measure(task) for _ in range(repeats)) if result is not None]
    if not runs:
        return None
    runs.sort(key=lambda result: result[key])
    chosen = runs[len(runs) // 2]
    chosen["repeats"] = [result[key] for result in runs]
    return chosen


def listed_times(result: dict) -> str:
    """The times of a median's runs, as the report lists them."""
    return ", ".join(f"{t:.3f}" for t in result.get("repeats", []))


def fit_exponent(points: list[tuple[int, float]], low: int, high: int) -> float | None:
    chosen = [(n, t) for n, t in points if low <= n <= high and t > 0]
    if len(chosen) < 2:
        return None
    x = np.log([n for n, _ in chosen])
    y = np.log([t for _, t in chosen])
    return float(np.polyfit(x, y, 1)[0])


def benchmark(out: Path, smoke: bool) -> dict:
    levels = [2] if smoke else list(SPHERE_LEVELS)
    builds: dict[str, list[dict]] = {s: [] for s in STRATEGIES}
    log("build times (noisy sphere), each in its own process; module output to /dev/null")
    for strategy in STRATEGIES:
        for level in levels:
            history = builds[strategy]
            if len(history) >= 2:
                growth = history[-1]["seconds"] / max(history[-2]["seconds"], 1e-9)
                if history[-1]["seconds"] * max(growth, 4.0) > BUILD_BUDGET_SECONDS:
                    log(f"  {strategy}: stops at {history[-1]['triangles']} triangles (next size over budget)")
                    break
            task = {"kind": "build", "mesh": "sphere", "size": level, "strategy": strategy}
            # The largest sphere's build is a target of its own: the median of three.
            result = measure_median(task, "seconds") if level == levels[-1] and strategy == "LOG" else measure(task)
            if result is None:
                break
            history.append(result)
            log(f"  {strategy:10s} {result['triangles']:>9,} triangles: {result['seconds']:8.3f} s, "
                f"{result['bytes_per_triangle']:7.0f} B/triangle")
    others = []
    if not smoke:
        for mesh in ("terrain", "soup"):
            for size in (100_000, 1_000_000):
                result = measure_median({"kind": "build", "mesh": mesh, "size": size, "strategy": "LOG"}, "seconds")
                if result:
                    result["mesh"] = mesh
                    others.append(result)
                    log(f"  LOG {mesh:8s} {result['triangles']:>9,} triangles: {result['seconds']:8.3f} s")

    engines = ["quarvex"] + [e for e in ("open3d", "trimesh") if available(e)]
    query_level = levels[-1]
    queries = {}
    log(f"queries on the largest sphere, engines: {', '.join(engines)}")
    for engine in engines:
        result = measure_median({"kind": "queries", "mesh": "sphere", "size": query_level, "engine": engine,
                                 "rays": 20 if smoke else 200}, "first_answer")
        if result:
            queries[engine] = result
            log(f"  {engine:8s} first answer {result['first_answer']:.3f} s, "
                f"median query {result['median_latency'] * 1e6:.0f} us")
    throughput = []
    meshes_for_rays = [("sphere", levels[-1])] + ([] if smoke else [("terrain", 1_000_000), ("soup", 1_000_000)])
    log(f"throughput and latency on built structures, engines: {', '.join(engines)}")
    for mesh, size in meshes_for_rays:
        for engine in engines:
            for cores in sorted({1, usable_cores()}):
                task = {"kind": "throughput", "mesh": mesh, "size": size, "engine": engine, "cores": cores,
                        "rays": 2_000 if smoke else 1_000_000}
                # A batch's rate swings between processes as much as a build's: one slow process must
                # not stand for an engine, nor decide how it scales. trimesh, far behind, runs once.
                repeats = 1 if smoke or engine == "trimesh" else 3
                result = measure_median(task, "rays_per_second", repeats)
                if result:
                    result.update({"mesh": mesh, "engine": engine})
                    throughput.append(result)
                    log(f"  {mesh:8s} {engine:8s} {result['cores']} core(s): {result['rays_per_second']:10,.0f} rays/s, "
                        f"median single ray {result['median_latency'] * 1e6:6.1f} us")
    dask_runs = []
    if available("distributed"):
        log("Dask: rays per second against the number of worker processes")
        for workers in range(1, usable_cores() + 1):
            result = measure({"kind": "dask", "mesh": "sphere", "size": levels[-1], "workers": workers,
                              "rays": 4_000 if smoke else 1_000_000})
            if result:
                dask_runs.append(result)
                log(f"  {workers} worker(s): {result['rays_per_second']:10,.0f} rays/s")
    contains_runs = []
    log("contains on the closed noisy sphere")
    for engine in engines:
        # The noise of the sphere's radius is 1 %: points 5 % away from the unit sphere are clear of it.
        result = measure({"kind": "contains", "mesh": "sphere", "size": levels[-1], "engine": engine,
                          "points": 2_000 if smoke else 1_000_000, "clearance": 0.05})
        if result:
            result["engine"] = engine
            contains_runs.append(result)
            log(f"  {engine:8s} {result['points_per_second']:10,.0f} points/s")
    return {"builds": builds, "others": others, "queries": queries, "throughput": throughput, "dask": dask_runs,
            "contains": contains_runs, "counting": counting_section(smoke), "smoke": smoke}


def counting_section(smoke: bool) -> list[dict]:
    engines = ["quarvex"] + (["open3d"] if available("open3d") else [])
    log(f"counting beside Open3D, row by row, engines: {', '.join(engines)}")
    return counting.benchmark(measure, log, smoke, engines)


def agreement(a: list[int], b: list[int]) -> float:
    return sum(x == y for x, y in zip(a, b)) / max(len(a), 1)


def write_report(results: dict, out: Path) -> None:
    out.mkdir(parents=True, exist_ok=True)
    builds, queries = results["builds"], results["queries"]
    lines = ["# quarvex benchmark", "",
             f"Machine: {platform.machine()}, {usable_cores()} cores, Python {platform.python_version()}. "
             "Each figure comes from a process of its own; the module's log went to /dev/null while it ran.", "",
             "## prebuildTree on a noisy sphere (seconds)", ""]
    sizes = sorted({r["triangles"] for runs in builds.values() for r in runs})
    lines.append("| triangles | " + " | ".join(STRATEGIES) + " |")
    lines.append("|---:|" + "---:|" * len(STRATEGIES))
    for n in sizes:
        row = []
        for strategy in STRATEGIES:
            match = [r for r in builds[strategy] if r["triangles"] == n]
            row.append(f"{match[0]['seconds']:.3f}" if match else "—")
        lines.append(f"| {n:,} | " + " | ".join(row) + " |")
    repeated = [r for r in builds.get("LOG", []) if r.get("repeats")]
    if repeated:
        lines += ["", f"The largest LOG build is the median of three processes: "
                  + listed_times(repeated[-1]) + " s."]
    lines += ["", "Growth exponent of the build time, fitted over 10 thousand to 1.3 million triangles "
              "(time ∝ n^k; n log n fits as about 1.1):", ""]
    for strategy in STRATEGIES[:3]:
        k = fit_exponent([(r["triangles"], r["seconds"]) for r in builds[strategy]], 10_000, 2_000_000)
        lines.append(f"- {strategy}: " + (f"{k:.2f}" if k is not None else "too few sizes"))
    lines += ["", "Peak memory of construction plus prebuildTree, per triangle (bytes):", ""]
    for strategy in STRATEGIES:
        if builds[strategy]:
            last = builds[strategy][-1]
            lines.append(f"- {strategy}: {last['bytes_per_triangle']:.0f} at {last['triangles']:,} triangles")
    if results["others"]:
        lines += ["", "## LOG on other meshes", "", "| mesh | triangles | prebuildTree (s) | bytes/triangle |",
                  "|---|---:|---:|---:|"]
        for r in results["others"]:
            lines.append(f"| {r['mesh']} | {r['triangles']:,} | {r['seconds']:.3f} | {r['bytes_per_triangle']:.0f} |")
        lines += ["", "Each row is the median of three processes; their times: "
                  + "; ".join(f"{r['mesh']} {r['triangles']:,}: " + listed_times(r) for r in results["others"]) + " s."]
    if queries:
        n = next(iter(queries.values()))["triangles"]
        lines += ["", f"## Queries on the noisy sphere of {n:,} triangles", "",
                  "Time to first answer: construction from NumPy arrays plus one query on a fresh structure. Latency: one ray per call, on a built structure.", "",
                  "| engine | first answer (s) | median query (µs) | same count as quarvex |", "|---|---:|---:|---:|"]
        ours = queries.get("quarvex", {}).get("counts", [])
        for engine, r in queries.items():
            name = engine + (f" ({r['detail']})" if r.get("detail") else "")
            same = "—" if engine == "quarvex" else f"{agreement(ours, r['counts']):.1%}"
            lines.append(f"| {name} | {r['first_answer']:.3f} | {r['median_latency'] * 1e6:.0f} | {same} |")
        lines += ["", "First answers are medians of three processes: "
                  + "; ".join(f"{engine} " + listed_times(r) for engine, r in queries.items()) + " s."]
        lines += ["", "Counts differ where a ray meets an edge or a vertex: quarvex counts distinct points, "
                  "the peers count triangles hit (Open3D in single precision)."]
    if results.get("throughput"):
        lines += throughput_table(results["throughput"])
    if results.get("dask"):
        runs = results["dask"]
        lines += ["", f"## Batches on Dask ({runs[0]['triangles']:,}-triangle sphere, {runs[0]['rays']:,} rays)", "",
                  "`quarvex_extras.countIntersectionsDask` on a `distributed.LocalCluster` of worker processes "
                  "(one thread each), the tree scattered to every worker once; after a first pass that builds "
                  "each worker's tree along the rays.", "", "| worker processes | rays/s |", "|---:|---:|"]
        lines += [f"| {r['workers']} | {r['rays_per_second']:,.0f} |" for r in runs]
    if results.get("contains"):
        lines += contains_table(results["contains"])
    if results.get("counting"):
        lines += counting.table(results["counting"])
    (out / "results.md").write_text("\n".join(lines) + "\n")
    (out / "results.json").write_text(json.dumps(results, indent=1))
    plot(results, out / "build_times.png")


def throughput_table(runs: list[dict]) -> list[str]:
    lines = ["", "## Queries on built structures: batches and single rays", "",
             "Rays from random points in each mesh's box in random directions. Batch: quarvex "
             "`countIntersectionsBatch`, Open3D `count_intersections` on an (n, 6) tensor, trimesh "
             "`intersects_location` with multiple hits (a tenth of the rays). Single: one ray per call, median of 300. "
             "One core: the process pinned to one CPU before any thread pool starts.", "",
             "| mesh | triangles | engine | cores | batch (rays/s) | single ray (µs) | same counts as quarvex |",
             "|---|---:|---|---:|---:|---:|---:|"]
    for run in runs:
        ours = next((r for r in runs if r["mesh"] == run["mesh"] and r["engine"] == "quarvex"
                     and r["cores"] == run["cores"]), None)
        same = "—" if run["engine"] == "quarvex" or ours is None else \
            f"{agreement(ours['counts'][:len(run['counts'])], run['counts']):.1%}"
        name = run["engine"] + (f" ({run['detail']})" if run.get("detail") else "")
        lines.append(f"| {run['mesh']} | {run['triangles']:,} | {name} | {run['cores']} | {run['rays_per_second']:,.0f} "
                     f"| {run['median_latency'] * 1e6:.1f} | {same} |")
    medians = [r for r in runs if len(r.get("repeats", [])) > 1]
    if medians:
        lines += ["", "The batch rates of quarvex and Open3D are each the median of three processes (the single-ray "
                  "latency is that of the median process); their rates, in thousands of rays/s: " +
                  "; ".join(f"{r['mesh']} {r['engine']} {r['cores']} core{'s' if r['cores'] > 1 else ''}: " +
                            ", ".join(f"{rate / 1000:,.0f}" for rate in r["repeats"]) for r in medians) + "."]
    index = [r for r in runs if r["engine"] == "quarvex" and "index_bytes_per_triangle" in r and r["cores"] == 1]
    if index:
        lines += ["", "The ray index of quarvex after the warm-up batch (the prebuilt tree's wide hierarchy and its "
                  "leaves' object lists; bytes per triangle of the mesh): " +
                  ", ".join(f"{r['mesh']} {r['index_bytes_per_triangle']:.1f}" for r in index) + "."]
    return lines


def contains_table(runs: list[dict]) -> list[str]:
    lines = ["", "## Inside or outside: the noisy sphere (closed, 1 % radial noise)", "",
             "Random points in the sphere's box. Agreement with the exact answer on points farther than 5 % of the "
             "radius from the unit sphere (the noise keeps the surface within about 4 %).", "",
             "| engine | points/s | agreement away from the surface |", "|---|---:|---:|"]
    for run in runs:
        lines.append(f"| {run['engine']} | {run['points_per_second']:,.0f} | {run['agreement']:.4%} "
                     f"({run['clear_points']:,} points) |")
    return lines


def plot_throughput(runs: list[dict], path: Path) -> None:
    plt = common.pyplot()
    meshes_run = list(dict.fromkeys(r["mesh"] for r in runs))
    engines = list(dict.fromkeys(r["engine"] for r in runs))
    cores = sorted({r["cores"] for r in runs})
    figure, axes = plt.subplots(1, len(meshes_run), figsize=(4 * len(meshes_run), 4), squeeze=False)
    for axis, mesh in zip(axes[0], meshes_run):
        grouped_bars(axis, engines, [
            (f"{core_count} core(s)", [next((r["rays_per_second"] for r in runs if r["mesh"] == mesh
                                             and r["engine"] == e and r["cores"] == core_count), 0) for e in engines])
            for core_count in cores])
        axis.set_yscale("log")
        axis.set_title(mesh)
        axis.set_ylabel("rays per second (batch)")
        axis.grid(True, axis="y", which="both", alpha=0.3)
        axis.legend()
    figure.tight_layout()
    figure.savefig(path, dpi=120)


def plot(results: dict, path: Path) -> None:
    try:
        plt = common.pyplot()
    except ImportError:
        log("matplotlib is not installed (pip install .[bench]): no plot")
        return
    figure, axes = plt.subplots(figsize=(7, 5))
    for strategy in STRATEGIES:
        runs = [r for r in results["builds"][strategy] if r["seconds"] > 0]
        if runs and strategy != "NOTREE":
            axes.loglog([r["triangles"] for r in runs], [r["seconds"] for r in runs], "o-", label=f"{strategy} (sphere)")
    for mesh in ("terrain", "soup"):
        runs = [r for r in results["others"] if r["mesh"] == mesh]
        if runs:
            axes.loglog([r["triangles"] for r in runs], [r["seconds"] for r in runs], "s--", label=f"LOG ({mesh})")
    runs = results["builds"]["LOG"]
    if runs:
        n = np.array([r["triangles"] for r in runs], dtype=float)
        reference = runs[-1]["seconds"] * (n * np.log(n)) / (n[-1] * math.log(n[-1]))
        axes.loglog(n, reference, ":", color="grey", label="n log n")
    axes.set_xlabel("triangles")
    axes.set_ylabel("prebuildTree (s)")
    axes.set_title("quarvex build time")
    axes.grid(True, which="both", alpha=0.3)
    axes.legend()
    figure.tight_layout()
    figure.savefig(path, dpi=120)
    if results.get("throughput"):
        plot_throughput(results["throughput"], path.with_name("queries.png"))
    if results.get("counting") and any(r["engine"] == "open3d" for r in results["counting"]):
        counting.plot(results["counting"], path.with_name("counting.png"))


def main() -> None:
    if common.serve_child(run_task):
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent / "results")
    parser.add_argument("--smoke", action="store_true", help="one small mesh, every strategy, a few rays")
    parser.add_argument("--only", choices=["counting"],
                        help="rerun one section, keeping the others of the last results.json")
    args = parser.parse_args()
    if args.only:
        results = json.loads((args.out / "results.json").read_text())
        results["counting"] = counting_section(args.smoke)
    else:
        results = benchmark(args.out, args.smoke)
    write_report(results, args.out)
    log(f"wrote {args.out / 'results.md'}, {args.out / 'build_times.png'} and {args.out / 'queries.png'}")


if __name__ == "__main__":
    main()
