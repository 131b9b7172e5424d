#!/usr/bin/env bash
# Builds the development build and runs the application. Until the shell
# exists this runs the library stack's smoke program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake --preset default >/dev/null
cmake --build --preset default
exec build/default/bin/kevda_smoke "$@"
