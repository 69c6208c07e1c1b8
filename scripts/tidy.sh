#!/usr/bin/env bash
# Runs clang-tidy (14) with the project's .clang-tidy over the production sources
# (platform, devices, sim, app, cli, bridge), in parallel, and fails on any warning.
# Usage: scripts/tidy.sh [FILE...]   (every production source by default)
# TAGPROBE_TIDY_BUILD_DIR=<dir> keeps its compilation database there instead of build/tidy;
# TAGPROBE_TIDY_JOBS=<n> runs n at once (all cores by default).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${TAGPROBE_TIDY_BUILD_DIR:-build/tidy}"
jobs="${TAGPROBE_TIDY_JOBS:-$(nproc)}"

scripts/install-deps.sh
run_clang_tidy="$(command -v run-clang-tidy-14 || command -v run-clang-tidy)"

# A clang build's compilation database, and the sources Qt generates (moc, uic) that the
# application's files include; nothing else is built.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug \
    -DTAGPROBE_APP=ON -DTAGPROBE_TESTS=OFF -DTAGPROBE_BENCH=OFF -DTAGPROBE_INSTALL=OFF >/dev/null
autogen=()
while read -r target; do
    autogen+=("$target")
done < <(ninja -C "$build_dir" -t targets all | sed -n 's/^\([A-Za-z0-9_-]*_autogen\): phony$/\1/p')
if [ ${#autogen[@]} -gt 0 ]; then
    ninja -C "$build_dir" "${autogen[@]}" >/dev/null
fi

if [ $# -gt 0 ]; then
    files=()
    for file in "$@"; do
        files+=("$(realpath "$file")")
    done
else
    # Every production source in the database.
    mapfile -t files < <(python3 - "$build_dir/compile_commands.json" "$PWD" <<'PY'
import json, os, re, sys
root = sys.argv[2]
wanted = re.compile(r"^(platform|devices|sim|app|cli|bridge)/")
skipped = set()
for entry in json.load(open(sys.argv[1])):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    relative = os.path.relpath(path, root)
    if wanted.match(relative) and relative not in skipped:
        print(path)
PY
)
fi

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
status=0
"$run_clang_tidy" -p "$build_dir" -j "$jobs" -quiet -extra-arg=-fno-color-diagnostics \
    "${files[@]/#/^}" >"$log" 2>&1 || status=$?
# Only our own diagnostics; clang-tidy's summary lines ("N warnings generated") are noise.
if grep -E '(warning|error):' "$log" >/dev/null || [ "$status" -ne 0 ]; then
    grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter' "$log"
    echo "tidy.sh: clang-tidy reported the findings above (exit $status)" >&2
    exit 1
fi
echo "tidy.sh: ${#files[@]} files, no warning"
