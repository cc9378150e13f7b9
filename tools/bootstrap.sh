#!/usr/bin/env bash
# Create .venv on CPython 3.13 (or the default python3 where 3.13 is missing),
# build and install the package with its test dependencies, and run the example.
set -euo pipefail
cd "$(dirname "$0")/.."

find_python() {
  if [ -n "${PYTHON:-}" ]; then echo "$PYTHON"; return; fi
  if command -v python3.13 >/dev/null 2>&1 && python3.13 -c '' >/dev/null 2>&1; then
    command -v python3.13; return
  fi
  if command -v pyenv >/dev/null 2>&1; then
    for p in "$(pyenv root)"/versions/3.13*/bin/python3.13; do
      if [ -x "$p" ]; then echo "$p"; return; fi
    done
  fi
  echo "CPython 3.13 not found; falling back to the default python3" >&2
  command -v python3
}

py=$(find_python)
echo "using $("$py" --version) at $py"
if [ ! -x .venv/bin/python ]; then "$py" -m venv .venv; fi
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q '.[test]'
.venv/bin/python examples/demo.py
