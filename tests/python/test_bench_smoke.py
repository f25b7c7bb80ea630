import subprocess
import sys
from pathlib import Path

BENCH = Path(__file__).resolve().parents[2] / "bench" / "run.py"


def test_benchmark_smoke_run(tmp_path):
    child = subprocess.run([sys.executable, str(BENCH), "--smoke", "--out", str(tmp_path)],
                           capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stderr
    report = (tmp_path / "results.md").read_text()
    for strategy in ("LOG", "LOGSQUARED", "QUADRATIC", "NOTREE"):
        assert f"  {strategy}" in child.stderr or strategy in report
    assert "| 320 |" in report and "| quarvex |" in report
