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

# Every test removes what it made and writes nowhere outside its temporary
# folders. What is new after the run in the machine's temporary folder (top
# level), and what is in the tests' home (below), is named at the end. It
# does not fail the command: the machine's folder is shared with other
# processes, and the run's result must not depend on them.
# The tests get a temporary folder of this run's own (TMPDIR, which they
# make theirs in): what is left in it is this run's, whatever else the
# machine runs, and it is named and removed at the end. The machine's
# folder is still watched for a test that writes there regardless.
system_tmp="${TMPDIR:-/tmp}"
run_tmp=$(mktemp -d "$system_tmp/tavelin-tests-XXXXXX")
# Open to every user as the machine's is: some cases run a step as another
# user (nobody) in a folder of theirs.
chmod 1777 "$run_tmp"
# The tests' own home, empty at the start, with no XDG folder pointing
# elsewhere: all that lands in it is the tests', and what the user of the
# machine (their compiler cache, their tools) writes in theirs meanwhile is
# no test's. The build and the npm peers the tests use live in the build
# folder; nothing of the tests reads the user's home.
test_home="$run_tmp/home"
mkdir -p "$test_home"
# Left out: what the toolkit and the web engine make in any home where a
# window opens, whichever test opened it.
left_behind_ignored=(
  '^tmp:\.X[0-9]+-lock$' '^tmp:\.X11-unix$'  # X servers' locks and sockets
  '^~/\.cache/(mesa_shader_cache|fontconfig|dconf)(/|$)'  # the desktop's
  # The compile checks (tests/compile_fail) build their targets through the
  # build's compiler cache, which keeps its files in the home.
  '^~/\.cache/ccache(/|$)'
)
list_entries() {
  find "$system_tmp" -mindepth 1 -maxdepth 1 ! -name "${run_tmp##*/}" \
    -printf 'tmp:%f\n' 2>/dev/null || true
}
# The home's own entries, and two levels of the data, state, cache and
# configuration folders, where a program's files go.
list_home() {
  find "$test_home" -mindepth 1 -maxdepth 1 ! -name .local ! -name .cache \
    ! -name .config -printf '~/%P\n' 2>/dev/null || true
  find "$test_home/.local" -mindepth 1 -maxdepth 1 ! -name share ! -name state \
    -printf '~/.local/%P\n' 2>/dev/null || true
  for folder in .local/share .local/state .cache .config; do
    find "$test_home/$folder" -mindepth 1 -maxdepth 2 -printf "~/$folder/%P\n" \
      2>/dev/null || true
  done
}
entries_before="$results/entries-before.txt"
list_entries | LC_ALL=C sort -u >"$entries_before"

started=$SECONDS
status=0
# Two more heavy tests than the cores: the window tests spend much of their
# time waiting on their shell and its web engine, and on two cores a slot
# they hold idle would otherwise go unused. A heavy test takes two of
# ctest's slots and a unit program that mostly waits one (the tests'
# PROCESSORS), so the slots are twice that.
# A failed test keeps the start and the end of its output (where a sanitizer
# reports at exit), up to 2 MiB, for the listing of failures below.
TMPDIR="$run_tmp" HOME="$test_home" \
  env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME \
  ctest --preset asan -j "$((2 * ($(nproc) + 2)))" --output-junit "$results/ctest.xml" \
  --test-output-size-failed 2097152 --test-output-truncation middle \
  "$@" || status=$?
test_seconds=$((SECONDS - started))
ignored_pattern=$(IFS='|'; echo "${left_behind_ignored[*]}")
left_behind=$(
  {
    list_entries | LC_ALL=C sort -u | LC_ALL=C comm -13 "$entries_before" -
    list_home | LC_ALL=C sort -u
    find "$run_tmp" -mindepth 1 -maxdepth 1 ! -name home \
      -printf 'run-tmp:%f\n' 2>/dev/null
  } | grep -Ev "$ignored_pattern" || true)
# What is inside what stayed in the run's folder, with each file's time:
# the folder's name does not say which test made it, its files as a rule do.
left_inside=$(cd "$run_tmp" && find . -mindepth 1 -maxdepth 5 \
  ! -path ./home ! -path './home/*' -printf '%TT %P\n' 2>/dev/null | LC_ALL=C sort | head -n 40 || true)
rm -rf "$run_tmp"

python3 scripts/test_times.py --junit "$results/ctest.xml" \
  --gtest-dir "$results/gtest" || true
echo "test.sh: build ${build_seconds} s, tests ${test_seconds} s"
if [ -n "$left_behind" ]; then
  echo "test.sh: the tests left these behind (tmp: is $system_tmp, run-tmp: the run's own folder in it, ~: the tests' home):"
  printf '%s\n' "$left_behind" | sed 's/^/  /'
  if [ -n "$left_inside" ]; then
    echo "test.sh: in the run's folder's leftovers (modification time, path):"
    printf '%s\n' "$left_inside" | sed 's/^/  /'
  fi
fi
exit "$status"
