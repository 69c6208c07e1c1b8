#!/usr/bin/env bash
# systemd-analyze verify finds nothing to say about tagprobe-bridge@.service, once its
# program and manual page are where the package puts them (here: the build's program,
# the source tree's page).
# Usage: bridge-unit-test.sh UNIT PROGRAM MANPAGE
set -euo pipefail
unit="$1" program="$2" page="$3"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/man/man1"
cp "$page" "$dir/man/man1/"
sed "s|/usr/bin/tagprobe-bridge|$program|" "$unit" >"$dir/tagprobe-bridge@.service"
output="$(MANPATH="$dir/man" systemd-analyze verify "$dir/tagprobe-bridge@reader.service" 2>&1)" || {
    echo "$output"
    exit 1
}
if [ -n "$output" ]; then
    echo "$output"
    exit 1
fi
echo "systemd-analyze verify: nothing to report"
