import subprocess
import sys
from pathlib import Path

import pytest

import meshgen
from quarvex import KDTree

M1 = ("The mesh was not read because of an error in Tetgen! This could indicate several issues, e. g. issues with the "
      "node assignment like they appear if either no nodes were read in at all or if no assignment was possible.")
M2 = (" A second possible issue could be a wrong file order, e.g. the .face file was read before the .node file. In "
      "this case just reverse the parameters in the input file list.")


def hull_is_cube(tree):
    """Hull faces of a cube's eight corners: twelve triangles, rays count as through the solid."""
    faces = [o.vertex_indices() for o in tree.geometry()]
    assert len(faces) == 12 and all(len(f) == 3 and max(f) < 8 for f in faces)
    assert tree.countIntersections([-1, 0.3, 0.6], [1, 0, 0]) == 2


@pytest.mark.parametrize("first", [0, 1])
def test_node_face_pair(tmp_path, algorithm, first):
    v, f = meshgen.tetrahedron()
    node, face = meshgen.write_node_face(tmp_path / "tet", v, f, first=first)
    tree = KDTree(str(node), str(face), algorithm)
    assert [o.vertex_indices() for o in tree.geometry()] == f
    low, high = tree.getIntersections([0.1, 0.2, -1], [0, 0, 1])
    assert low == [0.1, 0.2, 0.0] and high == pytest.approx([0.1, 0.2, 0.7])


@pytest.mark.parametrize("writer", [meshgen.write_off, meshgen.write_ply, meshgen.write_stl, meshgen.write_medit],
                         ids=["off", "ply", "stl", "mesh"])
def test_single_file_formats_give_the_convex_hull(tmp_path, writer):
    suffix = {"write_off": ".off", "write_ply": ".ply", "write_stl": ".stl", "write_medit": ".mesh"}[writer.__name__]
    path = writer(tmp_path / f"cube{suffix}", *meshgen.cube())
    hull_is_cube(KDTree(str(path), ""))


def test_non_convex_file_gives_hull_faces_of_its_points(tmp_path):
    v, f = meshgen.icosphere(2, dents=0.3, seed=4)
    path = meshgen.write_off(tmp_path / "dented.off", v, f)
    tree = KDTree(str(path), "")
    hull = [o.vertex_indices() for o in tree.geometry()]
    assert 0 < len(hull) < len(f)
    assert min(min(face) for face in hull) == 0
    assert tree.countIntersections([-3, 0.01, 0.02], [1, 0, 0]) == 2


def errors(tmp_path):
    v, f = meshgen.tetrahedron()
    node, face = meshgen.write_node_face(tmp_path / "tet", v, f)
    other_node, _ = meshgen.write_node_face(tmp_path / "other", v, f)
    off = meshgen.write_off(tmp_path / "tet.off", v, f)
    upper = tmp_path / "TET.NODE"
    upper.write_text(node.read_text())
    dotted = tmp_path / "dir.old"
    dotted.mkdir()
    (dotted / "mesh").write_text("")
    node_dir = tmp_path / "x.node"
    node_dir.mkdir()
    face_dir = tmp_path / "y.face"
    face_dir.mkdir()
    missing = tmp_path / "missing.node"
    base = str(tmp_path)
    return [
        ("missing file", str(missing), str(face), RuntimeError,
         f"TetgenAdapter::getPolyhedralSource(): File {missing} does not exist"),
        ("missing with unknown extension", str(tmp_path / "nope.xyz"), str(face), RuntimeError,
         f"TetgenAdapter::getPolyhedralSource(): File {tmp_path / 'nope.xyz'} does not exist"),
        ("embedded NUL", str(node) + "\0junk", str(face), RuntimeError,
         f"TetgenAdapter::getPolyhedralSource(): File {node}\\0junk does not exist"),
        ("wrong order", str(face), str(node), RuntimeError, M1 + M2),
        ("two node files", str(node), str(other_node), RuntimeError,
         f"The Polyhedron already has well defined nodes! The information of {base}/other.node is redundant!"),
        ("node then off", str(node), str(off), RuntimeError,
         f"The Polyhedron already has well defined nodes! The information of {base}/tet.node is redundant!"),
        ("upper-case extension", str(upper), str(face), IndexError, None),
        ("dot in a directory name", str(dotted / "mesh"), str(face), IndexError, None),
        ("directory without a dot", str(tmp_path), str(face), IndexError, None),
        ("directory named .node", str(node_dir), str(face), RuntimeError, M1),
        ("directory named .face", str(node), str(face_dir), RuntimeError, M1 + f" {face_dir} is a directory."),
    ]


