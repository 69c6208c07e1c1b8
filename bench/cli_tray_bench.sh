#!/usr/bin/env bash
# A tray of readers checked at once: the wall time of one
# `tagprobe-cli check --min-battery 20 --min-tags 3` naming 16 simulated
# readers (each at line rate, 115200 baud) beside the same check on one of
# them. The two run alternately in the same loop, so that a busy machine
# weighs on both alike; the medians and their ratio are printed.
#
#     bench/cli_tray_bench.sh [build-dir] [runs] [readers]   (default build/release, 30, 16)
set -euo pipefail
build=${1:-build/release}
runs=${2:-30}
readers=${3:-16}
dir=$(mktemp -d /tmp/tagprobe-tray-XXXXXX)

pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$dir"' EXIT
ports=()
for ((i = 0; i < readers; i++)); do
    "$build/sim/at188-sim" --link "$dir/at188-$i" >/dev/null 2>&1 &
    pids+=($!)
    ports+=(--port "$dir/at188-$i")
done
for ((i = 0; i < readers; i++)); do
    until [ -L "$dir/at188-$i" ]; do sleep 0.01; done
done

microseconds() {
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null || { echo "failed: $*" >&2; exit 1; }
    end=$(date +%s%N)
    echo $(((end - start) / 1000))
}
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

check=(check --min-battery 20 --min-tags 3 --within 5)
one=() tray=()
for ((i = 0; i < runs; i++)); do
    one+=($(microseconds "$build/cli/tagprobe-cli" --port "$dir/at188-$((i % readers))" "${check[@]}"))
    tray+=($(microseconds "$build/cli/tagprobe-cli" "${ports[@]}" "${check[@]}"))
done

m1=$(median "${one[@]}")
mt=$(median "${tray[@]}")
echo "medians over $runs runs, alternated:"
awk -v a="$m1" -v b="$mt" -v n="$readers" 'BEGIN {
    printf "  check, one reader:        %.1f ms\n", a / 1000
    printf "  check, %d readers at once: %.1f ms\n", n, b / 1000
    printf "  ratio:                    %.2f (at most 1.5 wanted)\n", b / a
}'
