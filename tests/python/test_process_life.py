"""The module in the life of a process: forked children, a standard output nobody reads or that
was closed, an exit with calls still in flight, and a second import. Each case runs in a child
interpreter with a timeout, so that a hang or a crash fails the test instead of the run."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from test_hostile_input import child

ROOT = Path(__file__).resolve().parents[2]

# A soup, rays through it, and the answers of a tree built in this process before anything forks.
SETUP = """
import os, signal, sys, threading, time, _thread
sys.path.insert(0, "demo")
import numpy as np, meshgen, quarvex
mesh = meshgen.triangle_soup(3000, seed=4)
rng = np.random.default_rng(5)
origins, rays = rng.uniform(-3, 3, (400, 3)), rng.uniform(-1, 1, (400, 3))
"""

FORK = SETUP + """
import multiprocessing, traceback
how = sys.argv[1]
if how == "os.fork before any call":
    # The module has set its scheduler up at import, but no call has started a worker yet.
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        signal.alarm(60)
        try:
            counts = quarvex.KDTree(*mesh).countIntersectionsBatch(origins, rays).tolist()
            os.write(write_end, " ".join(map(str, counts)).encode())
            os._exit(0)
        except BaseException:
            traceback.print_exc()
            os._exit(2)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        child_counts = [int(c) for c in pipe.read().split()]
    status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
expected = quarvex.KDTree(*mesh).countIntersectionsBatch(origins, rays).tolist()  # the workers exist now

def answers(_=None):
    # A first query builds its path on the workers, a batch builds lazily, prebuildTree builds all.
    single = [quarvex.KDTree(*mesh).countIntersections(o.tolist(), r.tolist()) for o, r in zip(origins[:5], rays[:5])]
    batch = quarvex.KDTree(*mesh).countIntersectionsBatch(origins, rays).tolist()
    built = quarvex.KDTree(*mesh).prebuildTree().countIntersectionsBatch(origins, rays).tolist()
    return single == expected[:5] and batch == expected and built == expected

def in_child():
    pid = os.fork()
    if pid == 0:
        signal.alarm(60)  # a child that waits for workers it does not have ends here
        try:
            os._exit(0 if answers() else 1)
        except BaseException:
            traceback.print_exc()
            os._exit(2)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])

if how == "os.fork before any call":
    print(status if status != 0 or child_counts == expected else 1)
elif how == "os.fork":
    print(in_child())
elif how == "a fork pool":
    with multiprocessing.get_context("fork").Pool(2) as pool:
        print(0 if all(pool.map_async(answers, range(2)).get(timeout=60)) else 1)
elif how == "os.fork while another thread's batch runs":
    many = np.tile(rays, (20000, 1))
    running = threading.Thread(target=lambda: quarvex.KDTree(*mesh).countIntersectionsBatch([0, 0, 0], many))
    running.start()
    time.sleep(0.3)
    print(in_child())
    running.join()
elif how == "os.fork while another thread that ran a batch lives":
    done, leave = threading.Event(), threading.Event()
    other = threading.Thread(target=lambda: (quarvex.KDTree(*mesh).countIntersectionsBatch(origins, rays), done.set(),
                                            leave.wait()))
    other.start()
    done.wait()
    print(in_child())
    leave.set()
    other.join()
print(answers())  # the parent goes on working
"""

FORKS = ["os.fork before any call", "os.fork", "a fork pool", "os.fork while another thread's batch runs",
         "os.fork while another thread that ran a batch lives"]


@pytest.mark.parametrize("how", FORKS)
def test_a_forked_child_answers_as_its_parent(how):
    status, out, err = child(FORK, how, timeout=180)
    assert status == 0, err
    assert out.split() == ["0", "True"], err


def run_with_stdout_nobody_reads(code, timeout=60):
    """Runs code with its standard output a pipe that is never read; returns (status, stderr)."""
    with subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], cwd=ROOT, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env={**os.environ, "SPDLOG_LEVEL": "warning"}) as process:
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            pytest.fail("the child hung on its standard output")
        return process.returncode, process.stderr.read().decode()


@pytest.mark.parametrize("level", ["info", "debug"])
def test_a_batch_with_standard_output_stalled_is_interruptible_and_leaves_the_tree_usable(level):
    # At info level the batch has its line to write; at debug level the workers log each node
    # they build for it. Nobody reads the output: the line waits as a print would, and Ctrl-C
    # (here interrupt_main, which sends no signal to wake a blocked write) ends the wait.
    status, err = run_with_stdout_nobody_reads(SETUP + f"""
