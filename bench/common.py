"""What the bench scripts share: measuring in child processes of their own, timing, bar plots.

A script measures each engine in a process of its own (peak memory is one structure's, a crash
does not take the run down, a peer's spinning thread pool does not take the next engine's
cores): the parent calls run_child or measure with a task, and the script's main begins with
`if serve_child(runner): return`, which answers the task in the child.
"""

from __future__ import annotations

import contextlib
import ctypes
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

# ---------------------------------------------------------------- child side


def serve_child(runner) -> bool:
    """In a child started by run_child: writes runner(task) where the parent reads it, and says so."""
    if len(sys.argv) != 4 or sys.argv[1] != "--child":
        return False
    task = json.loads(Path(sys.argv[2]).read_text())
    Path(sys.argv[3]).write_text(json.dumps(runner(task)))
    return True


@contextlib.contextmanager
def quiet_stdout():
    """Sends file descriptor 1 (the module's log) to /dev/null."""
    sys.stdout.flush()
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(devnull)


def status_kib(field: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(field)


def reset_peak_memory() -> int:
    """Resets the kernel's peak-RSS mark and returns the current RSS in bytes, the heap's free pages
    handed back first (glibc): an engine that trims the heap later would otherwise give back what
    was freed before it started, and take it off its own figures."""
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return resident()


def peak_memory() -> int:
    return status_kib("VmHWM") * 1024


def resident() -> int:
    return status_kib("VmRSS") * 1024


def best_of(repeats: int, call) -> tuple[float, object]:
    """The shortest of a few timed calls (the machine is shared: the fastest is the engine's)."""
    times, result = [], None
    for _ in range(repeats):
        started = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - started)
    return min(times), result


# ---------------------------------------------------------------- parent side


def usable_cores() -> int:
    """The processors this process may run on (a pinned run counts its pins, not the machine's)."""
    return len(os.sched_getaffinity(0))


def log(text: str) -> None:
    print(text, file=sys.stderr, flush=True)


def available(module: str) -> bool:
    return subprocess.run([sys.executable, "-c", f"import {module}"], capture_output=True).returncode == 0


class ChildFailed(RuntimeError):
    def __init__(self, task: dict, stderr: str):
        super().__init__(f"failed: {task}: {stderr.strip()[-2000:]}")
        self.stderr = stderr


def run_child(script: str | Path, task: dict, env: dict | None = None, timeout: float | None = None) -> dict:
    """`script` run on `task` in a process of its own (its standard output, the module's log, to
    /dev/null); ChildFailed where it fails."""
    with tempfile.TemporaryDirectory() as folder:
        task_file, result_file = Path(folder, "task.json"), Path(folder, "result.json")
        task_file.write_text(json.dumps(task))
        # NumPy's BLAS threads spin for a while after each call that making the meshes and rays
        # makes, on the two cores the engine then runs on: a third of a small mesh's first answer
        # went to them. Neither engine uses NumPy's BLAS.
        env = {**(os.environ if env is None else env), "OPENBLAS_NUM_THREADS": "1"}
        child = subprocess.run([sys.executable, str(script), "--child", str(task_file), str(result_file)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=timeout, env=env)
        if child.returncode != 0 or not result_file.exists():
            raise ChildFailed(task, child.stderr)
        return json.loads(result_file.read_text())


def measure(script: str | Path, task: dict, env: dict | None = None, timeout: float = 1800) -> dict | None:
    """run_child, a failure told on standard error and answered with None: the run goes on."""
    try:
        return run_child(script, task, env, timeout)
    except ChildFailed as failure:
        print(f"  failed: {task}: {failure.stderr.strip()[-400:]}", file=sys.stderr)
        return None


# ---------------------------------------------------------------- plots


def pyplot():
    """matplotlib's pyplot, drawing to files only."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def grouped_bars(axis, labels: list[str], series: list[tuple[str, list[float]]], **tick_style) -> None:
    """A group of bars at each label, one bar a series, the group 0.8 wide and centred on its label."""
    x = np.arange(len(labels))
    width = 0.8 / len(series)
    for k, (name, values) in enumerate(series):
        axis.bar(x + (k - (len(series) - 1) / 2) * width, values, width, label=name)
    axis.set_xticks(x, labels, **tick_style)
