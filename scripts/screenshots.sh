#!/usr/bin/env bash
# Takes the documentation screenshots (PNG, docs/screenshots/) of the main page
# connected during an inventory, of its log under a dark palette and of each
# dialog (the connection dialog also with its port list open), of a read and a
# write refusing a field that is no number, of a read that a lost line ended
# and of a reader that does not answer its keep-alive poll, against the
# simulated reader, under a virtual X server (Xvfb) so that no desktop is
# needed. The pictures come from tagprobe-screenshots, a tool built from the
# application's own code; the application itself takes no part.
# Usage: scripts/screenshots.sh [VIEW...]   (main dark-log connection ports write read options
#        read-field write-field read-lost not-responding by default; the read view shows what
#        the write view wrote)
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
    views=(main dark-log connection ports write read options read-field write-field read-lost
        not-responding)
fi

if [ -n "${TAGPROBE_RUN_BUILD_DIR:-}" ]; then
    build_dir="$TAGPROBE_RUN_BUILD_DIR"
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAGPROBE_APP=ON >/dev/null
    cmake --build "$build_dir" --target tagprobe-screenshots at188-sim
else
    build_dir=build/release
    cmake --preset release >/dev/null
    cmake --build --preset release --target tagprobe-screenshots at188-sim
fi

# Named like the directory scripts/run.sh makes, so the connection view shows such a name.
work_dir="$(mktemp -d "${TMPDIR:-/tmp}/tagprobe-run.XXXXXX")"
link="$work_dir/at188"
sim_pid=
stop_sim() {
    if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
        kill -TERM "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    sim_pid=
}
cleanup() {
    stop_sim
    rm -rf "$work_dir"
}
trap cleanup EXIT

# Starts a simulated reader with the given options on $link.
start_sim() {
    exec {sim_out}< <(exec "$build_dir/sim/at188-sim" --link "$link" --tags 8 --rate 12 "$@")
    sim_pid=$!
    if ! read -r -t 10 -u "$sim_out" port_line || [ "${port_line%% *}" != PORT ]; then
        echo "screenshots.sh: the simulated reader did not start" >&2
        exit 1
    fi
}

# The simulated reader's faults that a view shows; the other views share one reader.
fault_options() {
    case "$1" in
        # A read that takes 15 s, and the line hung up after 4 s.
        read-lost) echo "--memory-time 15000 --hang-up-after 4000" ;;
        # The connection's battery request answered, the first keep-alive poll 5 s late.
        not-responding) echo "--delay re:0 --delay re:5000" ;;
        *) echo "" ;;
    esac
}

mkdir -p docs/screenshots
# The application's own style and a fixed font, so pictures do not depend on the desktop.
export QT_QPA_PLATFORM=xcb QT_STYLE_OVERRIDE=Fusion
shared=
for view in "${views[@]}"; do
    faults="$(fault_options "$view")"
    if [ -n "$faults" ]; then
        stop_sim
        shared=
        # shellcheck disable=SC2086
        start_sim $faults
    elif [ -z "$shared" ]; then
        stop_sim
        start_sim
        shared=1
    fi
    "$build_dir/app/tagprobe-screenshots" "$view" "docs/screenshots/$view.png" "$link"
    if [ -n "$faults" ]; then
        stop_sim
    fi
done
ls -l docs/screenshots
