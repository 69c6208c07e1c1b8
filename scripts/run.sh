#!/usr/bin/env bash
# Runs the test application against the simulated AT188 reader: installs what
# is missing, builds, starts at188-sim on a pseudo-terminal behind a fixed link,
# tells which port name to type into the connection dialog, and starts
# tagprobe. The simulator stops when the application ends.
# Usage: scripts/run.sh [release|dev]   (release by default)
#        extra simulator options after --, e.g. scripts/run.sh release -- --tags 20 --rate 50
# TAGPROBE_RUN_BUILD_DIR=<dir> builds there with the preset's build type instead of build/<preset>.
# Without a display, run it under a virtual one: xvfb-run -a scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."

preset=release
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
    preset="$1"
    shift
fi
if [ $# -gt 0 ] && [ "$1" = "--" ]; then
    shift
fi
sim_options=("$@")
case "$preset" in
    release) build_type=Release ;;
    dev) build_type=Debug ;;
    *) echo "run.sh: unknown preset '$preset' (release or dev)" >&2; exit 2 ;;
esac

# First, so that xvfb-run is there for a machine without a display.
scripts/install-deps.sh

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    cat >&2 <<'TEXT'
run.sh: no display ($DISPLAY and $WAYLAND_DISPLAY are empty), so the application
cannot show its window. Run it under a virtual X server instead:

    xvfb-run -a scripts/run.sh

(xvfb-run comes with the xvfb package, which has just been installed.)
TEXT
    exit 1
fi

if [ -n "${TAGPROBE_RUN_BUILD_DIR:-}" ]; then
    build_dir="$TAGPROBE_RUN_BUILD_DIR"
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DTAGPROBE_APP=ON \
        -DTAGPROBE_WERROR="${TAGPROBE_WERROR:-OFF}" >/dev/null
    cmake --build "$build_dir" --target tagprobe at188-sim
else
    build_dir="build/$preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" --target tagprobe at188-sim
fi

# A link in the user's runtime directory when there is one: /tmp is shared by every user.
if [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -d "$XDG_RUNTIME_DIR" ] && [ -w "$XDG_RUNTIME_DIR" ]; then
    link="$XDG_RUNTIME_DIR/tagprobe-at188"
else
    link=/tmp/tagprobe-at188
fi

sim_pid=
stop_simulator() {
    if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
        kill -TERM "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
}
trap stop_simulator EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The simulator prints "PORT <path>" once the port can be opened.
exec {sim_out}< <(exec "$build_dir/sim/at188-sim" --link "$link" "${sim_options[@]}")
sim_pid=$!
port_line=
if ! read -r -t 10 -u "$sim_out" port_line || [ "${port_line%% *}" != PORT ]; then
    echo "run.sh: the simulated reader did not start" >&2
    exit 1
fi

cat <<TEXT
Simulated AT188 reader running on ${port_line#PORT } (pid $sim_pid).
In the application press "Se connecter...", keep the model AT188 and type the port name:

    $link

The simulator stops when the application ends.
TEXT

status=0
"$build_dir/app/tagprobe" || status=$?
exit "$status"
