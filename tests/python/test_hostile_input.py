"""Nothing a user passes may hang, abort or crash the interpreter. Cases that used to crash or
hang run in a child interpreter with a timeout, so that a regression fails instead of stopping
the test run."""

import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import meshgen
from quarvex import KDTree

ROOT = Path(__file__).resolve().parents[2]
V, F = meshgen.tetrahedron()


def child(code, *arguments, timeout=60):
    """Runs code in a fresh interpreter; returns (exit status, stdout, stderr)."""
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *arguments], capture_output=True, text=True,
                         timeout=timeout, cwd=ROOT, env={**os.environ, "SPDLOG_LEVEL": "warning"})
    return run.returncode, run.stdout, run.stderr


def write_cube_off(path):
    return meshgen.write_off(path, *meshgen.cube())


SPECIAL_FILES = [
    ("a FIFO", lambda d: os.mkfifo(d / "pipe.off") or d / "pipe.off", "is a FIFO, not a regular file"),
    ("a link to /dev/zero", lambda d: os.symlink("/dev/zero", d / "zero.off") or d / "zero.off", "character device"),
    ("a link to /dev/urandom", lambda d: os.symlink("/dev/urandom", d / "noise.stl") or d / "noise.stl",
     "character device"),
    ("a directory", lambda d: (d / "dir.ply").mkdir() or d / "dir.ply", "is a directory"),
]


@pytest.mark.parametrize("name, make, message", SPECIAL_FILES, ids=[s[0] for s in SPECIAL_FILES])
def test_special_files_are_refused_before_any_reader_opens_them(tmp_path, name, make, message):
    path = make(tmp_path)
    status, out, err = child("""
        import sys, quarvex
        try:
            quarvex.KDTree(sys.argv[1], "")
        except RuntimeError as error:
            print(error)
    """, str(path), timeout=30)
    assert status == 0, err
    assert message in out and str(path) in out and out.startswith("The mesh was not read")


def test_a_node_file_without_its_face_file_is_an_error_naming_both(tmp_path):
    node, _ = meshgen.write_node_face(tmp_path / "part", V, F)
    with pytest.raises(RuntimeError, match=r"part\.node holds points only; give its \.face file too.*part\.face"):
        KDTree(str(node), "")


TRUNCATED = [
    ("an absurd point count", "2147483647 3 0 0\n0 0 0 0\n1 1 0 0\n2 0 1 0\n3 0 0 1\n", None,
     "part.node is truncated: its first line declares 2147483647 points, and 4 follow"),
    ("a .node file cut short", "4 3 0 0\n0 0 0 0\n1 1 0 0\n", None, "declares 4 points, and 2 follow"),
    ("a .face file cut short", None, "4 0\n0 0 2 1\n1 0 1 3\n", "part.face is truncated: its first line declares 4 faces"),
]


@pytest.mark.parametrize("name, node_text, face_text, message", TRUNCATED, ids=[t[0] for t in TRUNCATED])
def test_truncated_files_say_so_and_name_the_file(tmp_path, name, node_text, face_text, message):
    node, face = meshgen.write_node_face(tmp_path / "part", V, F)
    if node_text is not None:
        node.write_text(node_text)
    if face_text is not None:
        face.write_text(face_text)
    with pytest.raises(RuntimeError, match=message):
        KDTree(str(node), str(face))


