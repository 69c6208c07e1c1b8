#!/usr/bin/env bash
# Installs the packages that scripts/package.sh built (dpkg -i, as root) and tries them:
# tagprobe-tools first and alone (its dependencies name no Qt library, its programs
# link none, tagprobe-cli reads the identity of the at188-sim it ships), then tagprobe
# and libtagprobe-dev (the application starts, every program has its manual page, the
# consumer builds and runs against /usr). Removes the packages again (dpkg --purge), also
# when a check fails.
# Usage: scripts/check-packages.sh [PACKAGE_DIR]   (build/package/packages by default)
set -euo pipefail
cd "$(dirname "$0")/.."
package_dir="${1:-build/package/packages}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi
fail() {
    echo "check-packages.sh: $*" >&2
    exit 1
}

shopt -s nullglob
app=("$package_dir"/tagprobe_*.deb)
tools=("$package_dir"/tagprobe-tools_*.deb)
dev=("$package_dir"/libtagprobe-dev_*.deb)
if [ ${#app[@]} -ne 1 ] || [ ${#tools[@]} -ne 1 ] || [ ${#dev[@]} -ne 1 ]; then
    fail "no tagprobe, tagprobe-tools and libtagprobe-dev packages in $package_dir"
fi
scratch="$(mktemp -d)"
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ]; then
        kill -TERM "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    "${sudo_cmd[@]}" dpkg --purge tagprobe tagprobe-tools libtagprobe-dev >/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

echo "--- tagprobe-tools: dependencies"
depends="$(dpkg-deb --field "${tools[0]}" Depends)"
echo "$depends"
if grep -qi 'qt' <<<"$depends"; then
    fail "tagprobe-tools depends on Qt: $depends"
fi

echo "--- tagprobe-tools alone"
"${sudo_cmd[@]}" dpkg -i "${tools[0]}"
for program in $(dpkg -L tagprobe-tools | grep '^/usr/s\?bin/'); do
    if ldd "$program" | grep -i 'libqt'; then
        fail "$program links Qt"
    fi
    "$program" --version
done
exec {sim_out}< <(exec /usr/bin/at188-sim --link "$scratch/at188")
sim_pid=$!
if ! read -r -t 10 -u "$sim_out" port_line || [ "${port_line%% *}" != PORT ]; then
    fail "the installed at188-sim did not start"
fi
/usr/bin/tagprobe-cli --port "$scratch/at188" info
kill -TERM "$sim_pid"
wait "$sim_pid" || true
sim_pid=

echo "--- tagprobe and libtagprobe-dev beside it"
"${sudo_cmd[@]}" dpkg -i "${app[0]}" "${dev[0]}"
version="$(env -u DISPLAY -u WAYLAND_DISPLAY /usr/bin/tagprobe --version)"
echo "$version"
[ "$version" = "tagprobe $(dpkg-deb --field "${app[0]}" Version)" ] || fail "tagprobe says $version"

echo "--- manual pages, completion, desktop entry, icon, metainfo"
for program in $(dpkg -L tagprobe tagprobe-tools | grep '^/usr/bin/'); do
    page="/usr/share/man/man1/$(basename "$program").1.gz"
    [ -f "$page" ] || fail "$program has no English manual page $page"
done
for file in /usr/share/bash-completion/completions/tagprobe-cli \
    /usr/share/applications/tagprobe.desktop /usr/share/icons/hicolor/scalable/apps/tagprobe.svg; do
    [ -f "$file" ] || fail "$file is missing"
done
dpkg -L tagprobe | grep -q '^/usr/share/metainfo/.*\.metainfo\.xml$' || fail "no metainfo in tagprobe"
echo ok

echo "--- consumer against /usr"
scripts/consumer.sh /usr
