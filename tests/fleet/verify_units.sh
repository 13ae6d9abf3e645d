#!/usr/bin/env bash
# systemd-analyze verify of the metrics timer and its service, as an instance, with qvxnode of
# this build in place of the installed one. Any word from verify fails the test: it warns of
# unknown keys and bad values without failing itself.
set -euo pipefail
analyze=$1 qvxnode=$2 units=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|/usr/bin/qvxnode|$qvxnode|" "$units/qvxnode-metrics@.service" >"$work/qvxnode-metrics@.service"
cp "$units/qvxnode-metrics@.timer" "$work/"
ln -s qvxnode-metrics@.service "$work/qvxnode-metrics@edge.service"
ln -s qvxnode-metrics@.timer "$work/qvxnode-metrics@edge.timer"
said=$(SYSTEMD_UNIT_PATH="$work:" "$analyze" verify --man=no \
    "$work/qvxnode-metrics@edge.service" "$work/qvxnode-metrics@edge.timer" 2>&1)
if [ -n "$said" ]; then
    echo "$said"
    exit 1
fi
