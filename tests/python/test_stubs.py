"""The installed type stubs describe the module: mypy accepts ordinary use and catches misuse."""

import subprocess
import sys
import textwrap

USAGE = """
    import numpy as np
    import quarvex
    from quarvex import KDTree, PlaneSelectionAlgorithm

    vertices = np.zeros((3, 3))
    vertices[1, 0] = vertices[2, 1] = 1.0
    tree = KDTree(vertices, np.array([[0, 1, 2]]), PlaneSelectionAlgorithm.QUADRATIC)
    listed = KDTree([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]], [[0, 1, 2]])
    count: int = tree.countIntersections([0.2, 0.2, 1.0], [0.0, 0.0, -1.0])
    points: list[list[float]] = listed.getIntersections([0.2, 0.2, 1.0], [0.0, 0.0, -1.0])
    counts = tree.countIntersectionsBatch(np.zeros((4, 3)), np.ones((4, 3)))
    offsets, hits = tree.getIntersectionsBatch([0.0, 0.0, 0.0], np.ones((4, 3)))
    inside = tree.contains(np.zeros((2, 3)))
    first = tree.firstHits(np.zeros((4, 3)), np.ones((4, 3)), tMax=2.0)
    distances = first.t * 2
    blocked = tree.anyHits(np.zeros((4, 3)), np.ones((4, 3)), np.ones(4))
    records = tree.hitRecordsBatch([0.0, 0.0, 0.0], np.ones((4, 3)))
    hit = tree.firstHit([0.2, 0.2, 1.0], [0.0, 0.0, -1.0])
    if hit is not None:
        where: int = hit.objectId
    quarvex.setLogLevel("warning")
    level: str = quarvex.getLogLevel()
    for plane, cell in tree.prebuildTree().planes():
        print(plane.axisCoordinate, cell.minPoint)
"""


def mypy(tmp_path, source):
    path = tmp_path / "usage.py"
    path.write_text(textwrap.dedent(source))
    return subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
                           str(path)], capture_output=True, text=True, timeout=300)


def test_mypy_accepts_ordinary_use_and_catches_misuse(tmp_path):
    result = mypy(tmp_path, USAGE + "\n    tree.countIntersections('origin', 1)\n    quarvex.setLogLevel(3)\n")
    assert 'Argument 1 to "countIntersections" of "KDTree" has incompatible type "str"' in result.stdout
    assert 'Argument 1 to "setLogLevel" has incompatible type "int"' in result.stdout
    assert "Found 3 errors in 1 file" in result.stdout, result.stdout  # the two arguments and the level
    result = mypy(tmp_path, USAGE)
    assert result.returncode == 0, result.stdout
