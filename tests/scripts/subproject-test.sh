#!/usr/bin/env bash
# Tagprobe as a subproject of tests/subproject: configures it (its CMakeLists.txt checks
# the defaults) and installs the parent into a scratch prefix, which must then hold the
# parent's own file and nothing of ours (no program, page, completion, header, library
# or package file: every install() of ours is behind TAGPROBE_INSTALL).
# Usage: tests/scripts/subproject-test.sh BUILD_DIR [cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir="$1"
shift

rm -rf "$build_dir"
cmake -S tests/subproject -B "$build_dir" "$@" >/dev/null
prefix="$build_dir/prefix"
# Nothing is built: an install rule of ours would fail here on its missing file, or
# put a file in the prefix.
if ! output="$(cmake --install "$build_dir" --prefix "$prefix" 2>&1)"; then
    echo "FAIL: the parent's install runs install rules of ours:" >&2
    echo "$output" >&2
    exit 1
fi
installed="$(cd "$prefix" && find . -type f | sort)"
if [ "$installed" != "./share/parent/parent.txt" ]; then
    echo "FAIL: the parent's install holds more than its own file:" >&2
    echo "$installed" >&2
    exit 1
fi
echo "subproject-test.sh: the parent's install holds only its own file"
