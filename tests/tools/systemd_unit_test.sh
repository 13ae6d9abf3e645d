#!/bin/bash
# The package's template unit passes systemd-analyze verify, as an instance of it
# (qvxnode@demo.service), with ExecStart's /usr/bin/qvxnode replaced by this build's qvxnode,
# since verify checks that the command exists. Man pages are not looked up: the build has none
# installed. Skipped (77) where systemd-analyze is missing.
# Usage: systemd_unit_test.sh QVXNODE UNIT
set -u
qvxnode=$1
unit=$2
if ! command -v systemd-analyze >/dev/null; then
    echo "skipped: no systemd-analyze on this machine (Debian's systemd package has it)"
    exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|/usr/bin/qvxnode|$qvxnode|g" "$unit" >"$dir/qvxnode@demo.service"
output=$(systemd-analyze verify --man=no "$dir/qvxnode@demo.service" 2>&1)
status=$?
echo "systemd-analyze verify: status $status"
[ -n "$output" ] && echo "$output"
# Any word from verify is a warning about the unit.
[ "$status" -eq 0 ] && [ -z "$output" ]
