#!/usr/bin/env bash
# What each install component (one Debian package each) holds, from a built tree:
#   - every installed file is in exactly one of app, tools and dev (a file of no
#     component would be in no package);
#   - app holds the application, its desktop entry, icon, metainfo and manual page;
#   - every program of app and tools has its English page in share/man/man1 of the
#     same component, and every other page of man/ goes with the tools: man/NAME.S to
#     share/man/manS, man/LANG/NAME.S to share/man/LANG/manS;
#   - dev holds no program and no page, tools nothing of the application.
# Usage: tests/scripts/install-layout-test.sh BUILD_DIR   (a build with TAGPROBE_APP=ON)
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir="$1"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
# Installed under DESTDIR with the prefix /p: files are named relative to the prefix
# (bin/tagprobe), those with an absolute destination by their full path (/etc/...).
files() {
    (cd "$scratch/$1" 2>/dev/null && find . -type f -o -type l | sed 's|^\./p/||; s|^\./|/|' | sort)
}
DESTDIR="$scratch/all" cmake --install "$build_dir" --prefix /p >/dev/null
for component in app tools dev; do
    DESTDIR="$scratch/$component" cmake --install "$build_dir" --component "$component" \
        --prefix /p >/dev/null
done

# Each file in exactly one component, and the components together are the whole install.
duplicates="$(for c in app tools dev; do files "$c"; done | sort | uniq -d)"
[ -z "$duplicates" ] || fail "in more than one component: $duplicates"
missing="$(comm -23 <(files all) <(for c in app tools dev; do files "$c"; done | sort -u))"
[ -z "$missing" ] || fail "in no component (hence in no package): $missing"

for wanted in bin/tagprobe share/applications/tagprobe.desktop \
    share/icons/hicolor/scalable/apps/tagprobe.svg share/man/man1/tagprobe.1.gz \
    share/doc/tagprobe/copyright share/doc/tagprobe/changelog.gz; do
    [ -f "$scratch/app/p/$wanted" ] || fail "app lacks $wanted"
done
[ "$(files app | grep -c '^share/metainfo/.*\.metainfo\.xml$')" -eq 1 ] || fail "app lacks its metainfo"
for wanted in bin/at188-sim bin/tagprobe-cli share/bash-completion/completions/tagprobe-cli \
    share/doc/tagprobe-tools/copyright; do
    [ -f "$scratch/tools/p/$wanted" ] || fail "tools lacks $wanted"
done
for wanted in include/tagprobe/devices/RfidReader.h share/doc/libtagprobe-dev/copyright; do
    [ -f "$scratch/dev/p/$wanted" ] || fail "dev lacks $wanted"
done
unwanted="$(files dev | grep -E '^(s?bin|share/man)/' || true)"
[ -z "$unwanted" ] || fail "dev holds $unwanted"
unwanted="$(files tools | grep -E 'tagprobe\.(desktop|svg)$|metainfo|man[0-9]/tagprobe\.' || true)"
[ -z "$unwanted" ] || fail "tools holds $unwanted"

# Every program has its English page beside it.
for component in app tools; do
    for program in $(files "$component" | sed -n 's|^s\?bin/||p'); do
        [ -n "$(files "$component" | grep -E "^share/man/man[18]/$program\.[18]\.gz$")" ] ||
            fail "$program ($component) has no English manual page"
    done
done

# Every page of man/ whose program is installed lands where its language says.
shopt -s nullglob
for page in man/*.[1-8] man/*/*.[1-8]; do
    relative="${page#man/}"
    name="$(basename "$page")"
    program="${name%.*}"
    section="${name##*.}"
    locale="$(dirname "$relative")"
    component=tools
    [ "$program" = tagprobe ] && component=app
    if [[ "$section" =~ ^[18]$ ]] && [ ! -e "$scratch/$component/p/bin/$program" ] &&
        [ ! -e "$scratch/$component/p/sbin/$program" ]; then
        continue
    fi
    if [ "$locale" = . ]; then
        destination="share/man/man$section/$name.gz"
    else
        destination="share/man/$locale/man$section/$name.gz"
    fi
    installed="$scratch/$component/p/$destination"
    [ -f "$installed" ] || fail "$page is not installed as $destination ($component)"
    if [ -f "$installed" ] && ! zcmp -s "$installed" "$page"; then
        fail "$destination is not $page"
    fi
done

if [ "$failures" -ne 0 ]; then
    echo "install-layout-test.sh: $failures failures; installed by component:" >&2
    for c in app tools dev; do files "$c" | sed "s/^/  $c: /" >&2; done
    exit 1
fi
echo "install-layout-test.sh: app, tools and dev hold what they should"
