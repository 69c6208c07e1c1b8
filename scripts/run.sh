#!/usr/bin/env bash
# Runs the test application against the simulated AT188 reader: installs what
# is missing, builds, starts at188-sim on a pseudo-terminal behind a link of
# this run's own (in a fresh temporary directory, so that runs side by side
# never take each other's reader), tells which port name to type into the
# connection dialog, and starts tagprobe. The simulator and its link go when
# the application ends.
# Usage: scripts/run.sh [release|dev]   (release by default)
#        extra simulator options after --, e.g. scripts/run.sh release -- --tags 20 --rate 50
# TAGPROBE_RUN_BUILD_DIR=<dir> builds there with the preset's build type instead of build/<preset>.
# For the script's own test: TAGPROBE_RUN_SIM=<at188-sim> uses that simulator and skips the
# install and the build; TAGPROBE_RUN_APP=<program> runs instead of the application.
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
if [ -z "${TAGPROBE_RUN_SIM:-}" ]; then
    scripts/install-deps.sh
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    cat >&2 <<'TEXT'
run.sh: no display ($DISPLAY and $WAYLAND_DISPLAY are empty), so the application
cannot show its window. Run it under a virtual X server instead:

    xvfb-run -a scripts/run.sh

(xvfb-run comes with the xvfb package, which has just been installed.)
TEXT
    exit 1
fi

if [ -n "${TAGPROBE_RUN_SIM:-}" ]; then
    sim_exe="$TAGPROBE_RUN_SIM"
    app_exe="${TAGPROBE_RUN_APP:?TAGPROBE_RUN_SIM needs TAGPROBE_RUN_APP}"
elif [ -n "${TAGPROBE_RUN_BUILD_DIR:-}" ]; then
    build_dir="$TAGPROBE_RUN_BUILD_DIR"
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DTAGPROBE_APP=ON \
        -DTAGPROBE_WERROR="${TAGPROBE_WERROR:-OFF}" >/dev/null
    cmake --build "$build_dir" --target tagprobe at188-sim
else
    build_dir="build/$preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" --target tagprobe at188-sim
fi
if [ -z "${TAGPROBE_RUN_SIM:-}" ]; then
    sim_exe="$build_dir/sim/at188-sim"
    app_exe="${TAGPROBE_RUN_APP:-$build_dir/app/tagprobe}"
fi

# This run's own directory for the link: in the user's runtime directory when there is
# one (/tmp is shared by every user), removed when the run ends.
base="${TMPDIR:-/tmp}"
if [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -d "$XDG_RUNTIME_DIR" ] && [ -w "$XDG_RUNTIME_DIR" ]; then
    base="$XDG_RUNTIME_DIR"
fi
run_dir="$(mktemp -d "$base/tagprobe-run.XXXXXX")"
link="$run_dir/at188"

sim_pid=
stop_simulator() {
    if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
        kill -TERM "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$run_dir"
}
trap stop_simulator EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The simulator prints "PORT <path>" once the port can be opened.
exec {sim_out}< <(exec "$sim_exe" --link "$link" "${sim_options[@]}")
sim_pid=$!
port_line=
if ! read -r -t 10 -u "$sim_out" port_line || [ "${port_line%% *}" != PORT ]; then
    echo "run.sh: the simulated reader did not start" >&2
    exit 1
fi

# The port name comes last, after everything the build printed.
cat <<TEXT

Simulated AT188 reader running on ${port_line#PORT } (pid $sim_pid); it stops when the
application ends. In the application press "Se connecter...", keep the model AT188 and
type the port name:

    $link
TEXT

status=0
"$app_exe" || status=$?
exit "$status"
