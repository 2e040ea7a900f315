# Sourced by the test scripts that run the command-line test server.
#
# start_test_server <output file> <server> <argument>...: starts the server in
# the background with its output in the file, and sets srv_pid and port (the
# port it says it is ready on).  A server that ends first or says no port
# within 30 s: its output is printed and the function returns 1.
start_test_server() {
    _out=$1
    shift
    "$@" </dev/null >"$_out" 2>&1 &
    srv_pid=$!
    port=""
    _i=0
    while [ -z "$port" ] && [ $_i -lt 300 ] && kill -0 "$srv_pid" 2>/dev/null; do
        sleep 0.1
        port=$(sed -n 's/^ready port=\([0-9][0-9]*\) .*/\1/p' "$_out")
        _i=$((_i + 1))
    done
    if [ -z "$port" ]; then
        echo "the test server did not start:"
        cat "$_out"
        return 1
    fi
}
