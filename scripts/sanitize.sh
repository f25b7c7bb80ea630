#!/usr/bin/env bash
# Runs the native suite under AddressSanitizer + UndefinedBehaviorSanitizer and the
# concurrency tests under ThreadSanitizer. The first also runs in scripts/test.sh.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$PROJECT_ROOT"
for mode in address,undefined thread; do
    dir="build/sanitize-${mode/,/-}"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARVEX_BUILD_PYTHON=OFF -DQUARVEX_BUILD_TESTS=ON \
        -DQUARVEX_SANITIZE="$mode" >/dev/null
    cmake --build "$dir"
    filter=""
    [ "$mode" = thread ] && filter="Concurrent|BuildsEachOnce|ConcurrentOffers|Agree|OnceFlag"
    echo "== $mode"
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PROJECT_ROOT/tests/native/tsan.supp" ctest --test-dir "$dir" --output-on-failure ${filter:+-R "$filter"}
done
