#!/usr/bin/env bash
# Wall time of `tagprobe-cli info` (connect: three queries; then the two
# options) against the simulated reader at line rate, beside the time its
# bytes take on the wire at 115200 baud 8N1 (11,520 bytes/s). Two floors run
# alternately in the same loop: the same command against an unthrottled
# simulator (--flood), and `tagprobe-cli --version` (process start and exit).
#
#     bench/cli_info_bench.sh [build-dir] [runs]     (default build/release, 50)
set -euo pipefail
build=${1:-build/release}
runs=${2:-50}
paced=$(mktemp -u /tmp/tagprobe-bench-XXXXXX)
flood=$(mktemp -u /tmp/tagprobe-bench-XXXXXX)

pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
serve() {  # serve LINK [OPTION...]: a simulator whose port LINK names, until the script ends
    local link=$1
    shift
    "$build/sim/at188-sim" --link "$link" "$@" >/dev/null 2>&1 &
    pids+=($!)
    until [ -L "$link" ]; do sleep 0.01; done
}
serve "$paced"
serve "$flood" --flood

microseconds() {
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    echo $(((end - start) / 1000))
}
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {printf "%.2f", a[int((NR+1)/2)] / 1000}'; }

line=() unthrottled=() start=()
for ((i = 0; i < runs; i++)); do
    line+=($(microseconds "$build/cli/tagprobe-cli" --port "$paced" info))
    unthrottled+=($(microseconds "$build/cli/tagprobe-cli" --port "$flood" info))
    start+=($(microseconds "$build/cli/tagprobe-cli" --version))
done

# The bytes of one run: five requests of 5 bytes, and the reader's five answers.
answers=$((15 + 20 + 10 + 10 + 10))  # Rv "2.07b ", RS "188A-004411", Re, Rk, Rc
requests=$((5 * 5))
echo "medians over $runs runs, alternated:"
echo "  tagprobe-cli info, line rate:     $(median "${line[@]}") ms"
echo "  tagprobe-cli info, unthrottled:   $(median "${unthrottled[@]}") ms"
echo "  tagprobe-cli --version:           $(median "${start[@]}") ms"
awk -v a="$answers" -v r="$requests" 'BEGIN {
    printf "  on the wire: %d bytes from the reader %.2f ms, %d to it %.2f ms, together %.2f ms\n",
           a, a / 11.52, r, r / 11.52, (a + r) / 11.52
}'
