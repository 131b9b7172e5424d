#!/usr/bin/env bash
# Formats the project's C++ sources with Debian's clang-format and the
# tree's .clang-format. With --check, changes nothing and fails when a file
# is not formatted (CI runs it so).
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cc' '*.h')
if [ "${1:-}" = "--check" ]; then
  clang-format --dry-run --Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
