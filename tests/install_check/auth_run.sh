#!/bin/sh
# auth_run.sh <build dir> <scratch dir> <program>...
# Starts the test server of the build tree on 127.0.0.2 for one user, writes
# a configuration directory for it, and runs each program in turn as
#   VAR_JEX=<dir> <program> alice "1234 <tokencode>"
# with a fresh tokencode each.  Fails unless every program exits 0.
set -u
. "$(dirname "$0")/../testserver_start.sh"
bin=$1
work=$2
shift 2
server=$bin/tests/testserver/jex_test_server
rm -rf "$work"
mkdir -p "$work/conf" || exit 1
srv_pid=""
trap '[ -z "$srv_pid" ] || { kill "$srv_pid" 2>/dev/null; wait "$srv_pid" 2>/dev/null; }' EXIT

# The library wraps the address of the host name into the passcode block.
client_args=""
for a in $(getent ahostsv4 "$(uname -n)" 2>/dev/null | awk '{print $1}' | sort -u); do
    client_args="$client_args --client-addr $a"
done
tokens=""
n=0
for _ in "$@"; do
    n=$((n + 1))
    tokens="$tokens${tokens:+,}$((100000 + n))"
done
# shellcheck disable=SC2086
start_test_server "$work/server.out" "$server" --addr 127.0.0.2 --port 0 --user alice --pin 1234 \
    --tokens "$tokens" $client_args --max-seconds 300 || exit 1
"$bin/tests/mkqvconf" "$work/conf" "$port" 5 127.0.0.2 || exit 1

failed=0
n=0
for p in "$@"; do
    n=$((n + 1))
    if VAR_JEX=$work/conf "$p" alice "1234 $((100000 + n))" </dev/null >"$work/run.out" 2>&1; then
        echo "authenticated: $p"
    else
        echo "NOT authenticated (status $?): $p"
        cat "$work/run.out"
        failed=1
    fi
done
exit $failed
