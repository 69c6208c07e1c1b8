#!/usr/bin/env bash
# Checks every manual page of man/ (English man/NAME.S, translations man/LANG/NAME.S)
# with mandoc -Tlint: any message, style included, fails. Also checks that the date of
# each page's .TH line is a full date (YYYY-MM-DD).
# Usage: scripts/man-lint.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

shopt -s nullglob
pages=(man/*.[1-8] man/*/*.[1-8])
status=0
for page in "${pages[@]}"; do
    messages="$(mandoc -Tlint "$page" 2>&1)" || true
    if ! sed -n '/^\.TH /{p;q}' "$page" | grep -Eq '^\.TH +[^ ]+ +[1-8] +"?[0-9]{4}-[0-9]{2}-[0-9]{2}"? '; then
        messages+="${messages:+$'\n'}$page: the .TH line has no full date (YYYY-MM-DD)"
    fi
    if [ -n "$messages" ]; then
        echo "$messages"
        status=1
    fi
done
if [ "$status" -ne 0 ]; then
    echo "man-lint.sh: the manual pages above are not clean" >&2
    exit 1
fi
echo "man-lint.sh: ${#pages[@]} manual pages clean: ${pages[*]}"
