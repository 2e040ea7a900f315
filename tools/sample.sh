#!/bin/sh
# A first run: installs what the build needs (tools/deps.sh sample), builds
# the native tree (build/), starts a local test server that stands in for the
# authentication servers, shows the sample configuration with `jexstatus` and
# runs `ravik` on the terminal so that the sample user can be authenticated.
#
# Everything the run needs lives in a temporary directory that is removed at
# the end, together with the test server; the exit status is ravik's
# (0 authenticated, 1 not), or 2 when the sample could not be set up.
#
#   JEX_SAMPLE_BUILD_DIR=<dir>  use that already-built tree: nothing is
#                               installed or built (the tests use this)
#
# Unattended: printf 'alice\n1234 111111\n' | sh tools/sample.sh
set -e
cd "$(dirname "$0")/.."
root=$(pwd)

SAMPLE_USER=alice
SAMPLE_PIN=1234
SAMPLE_TOKENS="111111 222222 333333"
SERVER_ADDRS="127.0.0.2 127.0.0.3"

if [ -n "${JEX_SAMPLE_BUILD_DIR:-}" ]; then
    bdir=$JEX_SAMPLE_BUILD_DIR
else
    { sh tools/deps.sh sample && cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
        cmake --build build; } </dev/null || {
        echo "sample: installing or building failed" >&2
        exit 2
    }
    bdir=$root/build
fi

server_bin=$bdir/tests/testserver/jex_test_server
mkqvconf_bin=$bdir/tests/mkqvconf
mknodesecret_bin=$bdir/tests/mknodesecret
jexstatus_bin=$bdir/jexstatus/jexstatus
ravik_bin=$bdir/samples/ravik/ravik
for b in "$server_bin" "$mkqvconf_bin" "$mknodesecret_bin" "$jexstatus_bin" "$ravik_bin"; do
    if [ ! -x "$b" ]; then
        echo "sample: $b has not been built" >&2
        exit 2
    fi
done

