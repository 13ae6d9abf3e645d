#!/usr/bin/env bash
# A test killed as ctest kills one at its time-out (SIGKILL) leaves nothing running: a stand-in
# test, run by qvx_test_namespace, starts a node's keeper and monitor (which `qvxnode start`
# detaches into a session of their own) and a helper in a session of its own, then waits; it is
# killed, and no process of its pid namespace may remain. Needs root (exit 77: skipped).
# Usage: test_namespace_test.sh QVX_TEST_NAMESPACE QVXNODE
set -uo pipefail
launcher=$1 qvxnode=$2
if [ "$(id -u)" -ne 0 ] || ! unshare --pid --fork true 2>/dev/null; then
    echo "skipped: a pid namespace needs root"
    exit 77
fi
work=$(mktemp -d)
launched=
cleanup() {
    [ -n "$launched" ] && kill -KILL "$launched" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# The processes in the pid namespace NS ("pid:[INODE]"), as "pid comm" lines.
members() {
    local inode=${1//[^0-9]/} link pid
    # find fails for the processes that end while it looks: that is no failure here.
    { find /proc/[0-9]*/ns/pid -maxdepth 0 -lname "pid:?$inode?" 2>/dev/null || true; } |
        while read -r link; do
            pid=${link#/proc/}
            pid=${pid%%/*}
            echo "$pid $(cat "/proc/$pid/comm" 2>/dev/null)"
        done
}

# Up to 10 s for a condition.
within() {
    local i
    for i in $(seq 100); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

node="$work/node"
# The launcher's own temporary directory goes inside ours: a killed launcher cannot remove it.
TMPDIR=$work "$launcher" /bin/sh -c "
    '$qvxnode' --node '$node' init >/dev/null || exit 1
    '$qvxnode' --node '$node' start >/dev/null || exit 1
    setsid sleep 600 </dev/null >/dev/null 2>&1 &
    echo started >'$work/ready'
    sleep 600" &
launched=$!
within test -s "$work/ready" || { echo "FAIL: the stand-in test did not start"; exit 1; }
first=$(pgrep -P "$launched" | head -n1)
ns=$(readlink "/proc/$first/ns/pid")
[ -n "$ns" ] || { echo "FAIL: no namespace for pid $first"; exit 1; }
has_monitor() { members "$ns" | grep ' qvxhlm01$' >/dev/null; }
within has_monitor || { echo "FAIL: no monitor started"; members "$ns"; exit 1; }
echo "before the kill, in the test's namespace:"
members "$ns" | sed 's/^/  /'

kill -KILL "$launched"
wait "$launched" 2>/dev/null
launched=
gone() { [ -z "$(members "$ns")" ]; }
if ! within gone; then
    echo "FAIL: left running after the test was killed:"
    members "$ns" | sed 's/^/  /'
    exit 1
fi
echo "after the kill: nothing left of the test's namespace"
