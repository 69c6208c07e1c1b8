#!/usr/bin/env bash
# Builds the Debian packages tagprobe and libtagprobe-dev (CPack, release build for
# /usr with Debian's hardening flags, binaries stripped, dependencies from
# dpkg-shlibdeps) and checks them with lintian, which must report no error.
# Usage: scripts/package.sh   -> build/package/packages/*.deb
# TAGPROBE_PACKAGE_BUILD_DIR=<dir> builds there instead of build/package.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${TAGPROBE_PACKAGE_BUILD_DIR:-build/package}"

scripts/install-deps.sh

# Debian's flags, less its -g -O2: the release build type optimises, and packaged
# binaries carry no debug information.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
export DEB_CXXFLAGS_MAINT_STRIP="-g -O2"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export CXXFLAGS LDFLAGS

rm -rf "$build_dir/packages"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DTAGPROBE_APP=ON -DTAGPROBE_TESTS=OFF -DTAGPROBE_BENCH=OFF -DTAGPROBE_INSTALL=ON \
    -DTAGPROBE_WERROR="${TAGPROBE_WERROR:-OFF}" >/dev/null
cmake --build "$build_dir"
(cd "$build_dir" && cpack -G DEB >/dev/null)

shopt -s nullglob
packages=("$build_dir"/packages/*.deb)
if [ ${#packages[@]} -ne 2 ]; then
    echo "package.sh: expected two packages, got: ${packages[*]:-none}" >&2
    exit 1
fi
for package in "${packages[@]}"; do
    echo "--- $package"
    dpkg-deb --field "$package" Package Version Architecture Depends Recommends
done

# lintian exits non-zero on errors; warnings and notes are shown.
echo "--- lintian"
lintian --info --display-info "${packages[@]}"
echo "package.sh: lintian found no error in ${packages[*]}"
