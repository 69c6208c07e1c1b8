#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz", clang 14) and runs each for SECONDS
# seconds, all four in parallel, each on a scratch copy of its committed seeds.
# Fails when any target finds a crash, a leak or a hang.
# Usage: scripts/fuzz.sh [SECONDS]   (60 by default)
# TAGPROBE_FUZZ_BUILD_DIR=<dir> builds there with the preset's settings instead of build/fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
targets=(fuzz_from_bytes fuzz_tag_data fuzz_memory_data fuzz_hex_to_bytes)

if [ -n "${TAGPROBE_FUZZ_BUILD_DIR:-}" ]; then
    build_dir="$TAGPROBE_FUZZ_BUILD_DIR"
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_COMPILER=clang++-14 -DTAGPROBE_FUZZ=ON -DTAGPROBE_TESTS=OFF \
        -DTAGPROBE_BENCH=OFF -DTAGPROBE_APP=OFF -DTAGPROBE_WERROR="${TAGPROBE_WERROR:-OFF}" >/dev/null
    cmake --build "$build_dir" --target "${targets[@]}"
else
    build_dir=build/fuzz
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz --target "${targets[@]}"
fi

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

pids=()
for target in "${targets[@]}"; do
    mkdir -p "$scratch/$target/corpus" "$scratch/$target/artifacts"
    cp fuzz/corpus/"$target"/* "$scratch/$target/corpus/"
    "$build_dir/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$scratch/$target/artifacts/" \
        "$scratch/$target/corpus" >"$scratch/$target/log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    target="${targets[$i]}"
    status=0
    wait "${pids[$i]}" || status=$?
    runs="$(grep -o 'stat::number_of_executed_units: [0-9]*' "$scratch/$target/log" | grep -o '[0-9]*$' || true)"
    rate="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$scratch/$target/log" | grep -o 'exec/s: [0-9]*' | grep -o '[0-9]*$' || true)"
    if [ "$status" -ne 0 ] || ls "$scratch/$target/artifacts/"* >/dev/null 2>&1; then
        echo "$target: FAILED (exit $status)"
        tail -n 40 "$scratch/$target/log"
        mkdir -p "$build_dir/fuzz-findings/$target"
        cp -r "$scratch/$target/artifacts/." "$build_dir/fuzz-findings/$target/" 2>/dev/null || true
        failed=1
    else
        echo "$target: ok, ${runs:-?} runs in ${seconds} s, ${rate:-?} exec/s"
    fi
done
if [ "$failed" -ne 0 ]; then
    echo "Crash inputs copied to $build_dir/fuzz-findings/."
fi
exit "$failed"