def test_error_texts(tmp_path):
    for name, node, face, kind, text in errors(tmp_path):
        with pytest.raises(kind) as caught:
            KDTree(node, face)
        if text is not None:
            assert str(caught.value).startswith(text), name


def test_long_existing_path_is_refused_before_tetgen(tmp_path):
    deep = tmp_path
    while len(str(deep)) < 1000:
        deep = deep / ("d" * 200)
    deep.mkdir(parents=True)
    v, f = meshgen.tetrahedron()
    node, face = meshgen.write_node_face(deep / "tet", v, f)
    with pytest.raises(RuntimeError, match="longer than TetGen's limit of 1023 bytes"):
        KDTree(str(node), str(face))


# Point sets that end the process inside TetGen's library when handed to it directly.
CRASHING_FILES = [
    ("flat square", "OFF\n4 1 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n4 0 1 2 3\n"),
    ("single triangle", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n"),
    ("three identical points", "OFF\n4 1 0\n1 1 1\n1 1 1\n1 1 1\n0 0 0\n3 0 1 2\n"),
    ("collinear points", "OFF\n4 1 0\n0 0 0\n1 1 1\n2 2 2\n3 3 3\n3 0 1 2\n"),
    ("NaN coordinate", "OFF\n4 1 0\nnan 0 0\n1 0 0\n0 1 0\n0 0 1\n3 0 1 2\n"),
    ("infinite coordinate", "OFF\n4 1 0\ninf 0 0\n1 0 0\n0 1 0\n0 0 1\n3 0 1 2\n"),
    ("far outlier", "OFF\n5 1 0\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n1e100 1e100 1e100\n3 0 1 2\n"),
    ("tiny tetrahedron", "OFF\n4 1 0\n0 0 0\n1e-100 0 0\n0 1e-100 0\n0 0 1e-100\n3 0 1 2\n"),
    ("truncated", "OFF\n3 1 0\n0 0 0\n1 0 0\n"),
    ("empty", "OFF\n0 0 0\n"),
    ("binary stl", None),
    # TetGen's medit reader asserts on a broken header: the process that reads it aborts.
    ("broken medit header", "MeshVersionFormattedD1m ei\nnsion 3\nVertices\n4\n0 0 0 0\n1 0 0 0\n0 1 0 0\n"
                            "0 0 1 0\nTriangles\n1\n1 2 3 0\nEnd\n"),
]


@pytest.mark.parametrize("name, text", CRASHING_FILES, ids=[c[0] for c in CRASHING_FILES])
def test_files_tetgen_cannot_handle_raise_in_a_healthy_process(tmp_path, name, text):
    if text is None:
        path = tmp_path / "solid.stl"
        path.write_bytes(b"\0" * 80 + (1).to_bytes(4, "little") + b"\0" * 50)
    else:
        path = tmp_path / ("mesh.mesh" if text.startswith("Mesh") else "mesh.off")
        path.write_text(text)
    code = (
        "import quarvex, sys\n"
        "try:\n"
        f"    quarvex.KDTree({str(path)!r}, '')\n"
        "except RuntimeError as error:\n"
        "    sys.stderr.write('RAISED:' + str(error))\n"
    )
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    # TetGen's own complaints may come first (an assertion prints before it aborts).
    assert "\nRAISED:" + M1 in "\n" + child.stderr, child.stderr


def test_big_coordinates_still_load(tmp_path):
    path = tmp_path / "big.off"
    path.write_text("OFF\n4 1 0\n0 0 0\n1e300 0 0\n0 1e300 0\n0 0 1e300\n3 0 1 2\n")
    tree = KDTree(str(path), "")
    assert len(list(tree.geometry())) == 4


def test_file_construction_logs(tmp_path, capfd):
    node, face = meshgen.write_node_face(tmp_path / "tet", *meshgen.tetrahedron())
    KDTree(str(node), str(face))
    out = capfd.readouterr().out
    messages = [line.split("] ", 3)[-1] for line in out.splitlines() if "[KDTREE_LOGGER]" in line]
    assert messages == ["KDTree: Constructing from vertices and faces",
                        "KDTree: Data fetched from node and face file paths"]
