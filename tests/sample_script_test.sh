#!/bin/sh
# Runs tools/sample.sh unattended on an already-built tree, once with the
# sample user's right passcode and once with three wrong ones, and checks the
# exit status, ravik's verdict, and that the run leaves neither its temporary
# directory nor its test server behind.
#   sample_script_test.sh <source dir> <build dir>
set -u
src=$1
bin=$2
# A TMPDIR longer than 128 characters is passed over for /tmp, as in the
# other tests: the TMPDIR each run hands tools/sample.sh is 30 characters
# longer and must stay within the 205 that the script takes.
tmp=${TMPDIR:-/tmp}
[ ${#tmp} -le 128 ] || tmp=/tmp
tmp=$(mktemp -d "$tmp/jexsampletest.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failed=0

# run <name> <expected status> <stdin text> <line expected in the output> <its count>
run() {
    mkdir "$tmp/$1"
    printf '%b' "$3" | TMPDIR=$tmp/$1 JEX_SAMPLE_BUILD_DIR=$bin sh "$src/tools/sample.sh" \
        >"$tmp/$1.out" 2>&1
    rc=$?
    ok=1
    [ "$rc" -eq "$2" ] || { echo "$1: exit status $rc, expected $2"; ok=0; }
    n=$(grep -c "$4" "$tmp/$1.out")
    [ "$n" -eq "$5" ] || { echo "$1: '$4' $n times, expected $5"; ok=0; }
    grep -q "^  User name:   alice" "$tmp/$1.out" || { echo "$1: sample user not shown"; ok=0; }
    grep -q "Server Address :        127.0.0.2" "$tmp/$1.out" || { echo "$1: no jexstatus report"; ok=0; }
    [ -z "$(ls -A "$tmp/$1")" ] || { echo "$1: temporary files left behind"; ok=0; }
    pid=$(sed -n 's/.*(UDP port [0-9]*, process \([0-9][0-9]*\)).*/\1/p' "$tmp/$1.out")
    if [ -z "$pid" ]; then
        echo "$1: server process not shown"; ok=0
    elif kill -0 "$pid" 2>/dev/null; then
        echo "$1: test server $pid still running"; ok=0
        kill "$pid" 2>/dev/null
    fi
    if [ "$ok" -eq 0 ]; then
        echo "--- $1 output:"
        cat "$tmp/$1.out"
        failed=1
    fi
}

run accepted 0 'alice\n1234 111111\n' 'Authentication successful\.' 1
run denied 1 'alice\n1234 999999\nalice\n4321 111111\nalice\n1234 222221\n' 'Access denied\.' 3
exit $failed
