#!/usr/bin/env bash
# Runs every test: the native GoogleTest suite (plain and under AddressSanitizer +
# UndefinedBehaviorSanitizer) through CTest, then the Python suite through pytest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$PROJECT_ROOT"
# The optional extras that the tests cover: mesh files through trimesh (COLLADA through
# pycollada, text files of unknown encoding through charset-normalizer, without which trimesh
# cannot read one of the real models), batches on Dask, and real models to hold the trees to
# (Debian's test models).
python -c 'import trimesh, collada, charset_normalizer, dask.array, distributed' 2>/dev/null ||
    python -m pip install -q trimesh pycollada charset-normalizer "dask[array]" distributed
if ! dpkg-query -W -f='${Status}' assimp-testmodels 2>/dev/null | grep -q "install ok installed"; then
    [ "$(id -u)" -ne 0 ] && sudo="sudo" || sudo=""
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq assimp-testmodels >/dev/null
fi

run_native_suite() {
    local build_dir="$1"; shift
    cmake -S . -B "$build_dir" -G Ninja -DQUARVEX_BUILD_PYTHON=OFF -DQUARVEX_BUILD_TESTS=ON "$@" >/dev/null
    cmake --build "$build_dir"
    ctest --test-dir "$build_dir" --output-on-failure -j2
}

echo "== native tests"
run_native_suite build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== native tests under AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_native_suite build/asan -DCMAKE_BUILD_TYPE=Debug -DQUARVEX_SANITIZE=address,undefined
echo "== Python tests"
python -m pytest -q "$@"