def test_paths_as_open_takes_them(tmp_path):
    off = write_cube_off(tmp_path / "cube.off")
    expected = KDTree(str(off), "").countIntersections([0.3, 0.4, -1], [0, 0, 1])
    assert expected == 2
    assert KDTree(off, "").countIntersections([0.3, 0.4, -1], [0, 0, 1]) == expected  # pathlib.Path
    assert KDTree(os.fsencode(off), b"").countIntersections([0.3, 0.4, -1], [0, 0, 1]) == expected
    # A file name that is not UTF-8, as os.listdir gives it (str with surrogate escapes) and as bytes.
    raw = os.fsencode(tmp_path) + b"/caf\xe9.off"
    with open(raw, "wb") as target:
        target.write(off.read_bytes())
    [listed] = [name for name in os.listdir(tmp_path) if name.startswith("caf")]
    assert KDTree(str(tmp_path / listed), "").countIntersections([0.3, 0.4, -1], [0, 0, 1]) == expected
    assert KDTree(raw, b"").countIntersections([0.3, 0.4, -1], [0, 0, 1]) == expected
    with pytest.raises(TypeError):
        KDTree(3.5, "")


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


LOOSE_TYPES = [
    ("index as str", V, [[0, "2", 1]], "face 0 index 1 must be an integer, not str"),
    ("index as padded str", V, [[0, " 2 ", 1]], "not str"),
    ("index as Arabic digit", V, [[0, "\u0662", 1]], "not str"),
    ("index as bytes", V, [[0, b"2", 1]], "not bytes"),
    ("index as bytearray", V, [[0, bytearray(b"2"), 1]], "not bytearray"),
    ("index as True", V, [[0, True, 2]], "face 0 index 1 must be an integer, not bool"),
    ("index as float", V, [[0, 1.0, 2]], "not float"),
    ("coordinate as bool", [[True, 0, 0]] + V[1:], F, "vertex 0 coordinate 0 must be a real number, not bool"),
    ("coordinate as str", [["1", 0, 0]] + V[1:], F, "not str"),
    ("face as str", V, ["012"], "face 0 must be a sequence, not str"),
    ("vertex of two", [[0, 0]] + V[1:], F, "vertex 0 has 2 coordinates"),
]


@pytest.mark.parametrize("name, vertices, faces, message", LOOSE_TYPES, ids=[c[0] for c in LOOSE_TYPES])
def test_loose_types_are_refused(name, vertices, faces, message):
    with pytest.raises(TypeError, match=message):
        KDTree(vertices, faces)


def test_integers_of_any_kind_are_indices():
    faces = [[np.int32(0), Index(2), np.uint64(1)], [0, 1, 3], [0, 3, 2], [1, 2, 3]]
    vertices = [[np.float32(0.0), 0, np.int64(0)]] + V[1:]
    assert KDTree(vertices, faces).countIntersections([0.1, 0.2, -1], [0, 0, 1]) == 2


def test_inputs_changed_by_their_own_conversion():
    status, out, err = child("""
        import sys
        sys.path.insert(0, "demo")
        import meshgen, quarvex
        vertices, faces = meshgen.tetrahedron()

        class Emptying:
            # Empties the outer list (and its own row) while it is being read.
            def __init__(self, value, rows):
                self.value, self.rows = value, rows
            def __float__(self):
                self.rows.clear()
                return self.value

        class Failing:
            def __index__(self):
                raise ValueError("the caller's own error")

        rows = [list(v) for v in vertices]
        rows[1][0] = Emptying(1.0, rows)
        tree = quarvex.KDTree(rows, faces)
        print(tree.countIntersections([0.1, 0.2, -1], [0, 0, 1]))
        rows = [list(v) for v in vertices]
        face_rows = [list(f) for f in faces]
        face_rows[2].append(None)
        face_rows[2][1] = type("I", (), {"__index__": lambda self: face_rows.clear() or 3})()
        face_rows[2].pop()
        print(quarvex.KDTree(rows, face_rows).countIntersections([0.1, 0.2, -1], [0, 0, 1]))
        try:
            quarvex.KDTree(vertices, [[0, Failing(), 1]])
        except ValueError as error:
            print(type(error).__name__, error)
    """)
    assert status == 0, err
    assert out.splitlines() == ["2", "2", "ValueError the caller's own error"]


