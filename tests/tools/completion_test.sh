#!/usr/bin/env bash
# qvxnode's bash completion, as bash-completion loads it: a table of command lines, each with
# the completions of its last word. Exits 77 (skipped) without bash-completion.
# completion_test.sh QVXNODE COMPLETION_FILE
set -uo pipefail
qvxnode=$1
completion=$2
framework=/usr/share/bash-completion/bash_completion
if [ ! -r "$framework" ]; then
    echo "no $framework: bash-completion is not installed"
    exit 77
fi
source "$framework"
source "$completion"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/sub-dir"
touch "$scratch/sub-file"

failures=0
# expect "WORDS OF THE LINE" "COMPLETIONS": the line's last word is the one completed.
expect() {
    local line=$1 want=$2
    read -r -a COMP_WORDS <<<"$line"
    [[ $line == *' ' ]] && COMP_WORDS+=("")
    COMP_WORDS[0]=$qvxnode
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _qvxnode "$qvxnode" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort -u | tr '\n' ' ')
    got=${got% }
    if [ "$got" != "$want" ]; then
        echo "FAIL: $line<TAB> gave \"$got\", not \"$want\""
        failures=$((failures + 1))
    fi
}

expect "qvxnode st" "start status stop"
expect "qvxnode -D $scratch st" "start status stop"
expect "qvxnode --node=$scratch d" "destroy"
expect "qvxnode " "cmd destroy enlist events help init journal log metrics ps repair run sdl service start status stop top version"
expect "qvxnode --" "--help --node --version"
expect "qvxnode ps --" "--all --help --json --node --output --utc --version"
expect "qvxnode journal --" "--follow --help --json --lines --node --output --pid --reverse --since --until --utc --version"
expect "qvxnode cmd --" "--force --help --json --node --output --version"
expect "qvxnode metrics --w" "--write"
expect "qvxnode metrics --write $scratch/sub-f" "$scratch/sub-file"
expect "qvxnode top --" "--batch --delay --help --iterations --node --once --utc --version"
# -n is a count (journal's lines, top's frames), never the node directory.
expect "qvxnode journal -n $scratch/sub" ""
expect "qvxnode top -n $scratch/sub" ""
expect "qvxnode -D $scratch/sub" "$scratch/sub-dir"
expect "qvxnode log -p e" "emerg err"
expect "qvxnode ps -o " "json short"
expect "qvxnode cmd " "1 2 3"
expect "qvxnode start --mon" "--monitor"
expect "qvxnode run --n" "--name --node"
expect "qvxnode help jo" "journal"
expect "qvxnode help journal " ""
expect "qvxnode sdl " "add"
expect "qvxnode sdl add " ""
expect "qvxnode service " "install remove"
expect "qvxnode --node $scratch/sub" "$scratch/sub-dir"
expect "qvxnode start --monitor $scratch/sub-f" "$scratch/sub-file"
# run: CMD is completed as a command (from PATH), and what follows it by CMD's own completion.
PATH=$(dirname "$qvxnode"):$PATH
expect "qvxnode run --name A.QVXNODE -- qvxnod" "qvxnode"
expect "qvxnode run qvxnod" "qvxnode"
expect "qvxnode run -- qvxnode st" "start status stop"

if [ $failures -ne 0 ]; then
    echo "$failures completion(s) wrong"
    exit 1
fi
echo "all completions right"
