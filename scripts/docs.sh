#!/usr/bin/env bash
# Builds the API reference (HTML) from the installed module's docstrings and signatures:
#   bash scripts/docs.sh [DIR]      # default build/docs/html; open DIR/index.html
# Warnings are errors: a public class, method or property without prose fails the build.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$PROJECT_ROOT"
python -c 'import sphinx, furo' 2>/dev/null || python -m pip install -q "sphinx>=8" furo
out="${1:-build/docs/html}"
python -m sphinx -W --keep-going -E -q -b html -d "$out/.doctrees" docs/reference "$out"
echo "API reference: $out/index.html"
