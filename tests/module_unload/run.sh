#!/bin/sh
# run.sh <driver> <module> <test server> <mkqvconf> <valgrind> [<skip reason>]
#
# Loads the module (a host's shared object with the library linked in), runs
# a session against the test server on 127.0.0.2 and unloads it, ten times,
# under valgrind's memcheck: nothing may be definitely lost.
set -u
. "$(dirname "$0")/../testserver_start.sh"
driver=$1 module=$2 server_bin=$3 mkqvconf_bin=$4 valgrind=$5
if [ -n "${6:-}" ]; then
    echo "module_unload skipped: $6"
    exit 0
fi
# Valgrind of Debian 12 starts a 32-bit program only with the i386 C library's
# debugging symbols (libc6-dbg:i386), which no package set here installs.
probe=$("$valgrind" -q "$driver" "$module" 0 2>&1)
case $probe in
*"Fatal error at startup"*)
    echo "module_unload skipped: valgrind cannot start this build's programs" \
        "(a 32-bit build needs libc6-dbg:i386): $(echo "$probe" | grep -m1 'Fatal error')"
    exit 0
    ;;
esac
host=$(uname -n)
if [ -z "$(getent ahostsv4 "$host" 2>/dev/null)" ]; then
    echo "module_unload skipped: the host name '$host' has no IPv4 address, so the library fills no address list"
    exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/jexunload_XXXXXX") || exit 1
srv_pid=""
cleanup() {
    [ -n "$srv_pid" ] && kill "$srv_pid" 2>/dev/null && wait "$srv_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

start_test_server "$work/server.out" "$server_bin" --addr 127.0.0.2 --port 0 --max-seconds 600 || exit 1
mkdir "$work/conf" && "$mkqvconf_bin" "$work/conf" "$port" 5 127.0.0.2 || exit 1

VAR_JEX=$work/conf "$valgrind" --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite \
    --error-exitcode=99 "$driver" "$module" 10 >"$work/run.out" 2>&1
rc=$?
cat "$work/run.out"
if [ "$(grep -c '^session [0-9]*: 0$' "$work/run.out")" != 10 ]; then
    echo "FAIL: not every session started the library and took a handle"
    exit 1
fi
if [ $rc -ne 0 ]; then
    echo "FAIL: memcheck found errors or definite leaks (exit status $rc)"
    exit 1
fi
if ! grep -q 'definitely lost: 0 bytes\|All heap blocks were freed' "$work/run.out"; then
    echo "FAIL: no leak summary with nothing definitely lost"
    exit 1
fi
echo "module_unload: nothing definitely lost over 10 loads"
