#!/usr/bin/env bash
# Builds the Debian packages a second time (scripts/package.sh from a copy of the
# source tree in another folder, without ccache, in another time zone and locale, at
# another time) and checks that every .deb is byte for byte the one scripts/package.sh
# built first.
# Usage: scripts/reproducible.sh [PACKAGE_DIR]   (build/package/packages by default)
set -euo pipefail
cd "$(dirname "$0")/.."
first="${1:-build/package/packages}"

shopt -s nullglob
packages=("$first"/*.deb)
if [ ${#packages[@]} -eq 0 ]; then
    echo "reproducible.sh: no packages in $first; run scripts/package.sh first" >&2
    exit 1
fi

# The copy has no Git history: it gets the date the first build took from it.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH="$(git log -1 --format=%ct 2>/dev/null || stat -c %Y NEWS.md)"
fi
export SOURCE_DATE_EPOCH
copy="$(mktemp -d)/tagprobe-again"
scratch=
trap 'rm -rf "$(dirname "$copy")" ${scratch:+"$scratch"}' EXIT
mkdir "$copy"
tar -c --exclude=./build --exclude=./.git . | tar -x -C "$copy"
second_build="$copy/build/package"
(cd "$copy" && env -u CMAKE_CXX_COMPILER_LAUNCHER CCACHE_DISABLE=1 TZ=Pacific/Auckland \
    LC_ALL=C.UTF-8 TAGPROBE_PACKAGE_BUILD_DIR=build/package scripts/package.sh >/dev/null)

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
    scratch=
done
if [ "$status" -ne 0 ]; then
    echo "reproducible.sh: two builds gave different packages" >&2
    exit 1
fi
echo "reproducible.sh: two builds gave identical packages"
