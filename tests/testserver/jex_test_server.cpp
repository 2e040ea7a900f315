/* Command-line front end of the test server, for shell-driven tests. */
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "j5_cryptlib.h"
#include "jextestsrv.h"

namespace {

// Turns command-line options into a jts::Config and a list of scripted actions, runs one
// jts::Server from them, and waits until a signal, the time limit, a quit command or closed input
// ends the process. Options are read in order, and some act on what came before them, such as
// --pin on the last --user. Actions are parsed with the options but handed over once the server
// object exists and before its thread starts, so the first request already meets them. Requests
// are answered on the server's thread, while the main thread watches flags and standard input.
volatile sig_atomic_t g_signal = 0;

// Setting a flag is about all a signal handler may do; the main loop tests it roughly every 100
// ms.
void OnSignal(int) { g_signal = 1; }

void Usage(FILE *f)
{
    fputs(
        "usage: jex_test_server [options]\n"
        "  --addr A              bind 127.0.0.x address A (repeat; each is one server,\n"
        "                        index 0, 1, ... in the order given; default 127.0.0.1)\n"
        "  --port P              UDP port of every address (0: pick one; default 0)\n"
        "  --user NAME           add a user to the user database\n"
        "  --pin PIN             PIN of the last --user\n"
        "  --tokens T1,T2,...    tokencode sequence of the last --user\n"
        "  --node-secret HEX     node secret, 32 hex digits\n"
        "  --node-secret-file F  node secret from F: 32 hex digits, 16 raw bytes, or the\n"
        "                        client's 512-byte node secret file (give --use-des first\n"
        "                        when that file was written with DES)\n"
        "  --client-addr A       candidate client address for the passcode wrapping\n"
        "                        (repeat; the datagram's source is always tried first)\n"
        "  --clock-offset S      server clock = clock + S seconds\n"
        "  --use-des             legacy datagrams with DES instead of the QVI cipher\n"
        "  --max-seconds N       hard time limit (default 300)\n"
        "  --log FILE            append one line per request (hex raw/clear/answer)\n"
        "  --action S:SPEC       queue an action for server S (index, or * for all)\n"
        "  --default S:SPEC      default action of server S (initially auto)\n"
        "  --stdin               read commands from standard input, exit when it closes:\n"
        "                        'push S SPEC', 'default S SPEC', 'clear S', 'quit'\n"
        "\n"
        "SPEC is kind[,key=value...]; kinds: auto accept deny next newpin pinok pinbad\n"
        "downgrade time lockack status silent garbage.  Keys: only=time|auth|next|pin|\n"
        "lock|log|suspect count=N status=N time=N mode=N min=N max=N alnum=N syspin=S\n"
        "timeout=N shell=S repl=N circuit=N suspkey=N prn=N secret=0|1 seg=HEX\n"
        "cap=HEX8 srvstatus=ADDR/STATUS/BITSW/NAME srvlist=TIME/ADDR:STATUS:BITSW[:AL+AL]/..\n"
        "segcount=N version=N high=N delay=MS copies=N twice from=N wrong_mac wrong_nonce\n"
        "wrong_appid wrong_crc key=code0|random truncate=N len=N shape=2|5\n"
        "\n"
        "Prints 'ready port=P addrs=A,B' when bound; exits after --max-seconds, on\n"
        "SIGTERM or SIGINT, or (with --stdin) when standard input closes.\n",
        f);
}

// "*" becomes -1, which Push, SetDefault and ClearQueue take as all servers. The limit of 255
// bounds the number only; it is not compared with the count of addresses.
bool ServerIndex(const std::string &s, int *out)
{
    if (s == "*") {
        *out = -1;
        return true;
    }
    char *end = nullptr;
    long v = strtol(s.c_str(), &end, 10);
    // strtol stops at the terminator of an empty string and returns 0, so emptiness needs its own
    // test or "" would mean server 0.
    if (s.empty() || *end != 0 || v < 0 || v > 255) return false;
    *out = static_cast<int>(v);
    return true;
}

bool ParseTarget(const std::string &arg, int *server, jts::Action *a, std::string *err)
{
    size_t c = arg.find(':');
    if (c == std::string::npos || !ServerIndex(arg.substr(0, c), server)) {
        *err = "expected SERVER:SPEC, got '" + arg + "'";
        return false;
    }
    return jts::ParseAction(arg.substr(c + 1), a, err);
}

} // namespace

