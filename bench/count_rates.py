"""Counting every hit beside Open3D: quarvex's countIntersectionsBatch against RaycastingScene's
count_intersections, on a built, warm structure, each engine in a process of its own and the
engines taken in turn, round after round, so that a drift of this shared machine's speed falls on
all of them alike.

    python bench/count_rates.py --mesh sphere --size 8 --rounds 3
    python bench/count_rates.py --mesh soup --size 1000000 --before /tmp/quarvex-before

`--before DIR` adds a third engine: the quarvex module installed in DIR (pip install --target DIR
of another commit), for a before/after comparison in the same rounds. Prints each process's rate
and each engine's median, in rays per second, over 1M random rays (and a 1024 x 1024 camera's).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent


def rates(engine: str, kind: str, size: int, count: int, side: int, repeats: int) -> dict[str, float]:
    """One engine's best-of-`repeats` rate on each ray set, in this process."""
    sys.path.insert(1, str(HERE))
    from common import best_of
    from first_hits import camera_rays, random_rays
    from meshes import make as make_mesh

    v, f = make_mesh(kind, size)
    ray_sets = {"random": random_rays(v, count, 2)}
    if side:
        ray_sets["camera"] = camera_rays(v, side)
    if engine == "open3d":
        import open3d as o3d

        scene = o3d.t.geometry.RaycastingScene()
        scene.add_triangles(o3d.core.Tensor(v, o3d.core.float32), o3d.core.Tensor(f, o3d.core.uint32))
        call = lambda rays: scene.count_intersections(o3d.core.Tensor(rays, o3d.core.float32)).numpy()
    else:
        import quarvex

        quarvex.setLogLevel("warning")
        tree = quarvex.KDTree(v, f).prebuildTree()
        call = lambda rays: tree.countIntersectionsBatch(rays[:, :3], rays[:, 3:])
    result = {}
    for name, rays in ray_sets.items():
        call(rays)  # warm: every leaf the rays meet prepared
        seconds, _ = best_of(repeats, lambda: call(rays))
        result[name] = len(rays) / seconds
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mesh", choices=["sphere", "terrain", "soup"], default="sphere")
    parser.add_argument("--size", type=int, default=8, help="sphere: subdivisions (8: 1.31M); else triangles")
    parser.add_argument("--rays", type=int, default=1_000_000)
    parser.add_argument("--camera", type=int, default=0, help="side of the camera's image; 0: no camera rays")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--engines", nargs="+", default=["quarvex", "open3d"])
    parser.add_argument("--before", help="a directory holding another quarvex build, timed as 'before'")
    parser.add_argument("--engine", help=argparse.SUPPRESS)  # the child's own engine
    args = parser.parse_args()
    if args.engine:
        print(json.dumps(rates(args.engine, args.mesh, args.size, args.rays, args.camera, args.repeats)))
        return
    engines = list(args.engines) + (["before"] if args.before else [])
    seen: dict[str, list[dict[str, float]]] = {engine: [] for engine in engines}
    for round_ in range(args.rounds):
        for engine in engines:
            env = dict(os.environ)
            if engine == "before":
                env["PYTHONPATH"] = os.pathsep.join([args.before, env.get("PYTHONPATH", "")])
            command = [sys.executable, __file__, "--engine", "quarvex" if engine == "before" else engine,
                       "--mesh", args.mesh, "--size", str(args.size), "--rays", str(args.rays),
                       "--camera", str(args.camera), "--repeats", str(args.repeats)]
            out = subprocess.run(command, env=env, check=True, capture_output=True, text=True).stdout
            row = json.loads(out.strip().splitlines()[-1])
            seen[engine].append(row)
            print(f"round {round_} {engine:8s} " + "  ".join(f"{k} {v / 1e6:.3f}M" for k, v in row.items()),
                  flush=True)
    for engine, rows in seen.items():
        medians = {key: statistics.median(row[key] for row in rows) for key in rows[0]}
        print(f"median {engine:8s} " + "  ".join(f"{k} {v / 1e6:.3f}M rays/s" for k, v in medians.items()))


if __name__ == "__main__":
    main()
