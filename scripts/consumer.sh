#!/usr/bin/env bash
# Builds tests/consumer, a program outside the project, against an installed Tagprobe
# (find_package, then again with plain pkg-config, no --static), and runs it against
# the installed at188-sim: connect, read the identity, a short inventory.
# Usage: scripts/consumer.sh --stage BUILD_DIR   installs BUILD_DIR into a scratch prefix
#                                                (cmake --install) and uses that
#        scripts/consumer.sh PREFIX              uses what is installed under PREFIX (/usr)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir="$PWD/tests/consumer"

scratch="$(mktemp -d)"
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
        kill -TERM "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

compiler=()
if [ "${1:-}" = "--stage" ]; then
    build_dir="${2:?usage: scripts/consumer.sh --stage BUILD_DIR}"
    # Under DESTDIR, so that files with an absolute destination (/etc/...) stay in
    # the scratch folder too.
    DESTDIR="$scratch/root" cmake --install "$build_dir" --prefix /stage >/dev/null
    prefix="$scratch/root/stage"
    cxx="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build_dir/CMakeCache.txt")"
    if [ -n "$cxx" ]; then
        compiler=(-DCMAKE_CXX_COMPILER="$cxx")
    fi
else
    prefix="${1:?usage: scripts/consumer.sh PREFIX | --stage BUILD_DIR}"
fi
cxx_for_pc="${cxx:-c++}"

# With CMake: only the install prefix is known to the consumer.
generator=()
if command -v ninja >/dev/null; then
    generator=(-G Ninja)
fi
cmake -S "$source_dir" -B "$scratch/build" "${generator[@]}" "${compiler[@]}" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
cmake --build "$scratch/build"

# With pkg-config: the same program, flags from tagprobe-devices.pc alone, as a plain
# "c++ main.cpp $(pkg-config --cflags --libs tagprobe-devices)" gives them: the
# language level, {fmt} and threads come from the file, although the libraries are
# static.
pc_file="$(find "$prefix/lib" -name tagprobe-devices.pc -path '*/pkgconfig/*' | head -n 1)"
if [ -z "$pc_file" ]; then
    echo "consumer.sh: no tagprobe-devices.pc under $prefix/lib" >&2
    exit 1
fi
read -r -a pc_flags <<<"$(PKG_CONFIG_PATH="$(dirname "$pc_file")" \
    pkg-config --cflags --libs tagprobe-devices)"
"$cxx_for_pc" -Wall -Wextra -Werror -o "$scratch/consumer_pc" \
    "$source_dir/main.cpp" "${pc_flags[@]}"

# Against the simulated reader that came with the install.
exec {sim_out}< <(exec "$prefix/bin/at188-sim" --link "$scratch/at188" --rate 50)
sim_pid=$!
if ! read -r -t 10 -u "$sim_out" port_line || [ "${port_line%% *}" != PORT ]; then
    echo "consumer.sh: the simulated reader did not start" >&2
    exit 1
fi
for program in "$scratch/build/tagprobe_consumer" "$scratch/consumer_pc"; do
    echo "--- $(basename "$program") on $scratch/at188"
    "$program" "$scratch/at188"
done
echo "consumer.sh: the installed library under $prefix works"
