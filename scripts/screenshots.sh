#!/usr/bin/env bash
# Takes the documentation screenshots (PNG, docs/screenshots/) of the main page
# connected during an inventory and of each dialog, against the simulated
# reader, under a virtual X server (Xvfb) so that no desktop is needed.
# Usage: scripts/screenshots.sh [VIEW...]   (main connection ports write read options by default;
#        the read view shows what the write view wrote)
# TAGPROBE_RUN_BUILD_DIR=<dir> builds there (Release) instead of build/release.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${TAGPROBE_UNDER_XVFB:-}" ]; then
    scripts/install-deps.sh
    export TAGPROBE_UNDER_XVFB=1
    exec xvfb-run -a -s "-screen 0 1280x900x24" "$0" "$@"
fi

views=("$@")
if [ ${#views[@]} -eq 0 ]; then
    views=(main connection ports write read options)
fi

if [ -n "${TAGPROBE_RUN_BUILD_DIR:-}" ]; then
    build_dir="$TAGPROBE_RUN_BUILD_DIR"
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAGPROBE_APP=ON >/dev/null
    cmake --build "$build_dir" --target tagprobe at188-sim
else
    build_dir=build/release
    cmake --preset release >/dev/null
    cmake --build --preset release --target tagprobe at188-sim
fi

work_dir="$(mktemp -d)"
link="$work_dir/at188"
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
        kill -TERM "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$work_dir"
}
trap cleanup EXIT

exec {sim_out}< <(exec "$build_dir/sim/at188-sim" --link "$link" --tags 8 --rate 12)
sim_pid=$!
if ! read -r -t 10 -u "$sim_out" port_line || [ "${port_line%% *}" != PORT ]; then
    echo "screenshots.sh: the simulated reader did not start" >&2
    exit 1
fi

mkdir -p docs/screenshots
# The application's own style and a fixed font, so pictures do not depend on the desktop.
export QT_QPA_PLATFORM=xcb QT_STYLE_OVERRIDE=Fusion
for view in "${views[@]}"; do
    port="$link"
    if [ "$view" = connection ]; then
        port=/tmp/tagprobe-at188  # what scripts/run.sh tells the operator to type
    fi
    TAGPROBE_SCREENSHOT="$view" TAGPROBE_SCREENSHOT_PORT="$port" \
        TAGPROBE_SCREENSHOT_FILE="docs/screenshots/$view.png" "$build_dir/app/tagprobe"
done
ls -l docs/screenshots
