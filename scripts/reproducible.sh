#!/usr/bin/env bash
# Builds the Debian packages a second time (scripts/package.sh in another build folder,
# without ccache, in another time zone and locale, at another time) and checks that
# every .deb is byte for byte the one scripts/package.sh built first.
# Usage: scripts/reproducible.sh [PACKAGE_DIR]   (build/package/packages by default)
# TAGPROBE_REPRODUCIBLE_BUILD_DIR=<dir> builds the second time there
# (build/package-again by default).
set -euo pipefail
cd "$(dirname "$0")/.."
first="${1:-build/package/packages}"
second_build="${TAGPROBE_REPRODUCIBLE_BUILD_DIR:-build/package-again}"

shopt -s nullglob
packages=("$first"/*.deb)
if [ ${#packages[@]} -eq 0 ]; then
    echo "reproducible.sh: no packages in $first; run scripts/package.sh first" >&2
    exit 1
fi

rm -rf "$second_build"
env -u CMAKE_CXX_COMPILER_LAUNCHER CCACHE_DISABLE=1 TZ=Pacific/Auckland LC_ALL=C.UTF-8 \
    TAGPROBE_PACKAGE_BUILD_DIR="$second_build" scripts/package.sh >/dev/null

status=0
for package in "${packages[@]}"; do
    again="$second_build/packages/$(basename "$package")"
    if cmp -s "$package" "$again"; then
        echo "same: $(basename "$package") ($(sha256sum <"$package" | cut -c1-16))"
        continue
    fi
    status=1
    echo "DIFFERENT: $package and $again" >&2
    scratch="$(mktemp -d)"
    for side in first again; do
        deb="$package"
        [ "$side" = again ] && deb="$again"
        dpkg-deb --raw-extract "$deb" "$scratch/$side"
        dpkg-deb --contents "$deb" >"$scratch/$side.contents"
    done
    diff "$scratch/first.contents" "$scratch/again.contents" >&2 || true
    diff -r "$scratch/first" "$scratch/again" >&2 || true
    rm -rf "$scratch"
done
if [ "$status" -ne 0 ]; then
    echo "reproducible.sh: two builds gave different packages" >&2
    exit 1
fi
echo "reproducible.sh: two builds gave identical packages"