# $work/conf is the configuration directory, which the library takes up to
# 227 characters long: a TMPDIR longer than 205 is passed over for /tmp.
tmp=${TMPDIR:-/tmp}
[ ${#tmp} -le 205 ] || tmp=/tmp
work=""
srv_pid=""
ravik_pid=""
# Ends a child: SIGTERM (continued, should it be stopped), then SIGKILL if it
# is still there after 10 s, and waits for it.  The test server, started in
# the background of a shell without job control, ignores SIGINT and SIGQUIT.
stop_child() {
    kill -TERM "$1" 2>/dev/null || true
    kill -CONT "$1" 2>/dev/null || true
    (
        i=0
        while [ "$i" -lt 100 ] && kill -0 "$1" 2>/dev/null; do
            sleep 0.1
            i=$((i + 1))
        done
        kill -KILL "$1" 2>/dev/null
    ) </dev/null >/dev/null 2>&1 &
    watch_pid=$!
    wait "$1" 2>/dev/null || true
    kill "$watch_pid" 2>/dev/null || true
    wait "$watch_pid" 2>/dev/null || true
}
cleanup() {
    if [ -n "$ravik_pid" ]; then
        stop_child "$ravik_pid"
        ravik_pid=""
    fi
    if [ -n "$srv_pid" ]; then
        stop_child "$srv_pid"
        srv_pid=""
    fi
    [ -z "$work" ] || rm -rf "$work"
}
# However the run ends, the server is stopped and the directory removed: at
# the normal end, on any signal from the terminal that ends a program (SIGINT
# from Ctrl-C, SIGQUIT from Ctrl-\), on a hang-up or a closed terminal
# (SIGHUP, and SIGPIPE once the output has nowhere to go) and on SIGTERM.
# A ravik stopped while it reads a passcode leaves the terminal without echo.
interrupted() {
    trap - EXIT
    trap '' HUP INT QUIT PIPE TERM # a second signal must not cut the clean-up short
    cleanup
    if [ -t 0 ]; then
        stty echo 2>/dev/null || true
    fi
    exit "$1"
}
trap cleanup EXIT
trap 'interrupted 129' HUP
trap 'interrupted 130' INT
trap 'interrupted 131' QUIT
trap 'interrupted 141' PIPE
trap 'interrupted 143' TERM
work=$(mktemp -d "$tmp/jexsample.XXXXXX")

conf=$work/conf
mkdir "$conf"

# The library wraps the host's own address into the passcode block; it takes
# the address of the host name (the one whose reverse name is the host name,
# else the first).  The test server is told every address of the host name so
# that it finds the passcode whichever one the library picks.
host=$(uname -n)
client_args=""
for a in $(getent ahostsv4 "$host" 2>/dev/null | awk '{print $1}' | sort -u); do
    client_args="$client_args --client-addr $a"
done
if [ -z "$client_args" ]; then
    echo "sample: the host name '$host' has no IPv4 address; the library finds its" >&2
    echo "sample: own address through it (add a line '127.0.1.1 $host' to /etc/hosts)" >&2
    exit 2
fi

# The node secret shared by the test server and this host, fresh for each
# run.  The host holds it from the start: without it a wrong passcode gets no
# answer the library can check, and ravik would wait out its exchange (about
# 30 seconds) before reporting an error instead of "Access denied.".
# It stays in a file of the temporary directory, off every command line.
(umask 077 && od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$work/node_secret.hex")
tokens=$(echo "$SAMPLE_TOKENS" | tr ' ' ',')
addr_args=""
for a in $SERVER_ADDRS; do
    addr_args="$addr_args --addr $a"
done

# Port 0: the server picks a free port, so parallel runs do not clash.  It
# takes that port on the first address and then on the second, which some
# other program may hold: then it gives up and is started again.
start_server() {
    # shellcheck disable=SC2086
    "$server_bin" $addr_args --port 0 \
        --user "$SAMPLE_USER" --pin "$SAMPLE_PIN" --tokens "$tokens" \
        --node-secret-file "$work/node_secret.hex" $client_args --max-seconds 3600 \
        </dev/null >"$work/server.out" 2>&1 &
    srv_pid=$!
    i=0
    while [ $i -lt 300 ]; do
        port=$(sed -n 's/^ready port=\([0-9][0-9]*\) .*/\1/p' "$work/server.out")
        [ -n "$port" ] && return 0
        kill -0 "$srv_pid" 2>/dev/null || break
        sleep 0.1
        i=$((i + 1))
    done
    kill "$srv_pid" 2>/dev/null || true
    wait "$srv_pid" 2>/dev/null || true
    srv_pid=""
    return 1
}
port=""
for _ in 1 2 3; do
    start_server && break
done
if [ -z "$port" ]; then
    echo "sample: the test server did not start:" >&2
    cat "$work/server.out" >&2
    exit 2
fi

# shellcheck disable=SC2086
{ "$mkqvconf_bin" "$conf" "$port" 5 $SERVER_ADDRS </dev/null &&
    "$mknodesecret_bin" "$conf" <"$work/node_secret.hex"; } || {
    echo "sample: cannot write the sample configuration in $conf" >&2
    exit 2
}

first_token=${SAMPLE_TOKENS%% *}
cat <<EOF

=== Sample run
A test server stands in for a real authentication server here: it answers on
$(echo "$SERVER_ADDRS" | sed 's/ / and /g') (UDP port $port, process $srv_pid) for this run
only and stops when ravik exits.  The sample configuration directory is $conf.

  User name:   $SAMPLE_USER
  PIN:         $SAMPLE_PIN
  Tokencodes:  $(echo "$SAMPLE_TOKENS" | sed 's/ /, then /g') (each works once, in this order)

At "Enter PASSCODE: " type the PIN, a blank and a tokencode, for example
"$SAMPLE_PIN $first_token" (the passcode is not echoed).

=== VAR_JEX=$conf jexstatus
EOF
VAR_JEX=$conf "$jexstatus_bin" </dev/null || true

printf '\n=== VAR_JEX=%s ravik\n' "$conf"
# ravik runs as a child the shell waits for, so that a signal to this script
# reaches the traps at once; it reads the terminal (or the scripted answers)
# through a copy of standard input.
exec 3<&0
VAR_JEX=$conf "$ravik_bin" <&3 3<&- &
ravik_pid=$!
status=0
wait "$ravik_pid" || status=$?
ravik_pid=""
printf '=== ravik exited with status %s\n' "$status"
exit "$status"