ARRAYS_WRITTEN_DURING_CONSTRUCTION = [
    ("a face index", "faces", "1, 10**12", r"refers to vertex 1000000000000"),
    ("a vertex coordinate", "vertices", "0.5, float('nan')", r"has a non-finite coordinate"),
]


@pytest.mark.parametrize("name, written, values, refusal", ARRAYS_WRITTEN_DURING_CONSTRUCTION,
                         ids=[c[0] for c in ARRAYS_WRITTEN_DURING_CONSTRUCTION])
def test_arrays_written_during_construction_build_only_what_was_checked(name, written, values, refusal):
    # Another thread flips an entry near the end of an array between a good and a bad value
    # while the constructor reads the arrays without the interpreter lock: each tree is refused
    # or keeps good values only (a tree that kept the bad one read out of bounds on its queries).
    status, out, err = child(f"""
        import re, sys, threading
        import numpy as np
        sys.path.insert(0, "demo")
        import meshgen, quarvex
        vertices, faces = meshgen.triangle_soup(20000, seed=2)
        vertices, faces = np.asarray(vertices, dtype=np.float64), np.asarray(faces, dtype=np.int64)
        target = {written}
        good, bad = {values}
        row = len(target) - 2
        stop = False

        def flip():
            while not stop:
                target[row, 0] = bad
                target[row, 0] = good

        sys.setswitchinterval(1e-4)  # the writer takes the lock at once when the constructor lets it go
        writer = threading.Thread(target=flip)
        writer.start()
        outcomes = set()
        try:
            for _ in range(200):
                try:
                    tree = quarvex.KDTree(vertices, faces)
                except RuntimeError as error:
                    assert re.search(r"{refusal}", str(error)), error
                    outcomes.add("refused")
                    continue
                kept_vertices, kept_faces = tree.__getstate__()[:2]
                assert np.isfinite(kept_vertices).all() and (kept_faces < len(kept_vertices)).all()
                outcomes.add("built")
            tree.countIntersectionsBatch([0, 0, 0], np.random.default_rng(0).uniform(-1, 1, (200, 3)))
        finally:
            stop = True
            writer.join()
        print(sorted(outcomes))
    """, timeout=120)
    assert status == 0, err
    assert "built" in out


def test_running_out_of_memory_is_a_memory_error_and_leaves_the_module_usable():
    status, out, err = child("""
        import resource, sys
        sys.path.insert(0, "demo")
        import meshgen, quarvex
        vertices, faces = meshgen.triangle_soup(400000, seed=1)
        in_use = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (in_use + 64 * 2**20, resource.RLIM_INFINITY))
        try:
            quarvex.KDTree(vertices, faces).prebuildTree()
            print("built")
        except MemoryError:
            print("MemoryError")
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        small = quarvex.KDTree(*meshgen.tetrahedron())
        print(small.countIntersections([0.1, 0.2, -1], [0, 0, 1]))
    """, timeout=120)
    assert status == 0, err
    assert out.splitlines() == ["MemoryError", "2"]


# Room left in the address space: none for a worker thread's stack and heap, and a little for a few.
@pytest.mark.parametrize("room_mib", [48, 400])
def test_a_limited_address_space_runs_calls_on_fewer_threads_and_answers_the_same(room_mib):
    # A worker the system cannot give a stack used to end the interpreter ("terminate called
    # after throwing an instance of 'std::runtime_error'"): 16 to 64 MiB of room did it.
    script = """
        import resource, sys
        import numpy as np
        sys.path.insert(0, "demo")
        import meshgen, quarvex
        vertices, faces = meshgen.icosphere(4, dents=0.05, seed=3)
        rng = np.random.default_rng(5)
        origins, rays = rng.uniform(-1.5, 1.5, (20000, 3)), rng.standard_normal((20000, 3))
        if len(sys.argv) > 1:
            in_use = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
            resource.setrlimit(resource.RLIMIT_AS, (in_use + int(sys.argv[1]) * 2**20, resource.RLIM_INFINITY))
        tree = quarvex.KDTree(vertices, faces)
        tree.prebuildTree()
        print(tree.countIntersectionsBatch(origins, rays).tolist())
        print(tree.contains(origins).tolist())
    """
    status, out, err = child(script, str(room_mib), timeout=120)
    assert status == 0, err
    answers = [line for line in out.splitlines() if "KDTREE_LOGGER" not in line]
    status, unlimited, _ = child(script, timeout=120)
    assert status == 0
    assert answers == unlimited.splitlines()
    if room_mib == 48:
        assert "room for 0 worker threads" in out


