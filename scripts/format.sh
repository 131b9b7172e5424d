#!/usr/bin/env bash
# Formats the project's C++ sources with Debian's clang-format and the
# tree's .clang-format. With --check, changes nothing and fails when a file
# is not formatted (CI runs it so). The files are shared out between the
# machine's cores, a few dozen to each clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--check" ]; then
  options=(--dry-run --Werror)
else
  options=(-i)
fi
git ls-files -z '*.cc' '*.h' |
  xargs -0 -r -P "$(nproc)" -n 64 clang-format "${options[@]}"
