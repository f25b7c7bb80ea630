#!/usr/bin/env bash
# Runs the benchmarks and writes bench/results/: results.md with build_times.png and queries.png,
# first_hits.md with first_hits.png, distances.md with distances.png.
# Installs the peers it compares with (Open3D, trimesh; libigl for the distances) as the package's bench extra.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
if ! dpkg-query -W -f='${Status}' libusb-1.0-0 2>/dev/null | grep -q "install ok installed"; then
    # Open3D's wheel links libusb.
    apt-get install -y -qq libusb-1.0-0 >/dev/null
fi
python -c 'import open3d, trimesh, matplotlib, embreex' 2>/dev/null ||
    python -m pip install -q open3d trimesh rtree embreex matplotlib
python "$PROJECT_ROOT/bench/run.py" "$@"
python "$PROJECT_ROOT/bench/first_hits.py" "$@"
python "$PROJECT_ROOT/bench/distances.py" "$@"
