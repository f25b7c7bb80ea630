"""The demo runs from start to end and draws its picture of a tree."""

import subprocess
import sys
from pathlib import Path

DEMO = Path(__file__).resolve().parents[2] / "demo" / "demo.py"


def test_demo_runs_and_draws_the_tree(tmp_path):
    picture, depth = tmp_path / "tree.png", tmp_path / "depth.png"
    run = subprocess.run([sys.executable, str(DEMO), "--picture", str(picture), "--depth", str(depth)],
                         capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert "every strategy" in run.stdout and f"wrote {picture}" in run.stdout and f"wrote {depth}" in run.stdout
    for image in (picture, depth):
        header = image.read_bytes()[:24]
        assert header[:8] == b"\x89PNG\r\n\x1a\n"
        width, height = int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big")
        assert width > 400 and height > 400
