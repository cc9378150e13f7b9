#!/usr/bin/env bash
# Incremental developer build without pip: configures and builds into
# build/<name>, then lays out an importable tree in build/<name>/stage.
# Usage: tools/dev_build.sh <name> [python] [extra cmake args...]
#   then: PYTHONPATH=build/<name>/stage <python> -m pytest ... (from a directory
#   other than the repository root, or with `pytest` directly, so that the
#   source tree does not shadow the staged package).
set -euo pipefail
name=${1:?build name}
given=${2:-python3}
py=$given
shift $(( $# >= 2 ? 2 : 1 ))
# CMake runs the interpreter from the build folder: hand it an absolute path.
# Only the folder is resolved, not the file: a venv's python is a symlink
# whose target is not the venv.
if [[ "$py" == */* ]]; then
  py="$(cd "$(dirname "$py")" && pwd)/$(basename "$py")"
else
  py=$(command -v "$py") || { echo "no interpreter named $given" >&2; exit 1; }
fi
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/$name"
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
  -DPython_EXECUTABLE="$py" "$@" >/dev/null
cmake --build "$out"
rm -rf "$out/stage"
mkdir -p "$out/stage"
(cd "$root" && find quorvane -name '*.py' -print0 | xargs -0 -I{} cp --parents {} "$out/stage/")
cmake --install "$out" --prefix "$out/stage" >/dev/null
echo "staged: $out/stage"
