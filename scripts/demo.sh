#!/usr/bin/env bash
# Runs the demo: trees over generated meshes, a handful of rays, a printed tree, a depth image.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
python "$PROJECT_ROOT/demo/demo.py" --picture "$PROJECT_ROOT/quarvex-tree.png" --depth "$PROJECT_ROOT/quarvex-depth.png"
