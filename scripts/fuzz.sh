#!/usr/bin/env bash
# Runs one fuzz target for a while on its corpus:
#   bash scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
# TARGET is a name under tests/fuzz/corpus (json, sse, ...). Builds the fuzz
# preset (clang 16) first when needed. New inputs go to
# build/fuzz/scratch/TARGET, never into the committed corpus; crashing inputs
# to build/fuzz/crashes/TARGET.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: $0 TARGET SECONDS [libFuzzer options...]" >&2
  echo "targets: $(ls tests/fuzz/corpus | tr '\n' ' ')" >&2
  exit 2
}
[ $# -ge 2 ] || usage
target=$1
seconds=$2
shift 2
# The name becomes a path and a build target: only names of the corpus.
[[ "$target" =~ ^[a-z0-9_]+$ ]] && [ -d "tests/fuzz/corpus/$target" ] || usage
[[ "$seconds" =~ ^[0-9]+$ ]] && [ "$seconds" -gt 0 ] || usage

bash scripts/bootstrap.sh
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
# Configured once; the build itself re-runs CMake when the lists change. A
# tree configured with the clang 14 the preset once named cannot build the
# shell and is configured afresh.
if [ ! -f build/fuzz/build.ninja ] ||
   ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-16$' build/fuzz/CMakeCache.txt; then
  cmake --preset fuzz --fresh >/dev/null
fi
cmake --build --preset fuzz --target "${target}_fuzz" >/dev/null

scratch="build/fuzz/scratch/$target"
crashes="build/fuzz/crashes/$target"
mkdir -p "$scratch" "$crashes"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# The first folder takes what the fuzzer finds; the corpus is only read.
exec "build/fuzz/bin/${target}_fuzz" \
  -max_total_time="$seconds" \
  -timeout=25 \
  -rss_limit_mb=2048 \
  -print_final_stats=1 \
  -artifact_prefix="$crashes/" \
  "$@" \
  "$scratch" "tests/fuzz/corpus/$target"
