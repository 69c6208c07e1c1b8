#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test with ctest.
# Usage: scripts/test.sh [preset [ctest arguments...]]
#   preset: dev by default; also release, asan, tsan, clang. Further arguments
#   go to ctest, e.g. scripts/test.sh dev --repeat until-fail:3
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-dev}"
shift $(( $# > 0 ? 1 : 0 ))

scripts/install-deps.sh
if [ "${CI:-}" = "true" ]; then
    export TAGPROBE_WERROR=ON
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" -j "$(nproc)" "$@"
