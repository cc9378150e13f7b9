#!/usr/bin/env bash
# Build the modules with AddressSanitizer and UndefinedBehaviorSanitizer and run
# the test suite under them (the sanitizer runtimes preloaded into CPython).
# Usage: tools/sanitize.sh [python] [pytest args...]
#   SANITIZE_BUILD=<name> picks the build folder (default: asan), so that
#   several builds can live side by side.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
py=${1:-$root/.venv/bin/python}
shift $(( $# >= 1 ? 1 : 0 ))
# Made absolute here: pytest is found beside it after the cd below.
if [[ "$py" == */* && "$py" != /* ]]; then py="$PWD/$py"; fi
build=${SANITIZE_BUILD:-asan}
BUILD_TYPE=RelWithDebInfo "$root/tools/dev_build.sh" "$build" "$py" -DQUORVANE_SANITIZE=ON
asan=$(g++ -print-file-name=libasan.so)
ubsan=$(g++ -print-file-name=libubsan.so)
cd "$root"
# PYTHONMALLOC=malloc lets ASan see the interpreter's allocations; leaks of the
# interpreter itself at exit are not ours to report.
PYTHONMALLOC=malloc \
ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1:halt_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
LD_PRELOAD="$asan $ubsan" \
PYTHONPATH="$root/build/$build/stage" \
  "$(dirname "$py")/pytest" -q -p no:cacheprovider "$@"
