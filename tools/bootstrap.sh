#!/usr/bin/env bash
# Create a virtual environment, build and install the package into it with its
# test dependencies, and run the example.
# Usage: bash tools/bootstrap.sh
#   PYTHON=<interpreter>  the interpreter to build with, a path or a command name
#                         (default: CPython 3.13 through python3.13 or pyenv,
#                         else the default python3)
#   VENV=<folder>         the environment to create, relative to the repository
#                         root (default: .venv)
# An existing environment made with another interpreter is rebuilt.
#
# Sourced (`source tools/bootstrap.sh`), it only defines its functions
# (find_python, make_venv), so that other scripts find interpreters and set up
# further environments the same way.

# Whether an interpreter runs and can make a venv and build an extension.
usable_python() {
  "$1" -c 'import ensurepip, os, sysconfig, venv
assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))' >/dev/null 2>&1
}

# find_python <minor version, such as 3.12>: print the path of a usable
# CPython of that version (on PATH as python3.X, or under pyenv); fail if none.
find_python() {
  local version=$1 p
  if command -v "python$version" >/dev/null 2>&1 && usable_python "python$version"; then
    # A pyenv shim is a script: ask the interpreter for its own path.
    "python$version" -c 'import sys; print(sys.executable)'
    return 0
  fi
  if command -v pyenv >/dev/null 2>&1; then
    for p in "$(pyenv root)"/versions/"$version"*/bin/python"$version"; do
      if [ -x "$p" ] && usable_python "$p"; then echo "$p"; return 0; fi
    done
  fi
  return 1
}

# The interpreter behind a Python, venv or not: version and base installation.
interpreter_id() {
  "$1" -c 'import os, platform, sys
print(platform.python_implementation(), platform.python_version(), "in", os.path.realpath(sys.base_prefix))'
}

# make_venv <python> <folder>: (re)create the environment with that
# interpreter, then build and install the package with its test dependencies.
make_venv() {
  local py=$1 venv=$2 want have
  want=$(interpreter_id "$py")
  if [ -e "$venv" ]; then
    have=$( { [ -x "$venv/bin/python" ] && interpreter_id "$venv/bin/python"; } 2>/dev/null || echo "a broken interpreter")
    if [ "$have" != "$want" ]; then
      echo "$venv was made with $have, not $want: rebuilding it"
      rm -rf "$venv"
    fi
  fi
  if [ ! -x "$venv/bin/python" ]; then "$py" -m venv "$venv"; fi
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q '.[test]'
}

if [ "${BASH_SOURCE[0]}" != "$0" ]; then return 0; fi

set -euo pipefail
py=${PYTHON:-}
# A relative path names a file from where the script was called.
if [[ "$py" == */* && "$py" != /* ]]; then py="$PWD/$py"; fi
cd "$(dirname "$0")/.."
venv=${VENV:-.venv}
if [ -z "$py" ]; then
  if ! py=$(find_python 3.13); then
    echo "CPython 3.13 not found; falling back to the default python3" >&2
    py=$(command -v python3)
  fi
fi
echo "using $("$py" --version) at $py"
make_venv "$py" "$venv"
"$venv/bin/python" examples/demo.py
