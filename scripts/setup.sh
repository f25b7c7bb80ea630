# Sourced by demo.sh and test.sh: installs what the project needs on first use and is
# quick afterwards. Leaves VENV_PYTHON pointing at the project's Python 3.13.
set -euo pipefail

PROJECT_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$PROJECT_ROOT/.venv"
SYSTEM_PACKAGES=(build-essential libtbb-dev libthrust-dev libspdlog-dev libfmt-dev libtet1.5-dev libgtest-dev libhwy-dev)

say() { printf '[quarvex setup] %s\n' "$*" >&2; }

install_system_packages() {
    local missing=()
    for package in "${SYSTEM_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    say "installing system packages: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

find_python313() {
    if command -v python3.13 >/dev/null 2>&1 && python3.13 -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
        command -v python3.13
        return 0
    fi
    local pyenv_root
    pyenv_root="$( (command -v pyenv >/dev/null 2>&1 && pyenv root) || echo "$HOME/.pyenv")"
    for candidate in "$pyenv_root"/versions/3.13*/bin/python3.13; do
        [ -x "$candidate" ] && { echo "$candidate"; return 0; }
    done
    return 1
}

make_venv() {
    if [ ! -x "$VENV/bin/python" ]; then
        local python
        python="$(find_python313)" || {
            say "error: CPython 3.13 not found: neither python3.13 on the PATH nor \$(pyenv root)/versions/3.13*"
            exit 1
        }
        say "creating virtual environment with $python"
        "$python" -m venv "$VENV"
    fi
    VENV_PYTHON="$VENV/bin/python"
    if [ ! -f "$VENV/.tools-installed" ] || [ "$PROJECT_ROOT/pyproject.toml" -nt "$VENV/.tools-installed" ]; then
        say "installing build and test tools"
        "$VENV_PYTHON" -m pip install -q --upgrade pip
        "$VENV_PYTHON" -m pip install -q "scikit-build-core>=0.10" "nanobind==2.9.2" cmake ninja "pytest>=8" numpy hypothesis mypy matplotlib
        touch "$VENV/.tools-installed"
    fi
}

# Rebuilds the extension only when a source or build file changed since the last install.
install_package() {
    local stamp="$VENV/.package-hash" hash
    hash="$(cd "$PROJECT_ROOT" && find CMakeLists.txt pyproject.toml cmake include geometry split tree log python \
        -type f -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)"
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$hash" ] && "$VENV_PYTHON" -c 'import quarvex' 2>/dev/null; then
        return 0
    fi
    say "building and installing quarvex"
    (cd "$PROJECT_ROOT" && "$VENV_PYTHON" -m pip install -q --no-build-isolation \
        -Cbuild-dir=build/python -Ccmake.build-type=Release .)
    echo "$hash" >"$stamp"
}

install_system_packages
make_venv
install_package
export PATH="$VENV/bin:$PATH"
