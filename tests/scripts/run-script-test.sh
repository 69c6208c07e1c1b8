#!/usr/bin/env bash
# scripts/run.sh side by side: two runs at once each get a link of their own
# to a simulator of their own, and one ending leaves the other's alone; and
# at188-sim never replaces a file that is not a symbolic link.
# Usage: tests/scripts/run-script-test.sh <at188-sim>
# Each run's "application" is a stand-in that reports itself up and ends when
# told to, so no display is needed.
set -euo pipefail
cd "$(dirname "$0")/../.."
sim_exe="$1"

work="$(mktemp -d)"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Starts run $1: its stand-in application says "up" on $work/$1.up and ends on a line
# from $work/$1.end. Both pipes are held open here, so neither end blocks on opening.
start_run() {
    local name="$1"
    mkfifo "$work/$name.up" "$work/$name.end"
    cat >"$work/$name.app" <<APP
#!/usr/bin/env bash
echo up >"$work/$name.up"
exec 3<>"$work/$name.end"
read -r -t 60 -u 3 _ || exit 3
APP
    chmod +x "$work/$name.app"
    eval "exec {${name}_up}<>\"$work/$name.up\" {${name}_end}<>\"$work/$name.end\""
    DISPLAY="${DISPLAY:-:none}" TAGPROBE_RUN_SIM="$sim_exe" TAGPROBE_RUN_APP="$work/$name.app" \
        scripts/run.sh >"$work/$name.out" 2>&1 &
    pids+=("$!")
    eval "${name}_pid=$!"
    local up_fd
    eval "up_fd=\$${name}_up"
    read -r -t 30 -u "$up_fd" _ || fail "run $name did not start: $(cat "$work/$name.out")"
}

end_run() {
    local name="$1" end_fd pid
    eval "end_fd=\$${name}_end; pid=\$${name}_pid"
    echo end >&"$end_fd"
    wait "$pid" || fail "run $name ended with $?: $(cat "$work/$name.out")"
}

# The port name is the last line a run prints; "running on <pty> (pid N)" names its simulator.
link_of() { tail -n 1 "$work/$1.out" | sed 's/^ *//'; }
pty_of() { sed -n 's/.*running on \([^ ]*\) (pid \([0-9]*\)).*/\1/p' "$work/$1.out"; }
sim_pid_of() { sed -n 's/.*running on \([^ ]*\) (pid \([0-9]*\)).*/\2/p' "$work/$1.out"; }

start_run a
start_run b
link_a="$(link_of a)" link_b="$(link_of b)"
[ -n "$link_a" ] && [ -n "$link_b" ] || fail "no port names: $(cat "$work/a.out" "$work/b.out")"
[ "$link_a" != "$link_b" ] || fail "both runs use $link_a"
[ "$(readlink "$link_a")" = "$(pty_of a)" ] || fail "$link_a is not run a's simulator"
[ "$(readlink "$link_b")" = "$(pty_of b)" ] || fail "$link_b is not run b's simulator"
[ "$(pty_of a)" != "$(pty_of b)" ] || fail "both runs share $(pty_of a)"

end_run a
[ ! -e "$link_a" ] && [ ! -e "$(dirname "$link_a")" ] || fail "run a left $link_a behind"
! kill -0 "$(sim_pid_of a)" 2>/dev/null || fail "run a's simulator still runs"
kill -0 "$(sim_pid_of b)" 2>/dev/null || fail "run b's simulator ended with run a"
[ "$(readlink "$link_b")" = "$(pty_of b)" ] || fail "run a took $link_b with it"
end_run b
[ ! -e "$link_b" ] || fail "run b left $link_b behind"

# A regular file where the link should go is refused and survives.
echo "someone's notes" >"$work/in-the-way"
status=0
"$sim_exe" --link "$work/in-the-way" --stdin-exit </dev/null >/dev/null 2>"$work/refused.err" ||
    status=$?
[ "$status" -eq 1 ] || fail "at188-sim over a regular file exited with $status"
[ ! -L "$work/in-the-way" ] && [ "$(cat "$work/in-the-way")" = "someone's notes" ] ||
    fail "at188-sim replaced a regular file"
grep -q "not a symbolic link" "$work/refused.err" || fail "no reason given: $(cat "$work/refused.err")"
echo "run.sh and at188-sim --link: all checks passed"