def big_point_cloud(path, count=600000):
    points = np.random.default_rng(0).standard_normal((count, 3))
    with open(path, "w") as target:
        target.write(f"OFF\n{count} 1 0\n")
        np.savetxt(target, points, fmt="%.6f")
        target.write("3 0 1 2\n")
    return path


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = Path("/proc", entry, "stat").read_text()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                found.append(int(entry))
    return found


def test_ctrl_c_stops_a_long_file_read_and_its_child(tmp_path):
    cloud = big_point_cloud(tmp_path / "cloud.off")
    status, out, err = child("""
        import os, signal, sys, threading, time, _thread
        import quarvex
        # A child of a shell's background job inherits SIGINT ignored, and Ctrl-C is then ignored too.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        threading.Timer(0.5, _thread.interrupt_main).start()
        start = time.monotonic()
        try:
            quarvex.KDTree(sys.argv[1], "")
            print("read")
        except KeyboardInterrupt:
            print("interrupted", round(time.monotonic() - start, 2))
        print(len([e for e in os.listdir("/proc") if e.isdigit()
                   and open(f"/proc/{e}/stat").read().rsplit(")", 1)[1].split()[1] == str(os.getpid())]))
    """, str(cloud), timeout=120)
    assert status == 0, err
    interrupted, children = out.splitlines()[-2:]  # TetGen prints lines of its own before
    assert interrupted.startswith("interrupted") and float(interrupted.split()[1]) < 1.5
    assert children == "0"


def test_the_reading_child_dies_with_its_parent(tmp_path):
    cloud = big_point_cloud(tmp_path / "cloud.off")
    parent = subprocess.Popen([sys.executable, "-c", "import sys, quarvex; quarvex.KDTree(sys.argv[1], '')", str(cloud)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=ROOT)
    deadline = time.monotonic() + 30
    while not children_of(parent.pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    [reader] = children_of(parent.pid)
    parent.send_signal(signal.SIGTERM)
    parent.wait(timeout=30)
    deadline = time.monotonic() + 10
    while Path("/proc", str(reader)).exists() and time.monotonic() < deadline:
        state = Path("/proc", str(reader), "stat").read_text().rsplit(")", 1)[1].split()[0] \
            if Path("/proc", str(reader)).exists() else "X"
        if state == "Z":
            break
        time.sleep(0.05)
    alive = Path("/proc", str(reader)).exists() and \
        Path("/proc", str(reader), "stat").read_text().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    assert not alive


# A bounded fuzz of the list conversion: any nesting of numbers, text, None, containers and
# objects with odd protocols either builds a tree or raises an ordinary Python error.
leaves = st.one_of(st.integers(-3, 2**65), st.floats(), st.booleans(), st.none(), st.text(max_size=3),
                   st.binary(max_size=3), st.just(Index(1)), st.just(Index(-1)))
nested = st.recursive(leaves, lambda inner: st.one_of(st.lists(inner, max_size=4), st.tuples(inner, inner, inner)),
                      max_leaves=30)


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(nested, nested)
def test_any_nested_input_builds_a_tree_or_raises(vertices, faces):
    try:
        tree = KDTree(vertices, faces)
    except (TypeError, ValueError, RuntimeError, OverflowError, IndexError):
        return
    tree.countIntersections([0.1, 0.2, -1], [0, 0, 1])