signal.signal(signal.SIGINT, signal.default_int_handler)
quarvex.setLogLevel("off")
expected = quarvex.KDTree(*mesh).countIntersectionsBatch(origins, rays).sum()
tree = quarvex.KDTree(*mesh)
os.set_blocking(1, False)
try:
    while True:
        os.write(1, b"." * 65536)
except BlockingIOError:
    pass
os.set_blocking(1, True)
quarvex.setLogLevel("{level}")
threading.Timer(1.0, _thread.interrupt_main).start()
start = time.monotonic()
try:
    tree.countIntersectionsBatch(origins, rays)
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
waited = time.monotonic() - start
quarvex.setLogLevel("off")
again = tree.countIntersectionsBatch(origins, rays).sum()
os.write(2, f"{{outcome}} {{waited:.2f}} {{again == expected}}\\n".encode())
os._exit(0)  # nothing more for the stalled output
""")
    assert status == 0, err
    outcome, waited, same = err.split()[-3:]
    assert outcome == "interrupted" and float(waited) < 2.5 and same == "True", err


EXITS = {
    "a batch": "lambda: quarvex.KDTree(*mesh).countIntersectionsBatch([0, 0, 0], np.tile(rays, (5000, 1)))",
    "prebuildTree": "lambda: quarvex.KDTree(*big).prebuildTree()",
    "a building query": "lambda: quarvex.KDTree(*mesh).countIntersections([0, 0, 0], [1, 0.5, 0.25])",
    "a query along built nodes": "lambda: built.countIntersections([0, 0, 0], [1, 0.5, 0.25])",
}


@pytest.mark.parametrize("call", EXITS)
def test_the_interpreter_exits_cleanly_with_calls_in_flight_on_daemon_threads(call):
    status, out, err = child(SETUP + f"""
quarvex.setLogLevel("warning")
built = quarvex.KDTree(*mesh).prebuildTree()
big = meshgen.triangle_soup(60000, seed=1)
call = {EXITS[call]}
started = threading.Barrier(3)

def again_and_again():
    started.wait()
    while True:
        call()

for _ in range(2):
    threading.Thread(target=again_and_again, daemon=True).start()
started.wait()
time.sleep(0.3)
print("exiting")
""", timeout=120)
    assert status == 0 and out == "exiting\n", err
    assert "terminate" not in err and "Fatal" not in err, err


def test_a_second_import_in_one_process_gives_the_same_module_contents():
    status, out, err = child("""
        import importlib, sys
        import quarvex
        first = quarvex
        tree = first.KDTree([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]])
        del sys.modules["quarvex"]
        import quarvex
        assert quarvex is not first
        assert quarvex.KDTree is first.KDTree and quarvex.Direction.X is first.Direction.X
        assert quarvex.KDTree([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]]).countIntersections(
            [0.2, 0.2, 1], [0, 0, -1]) == 1
        assert tree.countIntersections([0.2, 0.2, 1], [0, 0, -1]) == 1
        quarvex.setLogLevel("error")
        assert first.getLogLevel() == "error"  # one logger, whichever module object asks
        importlib.reload(quarvex)
        print(sorted(name for name in dir(quarvex) if not name.startswith("__")) ==
              sorted(name for name in dir(first) if not name.startswith("__")))
    """)
    assert status == 0, err
    assert out == "True\n"


@pytest.mark.parametrize("opener", ["open(path, 'w')", "os.fdopen(os.open(path, os.O_WRONLY | os.O_CREAT), 'w')"])
def test_log_lines_never_go_to_a_file_that_took_over_a_closed_descriptor_1(tmp_path, opener):
    path = tmp_path / "data.txt"
    status, out, err = child(f"""
        import os, sys
        import quarvex
        quarvex.setLogLevel("info")
        sys.stdout.flush()
        os.close(1)
        path = sys.argv[1]
        with {opener} as data:
            assert data.fileno() == 1
            tree = quarvex.KDTree([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]])
            tree.countIntersections([0.2, 0.2, 1], [0, 0, -1])
            tree.countIntersectionsBatch([0.2, 0.2, 1], [[0, 0, -1]])
            data.write("the program's own text\\n")
    """, str(path))
    assert status == 0, err
    assert path.read_text() == "the program's own text\n"
