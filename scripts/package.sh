#!/usr/bin/env bash
# Builds the Debian packages tagprobe, tagprobe-tools and libtagprobe-dev (CPack, release
# build for /usr with Debian's hardening flags, binaries stripped, dependencies from
# dpkg-shlibdeps), finishes them (below) and checks them with lintian --pedantic, which
# must report no error and no warning, and the application's AppStream metadata with
# appstreamcli.
# Finishing a package, for what CPack does not do: .comment and .note sections are
# removed from every ELF file and static library; every file under etc/ is a conffile;
# packaging/debian/<package>/{preinst,postinst,prerm,postrm} become its maintainer
# scripts and packaging/debian/<package>/fields is added to its control file.
# SOURCE_DATE_EPOCH (by default the last commit's time) dates every file, so that two
# builds of one commit give identical packages (scripts/reproducible.sh checks it).
# Usage: scripts/package.sh   -> build/package/packages/*.deb
# TAGPROBE_PACKAGE_BUILD_DIR=<dir> builds there instead of build/package.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${TAGPROBE_PACKAGE_BUILD_DIR:-build/package}"

scripts/install-deps.sh

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH="$(git log -1 --format=%ct 2>/dev/null || stat -c %Y NEWS.md)"
fi
export SOURCE_DATE_EPOCH
umask 022

# Debian's flags, less its -g -O2: the release build type optimises, and packaged
# binaries carry no debug information. Build paths are mapped to "." (fixfilepath).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
export DEB_CXXFLAGS_MAINT_STRIP="-g -O2"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export CXXFLAGS LDFLAGS

# Generated sources carry the date (Qt's resource compiler stamps its files with it) and
# are not made again when only the date changes: a build folder of another date starts
# afresh.
if [ -d "$build_dir" ] && [ "$(cat "$build_dir/source-date-epoch" 2>/dev/null)" != "$SOURCE_DATE_EPOCH" ]; then
    rm -rf "$build_dir"
fi
mkdir -p "$build_dir"
echo "$SOURCE_DATE_EPOCH" >"$build_dir/source-date-epoch"
rm -rf "$build_dir/packages"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DTAGPROBE_APP=ON -DTAGPROBE_TESTS=OFF -DTAGPROBE_BENCH=OFF -DTAGPROBE_INSTALL=ON \
    -DTAGPROBE_WERROR="${TAGPROBE_WERROR:-OFF}" >/dev/null
cmake --build "$build_dir"
(cd "$build_dir" && cpack -G DEB >/dev/null)

finish() {
    local deb="$1" tree package file script
    tree="$(mktemp -d)"
    dpkg-deb --raw-extract "$deb" "$tree"
    chmod 0755 "$tree"
    package="$(dpkg-deb --field "$deb" Package)"

    while IFS= read -r -d '' file; do
        case "$(file --brief "$file")" in
            ELF* | "current ar archive"*)
                objcopy --remove-section=.comment --remove-section=.note \
                    --enable-deterministic-archives "$file"
                ;;
        esac
    done < <(find "$tree" -path "$tree/DEBIAN" -prune -o -type f -print0)

    if [ -d "$tree/etc" ]; then
        (cd "$tree" && find etc -type f | LC_ALL=C sort | sed 's|^|/|') >"$tree/DEBIAN/conffiles"
    fi
    for script in preinst postinst prerm postrm; do
        file="packaging/debian/$package/$script"
        if [ -f "$file" ]; then
            install -m 0755 "$file" "$tree/DEBIAN/$script"
        fi
    done
    sed -i '/^$/d' "$tree/DEBIAN/control"
    if [ -f "packaging/debian/$package/fields" ]; then
        grep -v '^#' "packaging/debian/$package/fields" >>"$tree/DEBIAN/control"
    fi

    (cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
        xargs -0 --no-run-if-empty md5sum) >"$tree/DEBIAN/md5sums"
    dpkg-deb --root-owner-group --build "$tree" "$deb" >/dev/null
    rm -rf "$tree"
}

shopt -s nullglob
packages=("$build_dir"/packages/*.deb)
if [ ${#packages[@]} -ne 3 ]; then
    echo "package.sh: expected three packages, got: ${packages[*]:-none}" >&2
    exit 1
fi
for package in "${packages[@]}"; do
    finish "$package"
    echo "--- $package"
    dpkg-deb --field "$package" Package Version Architecture Multi-Arch Depends Recommends
done

echo "--- appstreamcli validate"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
dpkg-deb --extract "$build_dir"/packages/tagprobe_*.deb "$tree"
appstreamcli validate --no-net "$tree"/usr/share/metainfo/*.metainfo.xml

echo "--- lintian"
lintian --pedantic --fail-on error,warning --info --display-info "${packages[@]}"
echo "package.sh: lintian found no error and no warning in ${packages[*]}"
