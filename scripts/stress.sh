#!/usr/bin/env bash
# Runs the test suite, or the tests a regular expression names, several
# times over at twice the machine's cores (heavy tests; ctest counts each
# as two slots, see scripts/test.sh) and in a random order each time,
# to bring out the tests that fail only under load. Each GoogleTest program
# runs whole and shuffled as in the test command, with a seed of its own
# every run. At the end it names every test that failed in any run, with
# that run's output of it.
#
#   scripts/stress.sh [-n RUNS] [-R REGEX] [-j JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."

runs=3
regex=""
jobs=$(($(nproc) * 4))
while getopts "n:R:j:" option; do
  case "$option" in
    n) runs="$OPTARG" ;;
    R) regex="$OPTARG" ;;
    j) jobs="$OPTARG" ;;
    *)
      echo "usage: scripts/stress.sh [-n RUNS] [-R REGEX] [-j JOBS]" >&2
      exit 2
      ;;
  esac
done
if ! [[ "$runs" =~ ^[1-9][0-9]*$ && "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "stress: RUNS and JOBS are positive whole numbers" >&2
  exit 2
fi

bash scripts/bootstrap.sh
cmake --preset asan >/dev/null
cmake --build --preset asan

build_dir="$PWD/build/asan"
stress_dir="$build_dir/stress"
rm -rf "$stress_dir"
filter=()
if [ -n "$regex" ]; then filter=(-R "$regex"); fi

failed_runs=0
for run in $(seq 1 "$runs"); do
  out="$stress_dir/run-$run"
  mkdir -p "$out"
  echo "stress: run $run of $runs, $jobs slots"
  status=0
  ctest --preset asan -j "$jobs" --schedule-random \
    --output-junit "$out/ctest.xml" "${filter[@]}" >"$out/ctest.log" 2>&1 ||
    status=$?
  tail -n 3 "$out/ctest.log"
  if [ "$status" -ne 0 ]; then failed_runs=$((failed_runs + 1)); fi
done

python3 scripts/stress_failures.py "$stress_dir"/run-*/ctest.xml
if [ "$failed_runs" -ne 0 ]; then
  echo "stress: $failed_runs of $runs runs failed"
  exit 1
fi
echo "stress: $runs runs passed"
