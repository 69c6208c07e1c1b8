#!/usr/bin/env bash
# Wall time of `tagprobe-cli info` (connect: three queries; then the two
# options) against the simulated reader at line rate, beside the time its
# bytes take on the wire at 115200 baud 8N1 (11,520 bytes/s).
#
#     bench/cli_info_bench.sh [build-dir] [runs]     (default build/release, 50)
set -euo pipefail
build=${1:-build/release}
runs=${2:-50}
link=$(mktemp -u /tmp/tagprobe-bench-XXXXXX)

coproc SIM { exec "$build/sim/at188-sim" --link "$link" --stdin-exit --verbose 2>/dev/null; }
read -r _ <&"${SIM[0]}"  # "PORT /dev/pts/N": the link is there
trap 'kill "$SIM_PID" 2>/dev/null || true' EXIT

times=()
for ((i = 0; i < runs; i++)); do
    start=$(date +%s%N)
    "$build/cli/tagprobe-cli" --port "$link" info >/dev/null
    end=$(date +%s%N)
    times+=($(((end - start) / 1000)))
done
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
min=$(printf '%s\n' "${times[@]}" | sort -n | head -1)

# The bytes of one run: five requests of 5 bytes, and the reader's five answers.
answers=$((15 + 20 + 10 + 10 + 10))  # Rv "2.07b ", RS "188A-004411", Re, Rk, Rc
requests=$((5 * 5))
awk -v m="$median" -v lo="$min" -v a="$answers" -v r="$requests" -v n="$runs" 'BEGIN {
    printf "tagprobe-cli info: median %.2f ms, min %.2f ms over %d runs\n", m / 1000, lo / 1000, n
    printf "on the wire: %d bytes from the reader = %.2f ms, %d bytes to it = %.2f ms, both %.2f ms\n",
           a, a / 11.52, r, r / 11.52, (a + r) / 11.52
    printf "ratio wall / wire (both directions): %.1f\n", (m / 1000) / ((a + r) / 11.52)
}'
