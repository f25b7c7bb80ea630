import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "demo"))

import quarvex  # noqa: E402

ALGORITHMS = [quarvex.PlaneSelectionAlgorithm.NOTREE, quarvex.PlaneSelectionAlgorithm.QUADRATIC,
              quarvex.PlaneSelectionAlgorithm.LOGSQUARED, quarvex.PlaneSelectionAlgorithm.LOG]


@pytest.fixture(params=ALGORITHMS, ids=lambda a: a.name)
def algorithm(request):
    return request.param
