#!/usr/bin/env bash
# Configured with TAGPROBE_APP=OFF, the project installs nothing of the application:
# its component is empty, and no install rule names its manual page, desktop entry,
# icon, metainfo or documentation folder.
# Usage: tests/scripts/no-application-install-test.sh BUILD_DIR [cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir="$1"
shift

rm -rf "$build_dir"
cmake -S . -B "$build_dir" "$@" -DTAGPROBE_APP=OFF -DTAGPROBE_TESTS=OFF -DTAGPROBE_BENCH=OFF \
    -DTAGPROBE_FUZZ=OFF -DTAGPROBE_INSTALL=ON >/dev/null
cmake --build "$build_dir" --target tagprobe_man_pages >/dev/null
# The application's component needs nothing built: it must hold nothing.
cmake --install "$build_dir" --component app --prefix "$build_dir/prefix"
if [ -d "$build_dir/prefix" ] && [ -n "$(find "$build_dir/prefix" -type f)" ]; then
    echo "FAIL: without the application, its component holds:" >&2
    find "$build_dir/prefix" -type f >&2
    exit 1
fi
# The other components' rules (their programs are not built here).
rules="$(find "$build_dir" -name cmake_install.cmake -print0 | xargs -0 grep -hE \
    'tagprobe\.1\.gz|tagprobe\.desktop|tagprobe\.svg|metainfo|share/doc/tagprobe"|bin/tagprobe"' || true)"
if [ -n "$rules" ]; then
    echo "FAIL: without the application, these install rules remain:" >&2
    echo "$rules" >&2
    exit 1
fi
echo "no-application-install-test.sh: nothing of the application is installed"
