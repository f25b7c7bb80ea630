"""The wheel installs into a fresh virtual environment, answers there from outside the checkout, and
loads nothing beyond the manylinux policy from the system: it would work where the development
packages are absent. The sdist carries every file the build reads."""

import json
import os
import re
import subprocess
import sys
import tarfile
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

CHECK = """
    import json, pickle, sys
    import numpy as np
    import quarvex, quarvex_extras

    quarvex.setLogLevel("off")
    vertices = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]]
    faces = [[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]]
    tree = quarvex.KDTree(vertices, faces)
    assert tree.countIntersections([0.1, 0.2, -1], [0, 0, 1]) == 2
    counts = tree.countIntersectionsBatch(np.array([[0.1, 0.2, -1], [5, 5, 5]]), np.array([[0, 0, 1], [1, 0, 0]]))
    assert counts.tolist() == [2, 0], counts
    assert tree.firstHits([0.1, 0.2, -1], np.array([[0, 0, 1]])).t.tolist() == [1.0]

    # TetGen reads the file in a child process: the grafted library must load there too.
    with open("tet.off", "w") as off:
        off.write("OFF\\n4 4 0\\n" + "".join(" ".join(map(str, v)) + "\\n" for v in vertices)
                  + "".join("3 " + " ".join(map(str, f)) + "\\n" for f in faces))
    hull = quarvex.KDTree("tet.off", "")
    assert len(list(hull.geometry())) == 4 and hull.countIntersections([0.1, 0.2, -1], [0, 0, 1]) == 2

    copy = pickle.loads(pickle.dumps(tree))
    assert copy.getIntersections([0.1, 0.2, -1], [0, 0, 1]) == tree.getIntersections([0.1, 0.2, -1], [0, 0, 1])
    print(json.dumps({"extension": quarvex.__file__, "extras": quarvex_extras.__file__, "prefix": sys.prefix}))
"""


def run(command, **options):
    result = subprocess.run([str(part) for part in command], capture_output=True, text=True, **options)
    assert result.returncode == 0, f"{command}\n{result.stdout}\n{result.stderr}"
    return result.stdout


@pytest.fixture(scope="module")
def dist(tmp_path_factory):
    out = tmp_path_factory.mktemp("dist")
    run(["bash", ROOT / "scripts" / "wheel.sh", out], timeout=1800)
    return out


@pytest.fixture(scope="module")
def wheel(dist):
    wheels = list(dist.glob("quarvex-*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


@pytest.fixture(scope="module")
def installed(wheel, tmp_path_factory):
    """The check run by a fresh environment's Python, from a folder outside the checkout."""
    place = tmp_path_factory.mktemp("elsewhere")
    env = place / "env"
    # Nothing of the project's environment leaks in: no PYTHONPATH, no activated environment.
    clean = {key: value for key, value in os.environ.items() if key not in ("PYTHONPATH", "VIRTUAL_ENV", "PYTHONHOME")}
    run([sys.executable, "-m", "venv", env], env=clean, timeout=300)
    python = env / "bin" / "python"
    run([python, "-m", "pip", "install", "-q", "numpy"], env=clean, cwd=place, timeout=600)
    run([python, "-m", "pip", "install", "-q", "--no-deps", "--no-index", wheel], env=clean, cwd=place, timeout=300)
    script = place / "check.py"
    script.write_text(textwrap.dedent(CHECK))
    answer = json.loads(run([python, "-I", script], env=clean, cwd=place, timeout=300).strip().splitlines()[-1])
    return env, answer


def test_wheel_has_a_manylinux_tag(wheel):
    assert re.fullmatch(r"quarvex-0\.1\.0-cp313-cp313-(manylinux_2_\d+_x86_64\.?)+\.whl", wheel.name), wheel.name


def test_installed_wheel_answers_outside_the_checkout(installed):
    env, answer = installed
    for module in ("extension", "extras"):
        assert Path(answer[module]).resolve().is_relative_to(env.resolve()), answer
        assert not Path(answer[module]).resolve().is_relative_to(ROOT)


def policy_libraries(wheel):
    """The libraries the wheel's manylinux policy lets it take from the system, as auditwheel lists them."""
    from importlib.resources import files  # auditwheel is installed by scripts/wheel.sh

    tag = re.search(r"(manylinux_2_\d+)_x86_64", wheel.name).group(1)
    policies = json.loads((files("auditwheel.policy") / "manylinux-policy.json").read_text())
    return set(next(policy["lib_whitelist"] for policy in policies if policy["name"] == tag))


def test_extension_loads_nothing_outside_the_policy_from_the_system(installed, wheel):
    env, answer = installed
    extension = Path(answer["extension"])
    grafted = extension.parent / "quarvex.libs"
    allowed = policy_libraries(wheel)
    output = run(["ldd", extension], timeout=60)
    assert "not found" not in output, output
    loaded = dict(re.findall(r"^\s*(\S+) => (\S+)", output, re.MULTILINE))
    from_the_wheel = {name for name, path in loaded.items() if Path(path).resolve().is_relative_to(grafted.resolve())}
    from_the_system = set(loaded) - from_the_wheel
    assert from_the_system <= allowed, f"taken from the system beyond the policy: {from_the_system - allowed}"
    # oneTBB at least is needed and is not in any policy: the wheel must carry it.
    assert any(name.startswith("libtbb") for name in from_the_wheel), loaded


def test_sdist_carries_every_file_the_build_reads(dist):
    sdists = list(dist.glob("quarvex-*.tar.gz"))
    assert len(sdists) == 1, sdists
    with tarfile.open(sdists[0]) as archive:
        names = {name.split("/", 1)[1] for name in archive.getnames() if "/" in name}
    tracked = run(["git", "ls-files", "CMakeLists.txt", "pyproject.toml", "README.md", "cmake", "include", "log",
                   "geometry", "split", "tree", "python"], cwd=ROOT, timeout=60).split()
    assert tracked and not set(tracked) - names, set(tracked) - names
