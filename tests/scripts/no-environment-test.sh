#!/usr/bin/env bash
# The shipped application reads no environment variable of its own: its code
# (the application, the device library and the platform layer, all linked in)
# calls none of the functions that read one. Qt's own settings are Qt's.
# Usage: tests/scripts/no-environment-test.sh <tagprobe>
set -euo pipefail
readers="$(nm -D --undefined-only "$1" |
    grep -E ' (secure_getenv|getenv|qgetenv|qEnvironmentVariable[A-Za-z]*|_Z[0-9A-Za-z_]*(qgetenv|qEnvironmentVariable)[0-9A-Za-z_]*)(@|$)' ||
    true)"
if [ -n "$readers" ]; then
    echo "FAIL: $1 reads the environment through:" >&2
    echo "$readers" >&2
    exit 1
fi
echo "$1 reads no environment variable"
