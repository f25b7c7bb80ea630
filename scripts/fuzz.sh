#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer) and
# runs each for FUZZ_SECONDS (default 180), starting from the committed corpus; inputs that
# reach new code are merged back into tests/fuzz/corpus/<target>.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$PROJECT_ROOT"
if ! command -v clang++-14 >/dev/null || ! dpkg-query -W libclang-rt-14-dev >/dev/null 2>&1; then
    apt-get install -y -qq clang-14 libclang-rt-14-dev >/dev/null
fi
cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUARVEX_BUILD_PYTHON=OFF -DQUARVEX_BUILD_FUZZERS=ON -DQUARVEX_SANITIZE=address,undefined,fuzzer-no-link >/dev/null
cmake --build build/fuzz --target tree_fuzzer mesh_file_fuzzer
for target in tree_fuzzer mesh_file_fuzzer; do
    corpus="tests/fuzz/corpus/${target%_fuzzer}"
    work="build/fuzz/work-${target}"
    mkdir -p "$work"
    echo "== $target for ${FUZZ_SECONDS:-180} s"
    # TetGen runs in child processes: an allocation a malformed header asks for fails there
    # (bad_alloc) instead of tripping the fuzzer's own limit, which would also fire in them.
    ASAN_OPTIONS=allocator_may_return_null=1 "build/fuzz/$target" -max_total_time="${FUZZ_SECONDS:-180}" \
        -timeout=30 -malloc_limit_mb=100000 -rss_limit_mb=8192 -print_final_stats=1 \
        "$work" "$corpus" 2>&1 | grep -E "DONE|stat::|ERROR|SUMMARY" | tail -12
    "build/fuzz/$target" -merge=1 "$corpus" "$work" >/dev/null 2>&1
done
