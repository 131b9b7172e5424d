#!/usr/bin/env bash
# Builds the sanitizer test build and runs the whole test suite; at its end
# it repeats what failed, names the slowest tests and cases and says how long
# the build and the tests took.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
bash scripts/format.sh --check

build_dir=build/asan
started=$SECONDS
cmake --preset asan >/dev/null
# Kept for the warning check of .ci/run.
mkdir -p "$build_dir"
cmake --build --preset asan 2>&1 | tee "$build_dir/build.log"
build_seconds=$((SECONDS - started))

results="$PWD/$build_dir/test-results"
rm -rf "$results"
mkdir -p "$results/gtest"
started=$SECONDS
status=0
# Two more than the cores: the window tests spend much of their time
# waiting on their shell and its web engine, and on two cores a slot they
# hold idle would otherwise go unused.
# A failed test keeps the start and the end of its output (where a sanitizer
# reports at exit), up to 2 MiB, for the listing of failures below.
ctest --preset asan -j "$(($(nproc) + 2))" --output-junit "$results/ctest.xml" \
  --test-output-size-failed 2097152 --test-output-truncation middle \
  "$@" || status=$?
test_seconds=$((SECONDS - started))

python3 scripts/test_times.py --junit "$results/ctest.xml" \
  --gtest-dir "$results/gtest" || true
echo "test.sh: build ${build_seconds} s, tests ${test_seconds} s"
exit "$status"
