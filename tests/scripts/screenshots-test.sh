#!/usr/bin/env bash
# tagprobe-screenshots, offscreen, against the simulated reader: every view
# gives a PNG picture, and an unknown view is refused.
# Usage: tests/scripts/screenshots-test.sh <tagprobe-screenshots> <at188-sim>
set -euo pipefail
tool="$1"
sim_exe="$2"

work="$(mktemp -d)"
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ]; then
        kill -TERM "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

start_sim() {
    exec {sim_out}< <(exec "$sim_exe" --link "$work/at188" --tags 8 --rate 12 "$@")
    sim_pid=$!
    read -r -t 10 -u "$sim_out" port_line && [ "${port_line%% *}" = PORT ] ||
        fail "the simulated reader did not start"
}
stop_sim() {
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
}

export QT_QPA_PLATFORM=offscreen
png_signature="$(printf '\211PNG\r\n\032\n' | od -An -tx1)"
take() {
    local view="$1"
    "$tool" "$view" "$work/$view.png" "$work/at188" 2>"$work/$view.err" ||
        fail "view $view: exit $?: $(cat "$work/$view.err")"
    [ "$(head -c 8 "$work/$view.png" | od -An -tx1)" = "$png_signature" ] ||
        fail "view $view: no PNG picture"
}

start_sim
for view in main dark-log connection ports write read options read-field write-field; do
    take "$view"
done
stop_sim
# The views of a fault, each with its own reader.
start_sim --memory-time 15000 --hang-up-after 4000
take read-lost
stop_sim
start_sim --delay re:0 --delay re:5000
take not-responding
stop_sim

status=0
"$tool" no-such-view "$work/x.png" 2>/dev/null || status=$?
[ "$status" -eq 2 ] || fail "an unknown view exited with $status"
[ ! -e "$work/x.png" ] || fail "an unknown view wrote a picture"
echo "tagprobe-screenshots: every view taken"
