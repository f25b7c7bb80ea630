"""Real models hold every strategy to testing every object: the test models of Debian's
assimp-testmodels (floors, table tops and walls flat in axis planes at coordinates of single
precision, as files give them), each that trimesh reads as a triangle mesh of 1k to 300k
triangles, under random rays through its box."""

import os
import warnings
from pathlib import Path

import numpy as np
import pytest

from quarvex import KDTree, PlaneSelectionAlgorithm

trimesh = pytest.importorskip("trimesh")

MODELS = Path("/usr/share/assimp/models")
EXTENSIONS = {".obj", ".gltf", ".glb", ".stl", ".ply", ".off", ".dae"}
# QUADRATIC prices each plane by classifying every object of the node: on a model of tens of
# thousands of triangles its build takes minutes, so it is held to the smaller models, and built
# once (2000 random rays build most of a lazy tree anyway).
QUADRATIC_LIMIT = 5_000

if not MODELS.is_dir():
    if os.environ.get("CI"):
        raise RuntimeError(f"{MODELS} is missing: scripts/test.sh installs Debian's assimp-testmodels")
    pytest.skip("Debian's assimp-testmodels is not installed", allow_module_level=True)


def triangle_meshes():
    meshes = []
    for path in sorted(MODELS.rglob("*")):
        if path.suffix.lower() not in EXTENSIONS:
            continue
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                mesh = trimesh.load(path, process=False, force="mesh")
        except Exception:  # formats and files trimesh cannot read are not this test's subject
            continue
        if not (isinstance(mesh, trimesh.Trimesh) and 1_000 <= len(mesh.faces) <= 300_000):
            continue
        vertices = np.asarray(mesh.vertices, dtype=np.float64)
        # Compressed geometry that trimesh cannot decode comes as placeholder zeros (moved by the
        # file's transforms): a few dozen distinct vertices for the whole model.
        if len(np.unique(vertices, axis=0)) < len(mesh.faces) // 10:
            continue
        meshes.append((path, vertices, np.asarray(mesh.faces)))
    return meshes


MESHES = triangle_meshes()


def test_the_models_are_there():
    assert len(MESHES) >= 10, [str(p) for p, _, _ in MESHES]


@pytest.mark.parametrize("path, vertices, faces", MESHES, ids=[str(p.relative_to(MODELS)) for p, _, _ in MESHES])
def test_every_strategy_finds_every_hit_of_a_real_model(path, vertices, faces):
    rng = np.random.default_rng(51)
    origins = rng.uniform(vertices.min(0), vertices.max(0), (2000, 3))
    rays = rng.standard_normal((2000, 3))
    offsets, points = KDTree(vertices, faces, PlaneSelectionAlgorithm.NOTREE).getIntersectionsBatch(origins, rays)
    assert len(points) > 0
    builds = [(algorithm, built) for algorithm in (PlaneSelectionAlgorithm.LOG, PlaneSelectionAlgorithm.LOGSQUARED)
              for built in ("lazy", "prebuilt")]
    if len(faces) <= QUADRATIC_LIMIT:
        builds.append((PlaneSelectionAlgorithm.QUADRATIC, "lazy"))
    for algorithm, built in builds:
        tree = KDTree(vertices, faces, algorithm)
        if built == "prebuilt":
            tree.prebuildTree()
        got_offsets, got_points = tree.getIntersectionsBatch(origins, rays)
        lost = np.flatnonzero(np.diff(got_offsets) != np.diff(offsets))
        assert lost.size == 0, (algorithm.name, built, "rays", lost[:10])
        assert np.array_equal(got_points.view(np.uint64), points.view(np.uint64)), (algorithm.name, built)
