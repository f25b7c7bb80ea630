"""quarvex_extras: a mesh file's own surface through trimesh's loaders, and batches on a Dask cluster."""

import numpy as np
import pytest

import meshgen
from quarvex import KDTree, PlaneSelectionAlgorithm
from quarvex_extras import countIntersectionsDask, readMeshFile, treeFromMeshFile

trimesh = pytest.importorskip("trimesh")

# A box that is not convex in its faces' sense: a unit cube with a dent, kept as quads.
CUBE_V, CUBE_TRIANGLES = (np.array(m) for m in meshgen.cube(0.0, 1.0))
QUADS = np.array([[0, 2, 3, 1], [4, 5, 7, 6], [0, 1, 5, 4], [2, 6, 7, 3], [0, 4, 6, 2], [1, 3, 7, 5]])

RAYS = [([0.3, 0.4, -1.0], [0, 0, 1]), ([-1.0, 0.25, 0.75], [1, 0, 0]), ([0.5, 2.0, 0.5], [0, -1, 0])]


def answers(tree):
    return [tree.getIntersections(o, r) for o, r in RAYS]


def write_obj(path):
    lines = [f"v {x} {y} {z}" for x, y, z in CUBE_V] + ["f " + " ".join(str(i + 1) for i in q) for q in QUADS]
    path.write_text("\n".join(lines) + "\n")


def write_off_quads(path):
    lines = ["OFF", f"{len(CUBE_V)} {len(QUADS)} 0"] + [" ".join(map(str, v)) for v in CUBE_V]
    lines += ["4 " + " ".join(map(str, q)) for q in QUADS]
    path.write_text("\n".join(lines) + "\n")


def export(path, file_type):
    trimesh.Trimesh(CUBE_V, CUBE_TRIANGLES, process=False).export(path, file_type=file_type)


WRITERS = [
    ("ascii.stl", lambda p: export(p, "stl_ascii")),
    ("binary.stl", lambda p: export(p, "stl")),
    ("mesh.ply", lambda p: export(p, "ply")),
    ("quads.off", write_off_quads),
    ("quads.obj", write_obj),
]


@pytest.mark.parametrize("name, write", WRITERS, ids=[w[0] for w in WRITERS])
def test_a_files_own_surface(tmp_path, name, write):
    path = tmp_path / name
    write(path)
    vertices, faces = readMeshFile(path)
    assert faces.shape == (12, 3) and vertices.shape[1] == 3
    expected = answers(KDTree(CUBE_V, CUBE_TRIANGLES))
    assert [len(a) for a in expected] == [2, 2, 2]
    assert answers(treeFromMeshFile(path)) == expected
    assert answers(treeFromMeshFile(str(path), PlaneSelectionAlgorithm.NOTREE)) == expected


@pytest.mark.parametrize("content", [b"solid broken\nfacet nonsense\n", b"\x00\x01garbage", b""])
def test_an_unreadable_file_is_named(tmp_path, content):
    path = tmp_path / "broken.stl"
    path.write_bytes(content)
    with pytest.raises(RuntimeError, match="broken.stl"):
        readMeshFile(path)
    with pytest.raises(RuntimeError, match="missing.ply"):
        readMeshFile(tmp_path / "missing.ply")


def test_batches_on_a_dask_cluster_answer_as_the_local_batch():
    distributed = pytest.importorskip("distributed")
    da = pytest.importorskip("dask.array")
    vertices, faces = meshgen.icosphere(3, radius=5.0, dents=0.1, seed=4)
    tree = KDTree(vertices, faces)
    rng = np.random.default_rng(2)
    origins, rays = rng.uniform(-8, 8, (5000, 3)), rng.uniform(-1, 1, (5000, 3))
    expected = tree.countIntersectionsBatch(origins, rays)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        lazy = countIntersectionsDask(tree, da.from_array(origins, chunks=(700, 3)), da.from_array(rays, chunks=(700, 3)),
                                      client)
        assert lazy.dtype == np.int64 and lazy.shape == (5000,)
        assert lazy.compute().tolist() == expected.tolist()
        single = countIntersectionsDask(tree, [0.5, 0.25, 0.125], da.from_array(rays, chunks=(1000, 3)), client)
        assert single.compute().tolist() == tree.countIntersectionsBatch([0.5, 0.25, 0.125], rays).tolist()


def test_dask_batches_in_a_loop_reuse_the_tree():
    # The usual loop over batches of rays, each result kept only while it is used: every call
    # must find its own copy of the tree on the workers, not the key of a call already released.
    distributed = pytest.importorskip("distributed")
    da = pytest.importorskip("dask.array")
    vertices, faces = meshgen.icosphere(2, radius=5.0)
    tree = KDTree(vertices, faces)
    batches = np.random.default_rng(3).uniform(-1, 1, (3, 900, 3))
    expected = [tree.countIntersectionsBatch([0.5, 0.25, 0.125], rays).tolist() for rays in batches]
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        counts = []
        for rays in batches:
            counts.append(countIntersectionsDask(tree, [0.5, 0.25, 0.125], da.from_array(rays, chunks=(300, 3)),
                                                 client).compute().tolist())
    assert counts == expected
