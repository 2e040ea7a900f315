#!/bin/sh
# Runs tools/sample.sh unattended on an already-built tree, once with the
# sample user's right passcode and once with three wrong ones, and checks the
# exit status, ravik's verdict, and that the run leaves neither its temporary
# directory nor its test server behind; then on a terminal of its own,
# ended at ravik's first prompt by Ctrl-\ (SIGQUIT), by Ctrl-C and by the
# terminal closing (a hang-up), where it must leave nothing behind either.
#   sample_script_test.sh <source dir> <build dir>
set -u
src=$1
bin=$2
# A TMPDIR longer than 128 characters is passed over for /tmp, as in the
# other tests: the TMPDIR each run hands tools/sample.sh is 30 characters
# longer and must stay within the 205 that the script takes.
tmp=${TMPDIR:-/tmp}
[ ${#tmp} -le 128 ] || tmp=/tmp
tmp=$(mktemp -d "$tmp/jexsampletest.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
failed=0

# left_behind <name>: whether the run <name> left its temporary files or its
# test server; says which.
left_behind() {
    left=0
    [ -z "$(ls -A "$tmp/$1")" ] || { echo "$1: temporary files left behind"; left=1; }
    pid=$(sed -n 's/.*(UDP port [0-9]*, process \([0-9][0-9]*\)).*/\1/p' "$tmp/$1.out")
    if [ -z "$pid" ]; then
        echo "$1: server process not shown"; left=1
    elif kill -0 "$pid" 2>/dev/null; then
        echo "$1: test server $pid still running"; left=1
    fi
    return $left
}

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
    left_behind "$1" || { ok=0; [ -z "$pid" ] || kill "$pid" 2>/dev/null; }
    if [ "$ok" -eq 0 ]; then
        echo "--- $1 output:"
        cat "$tmp/$1.out"
        failed=1
    fi
}

run accepted 0 'alice\n1234 111111\n' 'Authentication successful\.' 1
run denied 1 'alice\n1234 999999\nalice\n4321 111111\nalice\n1234 222221\n' 'Access denied\.' 3

# ended <how>: the sample on a pseudo-terminal of its own (script(1)
# runs it as the leader of the terminal's session, so the terminal's signals
# reach the script, ravik and the server alike), ended at ravik's first
# prompt by a key typed there (quit: Ctrl-\, interrupt: Ctrl-C) or by the
# terminal closing (hangup: script(1) killed).  Within 30 s no server and no
# temporary file may remain.
ended() {
    mkdir "$tmp/$1"
    mkfifo "$tmp/$1.in"
    # started in the background, so SIGINT and SIGQUIT are set back to their
    # default action, as a terminal's shell has them, instead of ignored
    SHELL=/bin/sh env --default-signal=INT,QUIT script -q -c "TMPDIR='$tmp/$1' JEX_SAMPLE_BUILD_DIR='$bin' sh '$src/tools/sample.sh'" \
        /dev/null <"$tmp/$1.in" >"$tmp/$1.out" 2>&1 &
    spid=$!
    exec 5>"$tmp/$1.in"
    ok=1
    i=0
    while ! grep -q "Enter USERNAME: " "$tmp/$1.out" && [ $i -lt 600 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    if [ $i -ge 600 ]; then
        echo "$1: no user name prompt"; ok=0
    fi
    case $1 in
    quit) printf '\034' >&5 ;;
    interrupt) printf '\003' >&5 ;;
    hangup) kill -KILL "$spid" ;;
    esac
    i=0
    while ! left_behind "$1" >/dev/null && [ $i -lt 300 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    left_behind "$1" || ok=0
    exec 5>&-
    kill -KILL "$spid" 2>/dev/null
    wait "$spid" 2>/dev/null
    if [ "$ok" -eq 0 ]; then
        [ -z "$pid" ] || kill "$pid" 2>/dev/null
        echo "--- $1 output:"
        cat "$tmp/$1.out"
        failed=1
    fi
}

if command -v script >/dev/null && command -v mkfifo >/dev/null; then
    ended quit
    ended interrupt
    ended hangup
else
    echo "script(1) is missing: the runs ended by the terminal are left out"
fi
exit $failed
