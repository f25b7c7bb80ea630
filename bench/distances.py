"""Distances and winding numbers beside the peers: quarvex closestPoints, distances,
signedDistances and windingNumbers against Open3D's compute_closest_points, compute_distance and
compute_signed_distance (single precision, sign by ray parity) and libigl's signed_distance (sign
by winding number) and fast_winding_number, on built, warm structures, each engine in a process of
its own, the same query points (uniform in the mesh's box) for every engine.

Meshes: the 1.31M-triangle noisy sphere and the 1M terrain. Writes distances.md, distances.json
and distances.png.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
from pathlib import Path

import numpy as np

import meshes
import common
from common import best_of, grouped_bars, pyplot, serve_child

ENGINES = ("quarvex", "open3d", "libigl")


def query_points(v: np.ndarray, count: int, seed: int = 7) -> np.ndarray:
    low, high = v.min(axis=0), v.max(axis=0)
    return low + np.random.default_rng(seed).random((count, 3)) * (high - low)


def ensure_libigl() -> None:
    try:
        import igl  # noqa: F401
    except ImportError:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "libigl"], check=True)


def engine_calls(engine: str, v: np.ndarray, f: np.ndarray) -> dict:
    """Each call takes the query points and returns the figure compared across engines."""
    if engine == "quarvex":
        import quarvex

        quarvex.setLogLevel("warning")
        tree = quarvex.KDTree(v, f).prebuildTree()
        return {"closest": lambda p: tree.closestPoints(p).distances,
                "distance": lambda p: tree.distances(p),
                "signed": lambda p: tree.signedDistances(p),
                "winding": lambda p: tree.windingNumbers(p)}
    if engine == "open3d":
        import open3d as o3d

        scene = o3d.t.geometry.RaycastingScene()
        scene.add_triangles(o3d.core.Tensor(v, o3d.core.float32), o3d.core.Tensor(f, o3d.core.uint32))
        tensor = lambda p: o3d.core.Tensor(p, o3d.core.float32)
        closest = lambda p: np.linalg.norm(scene.compute_closest_points(tensor(p))["points"].numpy() - p, axis=1)
        return {"closest": closest,
                "distance": lambda p: scene.compute_distance(tensor(p)).numpy(),
                "signed": lambda p: scene.compute_signed_distance(tensor(p)).numpy()}
    import igl

    v = np.ascontiguousarray(v, dtype=np.float64)
    f = np.ascontiguousarray(f, dtype=np.int64)
    # The winding-number sign; libigl builds its tree (and its winding-number hierarchy) per call.
    winding_sign = getattr(igl, "SIGNED_DISTANCE_TYPE_FAST_WINDING_NUMBER", 4)

    def signed(p):
        answer = igl.signed_distance(np.ascontiguousarray(p), v, f, winding_sign)
        return answer[0]

    return {"signed": signed, "winding": lambda p: igl.fast_winding_number(v, f, np.ascontiguousarray(p))}


def engine_rates(engine: str, kind: str, size: int, count: int, repeats: int) -> dict:
    v, f = meshes.make(kind, size)
    points = query_points(v, count)
    row = {}
    for key, call in engine_calls(engine, v, f).items():
        call(points[:1000])  # warm: built, and its leaves prepared on a first batch
        seconds, answer = best_of(repeats, lambda: call(points))
        row[key] = seconds
        row[key + "_answer"] = np.asarray(answer, dtype=np.float64)[::max(1, count // 2000)].tolist()
    return row


def measure(kind: str, size: int, count: int, repeats: int) -> dict:
    row = {"mesh": kind, "triangles": len(meshes.make(kind, size)[1]), "points": count}
    for engine in ENGINES:
        task = {"engine": engine, "kind": kind, "size": size, "count": count, "repeats": repeats}
        result = common.measure(__file__, task)
        if result is not None:
            row.update({f"{engine}_{key}": value for key, value in result.items()})
    # Agreement: the share of points whose distances agree to single precision's reach, and whose
    # signs (inside or not) agree.
    q = lambda key: np.asarray(row.pop(f"quarvex_{key}_answer", []))
    answers = {key: q(key) for key in ("closest", "distance", "signed", "winding")}
    for engine in ENGINES[1:]:
        for key in ("closest", "distance", "signed", "winding"):
            theirs = row.pop(f"{engine}_{key}_answer", None)
            if theirs is None or len(answers[key]) == 0:
                continue
            theirs = np.asarray(theirs)
            if key == "winding":
                row[f"{engine}_{key}_agreement"] = float(np.mean((theirs >= 0.5) == (answers[key] >= 0.5)))
            elif key == "signed":
                row[f"{engine}_{key}_agreement"] = float(np.mean((theirs < 0) == (answers[key] < 0)))
            else:
                row[f"{engine}_{key}_agreement"] = float(np.mean(np.abs(np.abs(theirs) - answers[key]) <= 1e-5))
    print(json.dumps(row), flush=True)
    return row


PAIRS = [("closest", "closestPoints", "open3d", "Open3D compute_closest_points", 2.0),
         ("distance", "distances", "open3d", "Open3D compute_distance", 2.0),
         ("signed", "signedDistances", "open3d", "Open3D compute_signed_distance", 1.0),
         ("signed", "signedDistances", "libigl", "libigl signed_distance (winding sign)", 1.0),
         ("winding", "windingNumbers", "libigl", "libigl fast_winding_number", 1.0)]


def report(rows: list[dict], out: Path) -> None:
    lines = ["# Distances and winding numbers beside the peers", "",
             "Built, warm structures, each engine in a process of its own, the fastest of three runs; 2 cores.",
             "The same query points for every engine, uniform in the mesh's box. Rates in thousand points per",
             "second; ratio: quarvex's rate over the peer's; target: the ratio asked for.", "",
             "| mesh | points | quarvex | rate | peer | rate | ratio | target | agreement |",
             "|---|---:|---|---:|---|---:|---:|---:|---:|"]
    for row in rows:
        for key, ours, engine, theirs, target in PAIRS:
            if f"quarvex_{key}" not in row or f"{engine}_{key}" not in row:
                continue
            rate = lambda name: row["points"] / row[name] / 1e3
            ratio = row[f"{engine}_{key}"] / row[f"quarvex_{key}"]
            agreement = row.get(f"{engine}_{key}_agreement", float("nan"))
            lines.append(f"| {row['mesh']} {row['triangles']:,} | {row['points']:,} | {ours} | "
                         f"{rate(f'quarvex_{key}'):.1f} | {theirs} | {rate(f'{engine}_{key}'):.1f} | {ratio:.2f} | "
                         f"{target:.0f} | {agreement:.4f} |")
    lines += ["", "Agreement: closest points and distances, the share of points whose distances agree within 1e-5",
              "(Open3D computes in single precision); signed distances and winding numbers, the share whose",
              "inside/outside answers agree (Open3D signs by ray parity, libigl and quarvex by winding number).",
              "libigl's signed_distance and fast_winding_number build their trees inside each call: their times",
              "include that build."]
    (out / "distances.md").write_text("\n".join(lines) + "\n")
    (out / "distances.json").write_text(json.dumps(rows, indent=1))
    figure, axes = pyplot().subplots(figsize=(11, 4.5))
    labels, ours, theirs = [], [], []
    for row in rows:
        for key, name, engine, peer, _ in PAIRS:
            if f"quarvex_{key}" in row and f"{engine}_{key}" in row:
                labels.append(f"{row['mesh']}\n{name}\nvs {engine}")
                ours.append(row["points"] / row[f"quarvex_{key}"] / 1e3)
                theirs.append(row["points"] / row[f"{engine}_{key}"] / 1e3)
    grouped_bars(axes, labels, [("quarvex", ours), ("peer", theirs)], fontsize=7)
    axes.set_ylabel("thousand points per second (2 cores)")
    axes.set_yscale("log")
    axes.set_title("Distance queries and winding numbers, built and warm")
    axes.legend()
    figure.tight_layout()
    figure.savefig(out / "distances.png", dpi=110)


def run_task(task: dict) -> dict:
    """One engine's run, in a child process."""
    return engine_rates(task["engine"], task["kind"], task["size"], task["count"], task["repeats"])


def main() -> None:
    if serve_child(run_task):
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent / "results")
    parser.add_argument("--smoke", action="store_true", help="a small mesh and few points")
    parser.add_argument("--points", type=int, default=50_000, help="query points per mesh")
    arguments = parser.parse_args()
    ensure_libigl()
    cases = [("sphere", 2, 2_000)] if arguments.smoke else \
        [("sphere", 8, arguments.points), ("terrain", 1_000_000, arguments.points)]
    rows = [measure(kind, size, count, repeats=1 if arguments.smoke else 3) for kind, size, count in cases]
    arguments.out.mkdir(parents=True, exist_ok=True)
    report(rows, arguments.out)


if __name__ == "__main__":
    main()