int main(int argc, char **argv)
{
    jts::Config cfg;
    cfg.addrs.clear();
    cfg.max_seconds = 300;
    bool use_stdin = false;
    // Keeps a parsed action until the server exists; def selects SetDefault instead of Push.
    struct Script { bool def; int server; jts::Action a; };
    std::vector<Script> scripts;
    std::string err;

    for (int i = 1; i < argc; i++) {
        std::string o = argv[i];
        // Captures i by reference, so taking a value also moves the option loop past it.
        auto next = [&](std::string *v) {
            if (i + 1 >= argc) {
                fprintf(stderr, "jex_test_server: %s needs a value\n", o.c_str());
                return false;
            }
            *v = argv[++i];
            return true;
        };
        std::string v;
        if (o == "--help" || o == "-h") {
            Usage(stdout);
            return 0;
        } else if (o == "--use-des") {
            cfg.use_des = 1;
        } else if (o == "--stdin") {
            use_stdin = true;
        } else if (!next(&v)) {
            // Options without a value must be matched above this branch. Below it v is filled, and
            // an unknown option given last ends here as one that needs a value.
            return 2;
        } else if (o == "--addr") {
            cfg.addrs.push_back(v);
        } else if (o == "--port") {
            cfg.port = static_cast<uint16_t>(atoi(v.c_str()));
        } else if (o == "--user") {
            jts::User u;
            u.name = v;
            cfg.users.push_back(u);
        } else if (o == "--pin" || o == "--tokens") {
            if (cfg.users.empty()) {
                fprintf(stderr, "jex_test_server: %s before --user\n", o.c_str());
                return 2;
            }
            if (o == "--pin") {
                cfg.users.back().pin = v;
            } else {
                size_t p = 0;
                // Empty pieces are skipped, so "111,,222" adds two tokencodes; the guard bounds
                // the list at 10000 pieces.
                for (int guard = 0; guard < 10000; guard++) {
                    size_t q = v.find(',', p);
                    std::string t = v.substr(p, q == std::string::npos ? std::string::npos : q - p);
                    if (!t.empty()) cfg.users.back().tokens.push_back(t);
                    if (q == std::string::npos) break;
                    p = q + 1;
                }
            }
        } else if (o == "--node-secret") {
            if (v.size() != 32) {
                fprintf(stderr, "jex_test_server: --node-secret needs 32 hex digits\n");
                return 2;
            }
            for (int k = 0; k < 16; k++) {
                // Takes two digits per byte: for k = 3 the pair v[6], v[7] = "7F" gives 127.
                char h[3] = {v[2 * k], v[2 * k + 1], 0};
                char *end = nullptr;
                long b = strtol(h, &end, 16);
                if (*end != 0) {
                    fprintf(stderr, "jex_test_server: --node-secret needs 32 hex digits\n");
                    return 2;
                }
                cfg.node_secret[k] = static_cast<uint8_t>(b);
            }
        } else if (o == "--node-secret-file") {
            // Deciphers at once with the use_des value known so far, which is why a later
            // --use-des has no effect on this file.
            if (!jts::ReadNodeSecretFile(v, cfg.node_secret, &err, cfg.use_des)) {
                fprintf(stderr, "jex_test_server: %s\n", err.c_str());
                return 2;
            }
        } else if (o == "--client-addr") {
            cfg.client_addrs.push_back(v);
        } else if (o == "--clock-offset") {
            cfg.clock_offset = atoi(v.c_str());
        } else if (o == "--max-seconds") {
            cfg.max_seconds = atof(v.c_str());
        } else if (o == "--log") {
            cfg.log_path = v;
        } else if (o == "--action" || o == "--default") {
            Script s{o == "--default", 0, jts::Action()};
            if (!ParseTarget(v, &s.server, &s.a, &err)) {
                fprintf(stderr, "jex_test_server: %s\n", err.c_str());
                return 2;
            }
            scripts.push_back(s);
        } else {
            fprintf(stderr, "jex_test_server: unknown option %s\n", o.c_str());
            Usage(stderr);
            return 2;
        }
    }
    if (cfg.addrs.empty()) cfg.addrs.push_back("127.0.0.1");

    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    // Without this, writing to a script that has closed its end of the pipe would kill the
    // process.
    signal(SIGPIPE, SIG_IGN);
    JEX5_randomize();

    jts::Server srv(cfg);
    // Applied in command-line order: actions for one server queue up in that order, and the last
    // --default wins.
    for (const Script &s : scripts) {
        if (s.def) srv.SetDefault(s.server, s.a);
        else srv.Push(s.server, s.a);
    }
    if (!srv.Start(&err)) {
        fprintf(stderr, "jex_test_server: %s\n", err.c_str());
        // Status 1 tells a failed start from a bad command line, which exits with 2.
        return 1;
    }
    std::string list;
    for (size_t i = 0; i < cfg.addrs.size(); i++) list += (i ? "," : "") + cfg.addrs[i];
    // Port() gives the number really bound, which a caller using --port 0 can learn only from this
    // line.
    printf("ready port=%u addrs=%s\n", srv.Port(), list.c_str());
    // Output to a pipe is block-buffered, so without the flush a waiting script would not see the
    // line.
    fflush(stdout);

    std::string line;
    bool quit = false;
    // Running() turns false when the server thread reaches its time limit.
    while (!quit && !g_signal && srv.Running()) {
        if (!use_stdin) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        pollfd p{0, POLLIN, 0};
        // The 100 ms wait lets the loop conditions be tested again while no input arrives.
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        ssize_t n = read(0, buf, sizeof buf);
        // A closed input also wakes poll; read then returns 0 and the program ends.
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
        // Complete lines are removed below, so only an unfinished line can grow this long; it is
        // dropped to bound memory.
        if (line.size() > 65536) line.clear();
        size_t nl;
        // One read may bring several commands or part of one: "push 0 deny\nqu" runs the push and
        // keeps "qu" for the next read.
        while ((nl = line.find('\n')) != std::string::npos) {
            std::string cmd = line.substr(0, nl);
            line.erase(0, nl + 1);
            char verb[16] = "", target[16] = "", spec[400] = "";
            // Each width is one less than its array, leaving room for the terminator. The count in
            // got decides the form: quit needs one word, clear two, push and default exactly
            // three.
            int got = sscanf(cmd.c_str(), "%15s %15s %399s", verb, target, spec);
            int server = 0;
            jts::Action a;
            if (got >= 1 && strcmp(verb, "quit") == 0) {
                quit = true;
                break;
            }
            if (got >= 2 && strcmp(verb, "clear") == 0 && ServerIndex(target, &server)) {
                srv.ClearQueue(server);
                printf("ok\n");
            } else if (got == 3 && (strcmp(verb, "push") == 0 || strcmp(verb, "default") == 0) &&
                       ServerIndex(target, &server) && jts::ParseAction(spec, &a, &err)) {
                // The verb is already known to be push or default, so its first letter is enough.
                if (verb[0] == 'p') srv.Push(server, a);
                else srv.SetDefault(server, a);
                printf("ok\n");
            } else {
                printf("error %s\n", cmd.c_str());
            }
            // Lets the caller wait for "ok" before it sends the request the action is meant for.
            fflush(stdout);
        }
    }
    srv.Stop();
    return 0;
}
