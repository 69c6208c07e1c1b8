#!/usr/bin/env bash
# Installs the packages that scripts/package.sh built (dpkg -i, as root), runs the
# programs from /usr/bin, builds and runs the consumer against /usr, and removes the
# packages again (dpkg -r), also when a check fails.
# Usage: scripts/check-packages.sh [PACKAGE_DIR]   (build/package/packages by default)
set -euo pipefail
cd "$(dirname "$0")/.."
package_dir="${1:-build/package/packages}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi

shopt -s nullglob
packages=("$package_dir"/tagprobe_*.deb "$package_dir"/libtagprobe-dev_*.deb)
if [ ${#packages[@]} -ne 2 ]; then
    echo "check-packages.sh: no tagprobe and libtagprobe-dev packages in $package_dir" >&2
    exit 1
fi
remove() {
    "${sudo_cmd[@]}" dpkg -r tagprobe libtagprobe-dev >/dev/null || true
}
trap remove EXIT
"${sudo_cmd[@]}" dpkg -i "${packages[@]}"

echo "--- tagprobe --version"
version="$(env -u DISPLAY -u WAYLAND_DISPLAY /usr/bin/tagprobe --version)"
echo "$version"
[ "$version" = "tagprobe $(dpkg-deb --field "${packages[0]}" Version)" ]

echo "--- at188-sim --version, tagprobe-cli --version"
/usr/bin/at188-sim --version
/usr/bin/tagprobe-cli --version

echo "--- manual pages, desktop entry, icon"
for file in /usr/share/man/man1/tagprobe.1.gz /usr/share/man/man1/at188-sim.1.gz \
    /usr/share/man/man1/tagprobe-cli.1.gz /usr/share/bash-completion/completions/tagprobe-cli \
    /usr/share/applications/tagprobe.desktop /usr/share/icons/hicolor/scalable/apps/tagprobe.svg; do
    [ -f "$file" ] || { echo "check-packages.sh: $file is missing" >&2; exit 1; }
done
echo ok

echo "--- consumer against /usr"
scripts/consumer.sh /usr
