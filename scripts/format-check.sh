#!/usr/bin/env bash
# Lists the C++ files of the work tree (tracked, or new and not ignored) that clang-format (the project's
# .clang-format) would change, and fails when there is any.
# Usage: scripts/format-check.sh        (scripts/format-check.sh --fix formats them in place)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
clang_format="$(command -v clang-format-14 || command -v clang-format)"

mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
    printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 16 "$clang_format" -i
    exit 0
fi

# Each file against its formatted self, in parallel; a file that differs is printed.
mapfile -t unformatted < <(printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -I{} \
    sh -c '"$1" --style=file "$2" | cmp -s - "$2" || printf "%s\n" "$2"' sh "$clang_format" {} |
    sort)
if [ ${#unformatted[@]} -gt 0 ]; then
    printf '%s\n' "${unformatted[@]}"
    echo "format-check.sh: ${#unformatted[@]} file(s) not formatted; scripts/format-check.sh --fix formats them" >&2
    exit 1
fi
echo "format-check.sh: ${#files[@]} files formatted"
