/* Own address discovery on a described host: address choice, failures, echo probes. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "creadcfg.h"
#include "jex_seams.h"
#include "jxaddr.h"
#include "jxtrace.h"
#include "test_support.h"

namespace {

// Returns the address in network byte order, as the sockets and the tables use it. The argument
// must be a valid dotted address, because the result of the conversion is not checked.
ULONG ip(const char *dotted)
{
    struct in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

std::string text(ULONG addr)
{
    char buf[16];
    struct in_addr a;
    a.s_addr = addr;
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

/* The host as the tests describe it. */
struct FakeHost {
    bool name_fails = false;
    std::string name = "alpha";
    bool resolve_fails = false;
    std::vector<ULONG> addrs;
    std::map<ULONG, std::string> reverse;
    int socket_failures = 0; // the first n socket attempts fail
} g_host;

int g_socket_calls;
int g_pauses;
int g_events;
std::string g_last_event;

int fake_host_name(char *buf, size_t len, int *err)
{
    if (g_host.name_fails) {
        *err = EFAULT;
        return -1;
    }
    snprintf(buf, len, "%s", g_host.name.c_str());
    return 0;
}

// The name asked for does not matter. At most max addresses are stored, in the order of the list,
// and an empty list returns 0, which is different from the -1 of a failure.
int fake_resolve(const char *, ULONG *addrs, int max, int *err)
{
    if (g_host.resolve_fails) {
        *err = 1;
        return -1;
    }
    int n = 0;
    for (ULONG a : g_host.addrs)
        if (n < max)
            addrs[n++] = a;
    return n;
}

int fake_reverse(ULONG addr, char *buf, size_t len)
{
    // An address missing from the map has no reverse name, which is reported as a failure and not
    // as an empty string.
    auto it = g_host.reverse.find(addr);
    if (it == g_host.reverse.end())
        return -1;
    snprintf(buf, len, "%s", it->second.c_str());
    return 0;
}

std::atomic<int> g_probe_fd{-1}; // the last probe socket made

int fake_socket(int *err)
{
    if (g_socket_calls++ < g_host.socket_failures) {
        *err = EMFILE;
        return -1;
    }
    const int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    g_probe_fd = fd;
    return fd;
}

void count_pause(int ms)
{
    // Checks the length asked for without sleeping, so the cases with 29 pauses take no extra
    // time.
    EXPECT_EQ(2, ms);
    g_pauses++;
}

void capture_event(int, const char *line)
{
    g_events++;
    g_last_event = line;
}

using jextest::read_file;

// Moves on by one character after each hit, so overlapping matches would count as well.
size_t count_of(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        n++;
    return n;
}

class AddrTest : public ::testing::Test {
protected:
    char dir[jextest::tmp_template_size];
    std::string dest;
    int listener = -1;
    unsigned short port = 0;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(jextest::make_trace_dir(dir, sizeof dir, jextest::tmp_template("jexaddr").c_str(), &dest));
        setenv("KORVTRACELEVEL", "15", 1);
        unsetenv("UseEchoService");
        bGotTrace = 1;
        g_host = FakeHost();
        g_socket_calls = g_pauses = g_events = 0;
        g_last_event.clear();
        jex_set_syslog_hook(capture_event);
        set_defaults();
        jex_clear_address_list();

        // The accepting echo server: a listener on 127.0.0.1 only.  The same
        // port on 127.0.0.2 and 127.0.0.3 refuses.
        listener = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, bind(listener, (struct sockaddr *)&sa, sizeof sa));
        ASSERT_EQ(0, listen(listener, 16));
        socklen_t len = sizeof sa;
        ASSERT_EQ(0, getsockname(listener, (struct sockaddr *)&sa, &len));
        port = ntohs(sa.sin_port);
        describe_host(port);
    }

    /* The fake host's calls, with the echo probe going to echo_port. */
    static void describe_host(unsigned short echo_port)
    {
        jex_addr_hooks h;
        memset(&h, 0, sizeof h);
        h.get_host_name = fake_host_name;
        h.resolve_name = fake_resolve;
        h.reverse_name = fake_reverse;
        h.echo_socket = fake_socket;
        h.pause_ms = count_pause;
        h.echo_port = echo_port;
        jex_set_addr_hooks(&h);
    }

    void TearDown() override
    {
        // The hooks point at functions that use this file's globals, so they are taken out before
        // the next test sets its own.
        jex_set_addr_hooks(nullptr);
        jex_set_syslog_hook(nullptr);
        jex_clear_address_list();
        if (listener >= 0)
            close(listener);
        unsetenv("UseEchoService");
        unsetenv("KORVTRACEDEST");
        unsetenv("KORVTRACELEVEL");
        // The trace file has to go first, since rmdir removes only an empty directory.
        unlink(dest.c_str());
        rmdir(dir);
    }

    std::string trace() { return read_file(dest); }
};

} // namespace

TEST_F(AddrTest, AddressChoiceFromTheHostList)
{
    const ULONG A = ip("10.0.0.1"), B = ip("10.0.0.2"), C = ip("10.0.0.3");
    // The expected values belong to a host without UseEchoService, so FindMyAddress() has to
    // return the same choice as GetMyHostAddress().
    struct Case {
        const char *what;
        std::vector<ULONG> addrs;
        std::map<ULONG, std::string> reverse;
        bool resolve_fails;
        ULONG want;
        QV_BOOL want_multi;
        int want_events;
        const char *want_trace;
    } cases[] = {
        {"one address, no reverse name", {A}, {}, false, A, 0, 0, "Did not find a matching address for alpha"},
        {"one address, foreign reverse name", {A}, {{A, "beta"}}, false, A, 0, 0, "Not a multihomed machine"},
        {"scan from the last entry", {A, B, C}, {{B, "alpha"}, {C, "alpha.example.com"}}, false, C, 1, 1,
         "Found a matching address for alpha"},
        {"longer name does not match, other case with a domain does", {A, B},
         {{A, "ALPHA.Example.COM"}, {B, "alphabet"}}, false, A, 1, 1, "Found a matching address for alpha"},
        {"match on the first entry only", {A, B, C}, {{A, "alpha"}, {B, "alph"}}, false, A, 1, 1,
         "Found a matching address for alpha"},
        {"several, no match: the first", {A, B, C}, {{B, "gamma"}}, false, A, 1, 1,
         "Did not find a matching address for alpha"},
        {"resolver fails: no address", {A}, {}, true, JEX_NO_ADDRESS, 1, 1,
         "Multihomed, but echo service option is off"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts an empty trace, so a text found below was written by this case.
        unlink(dest.c_str());
        g_events = 0;
        jex_clear_address_list();
        g_host.addrs = c.addrs;
        g_host.reverse = c.reverse;
        g_host.resolve_fails = c.resolve_fails;

        GetAddressList();
        // The list was cleared before, so a failing resolver leaves it at 0 entries whatever the
        // case lists as addresses.
        EXPECT_EQ(c.resolve_fails ? 0 : (int)c.addrs.size(), AddrListLen);
        // Neither 0 nor 1, so the comparison also proves that the call sets the flag.
        QV_BOOL multi = 7;
        EXPECT_EQ(c.want, GetMyHostAddress(&multi));
        EXPECT_EQ(c.want_multi, multi);
        EXPECT_EQ(c.want, FindMyAddress());
        // One event for a host with several addresses or none, and no event for one with a single
        // address.
        EXPECT_EQ(c.want_events, g_events);
        std::string t = trace();
        EXPECT_NE(std::string::npos, t.find(c.want_trace)) << t;
        EXPECT_NE(std::string::npos, t.find("Leaving FindMyAddress() IP address: " + text(c.want))) << t;
    }
}

// The fake host changes between the calls, so that the list from GetAddressList() and the later
// reading of the name can disagree.
TEST_F(AddrTest, HostNameFailures)
{
    // The list keeps what an earlier start-up found when the name cannot be read.
    g_host.addrs = {ip("10.0.0.1"), ip("10.0.0.2")};
    GetAddressList();
    ASSERT_EQ(2, AddrListLen);
    g_host.name_fails = true;
    GetAddressList();
    EXPECT_EQ(2, AddrListLen);
    QV_BOOL multi = 0;
    // Two addresses are still listed, but without a name to match there is no choice, not even the
    // first entry.
    EXPECT_EQ(JEX_NO_ADDRESS, GetMyHostAddress(&multi));
    EXPECT_EQ(1, multi);
    std::string t = trace();
    EXPECT_NE(std::string::npos, t.find("gethostname() failed, last err = 14")) << t;
    EXPECT_NE(std::string::npos, t.find("Leaving GetMyHostAddress() IP address: 255.255.255.255")) << t;

    // A single address whose name cannot be read again still counts as several.
    g_host.name_fails = false;
    g_host.addrs = {ip("10.0.0.9")};
    GetAddressList();
    g_host.name_fails = true;
    // The list now holds one entry, so the flag of 1 comes from the unreadable name and not from
    // the length.
    EXPECT_EQ(JEX_NO_ADDRESS, GetMyHostAddress(&multi));
    EXPECT_EQ(1, multi);

    // The resolver gives no address at all: an empty list.
    g_host.name_fails = false;
    g_host.addrs.clear();
    GetAddressList();
    EXPECT_EQ(0, AddrListLen);
    EXPECT_EQ(JEX_NO_ADDRESS, GetMyHostAddress(&multi));
    EXPECT_EQ(1, multi);
}

// Walks through the order of the probes, where they stop and how failed sockets are retried. Each
// case compares the address found, the number of sockets and pauses, and the trace.
TEST_F(AddrTest, EchoProbeOrder)
{
    const ULONG candidate = ip("10.0.0.1");
    const ULONG up = ip("127.0.0.1"), refuse2 = ip("127.0.0.2"), refuse3 = ip("127.0.0.3");
    // The counts pin down the retry rule: 29 failures take 30 sockets and 29 pauses. With 30
    // failures it is again 30 sockets and 29 pauses, since no pause follows the last attempt.
    struct Case {
        const char *what;
        std::vector<ULONG> servers; // primary addresses of the table, in order
        int maxservers;
        int socket_failures;
        ULONG want;
        std::vector<std::string> refused; // connect failures, in this order
        int want_sockets;
        int want_pauses;
        bool gave_up_silently; // no "could not help us out" line
    } cases[] = {
        {"first refuses, second accepts", {refuse2, up}, 2, 0, up, {"127.0.0.2"}, 2, 0, true},
        {"first accepts, second never tried", {up, refuse2}, 2, 0, up, {}, 1, 0, true},
        {"all refuse: the host-list choice", {refuse2, refuse3}, 2, 0, candidate, {"127.0.0.2", "127.0.0.3"}, 2, 0,
         false},
        {"an empty entry is passed over", {0, up}, 2, 0, up, {}, 1, 0, true},
        {"entries beyond wkmmaxservers are not tried", {refuse2, up}, 1, 0, candidate, {"127.0.0.2"}, 1, 0, false},
        {"wkmmaxservers beyond the table", {refuse2, refuse3}, 40, 0, candidate, {"127.0.0.2", "127.0.0.3"}, 2, 0,
         false},
        {"socket fails 29 times, then works", {up}, 1, 29, up, {}, 30, 29, true},
        {"socket fails 30 times: probe given up", {up}, 1, 30, candidate, {}, 30, 29, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(dest.c_str());
        g_events = g_socket_calls = g_pauses = 0;
        jex_clear_address_list();
        // Clears server entries of the previous case, which may have had more of them.
        set_defaults();
        // Two addresses make the host count as having several, which the probe needs. With no
        // reverse names the first one, candidate, is the choice when the probe finds nothing.
        g_host.addrs = {candidate, ip("10.0.0.2")};
        g_host.reverse.clear();
        g_host.socket_failures = c.socket_failures;
        agentcfg.protocol_version = 5;
        agentcfg.wkmmaxservers = c.maxservers;
        // Set apart from wkmmaxservers. In the case with 40 against two servers, only two sockets
        // may be opened.
        agentcfg.wkmmaxreplicas = (int)c.servers.size();
        for (size_t i = 0; i < c.servers.size(); i++)
            agentcfg.wkm_servers[i].addr = c.servers[i];
        setenv("UseEchoService", "", 1); // presence is enough

        GetAddressList();
        EXPECT_EQ(c.want, FindMyAddress());
        EXPECT_EQ(1, g_events);
        EXPECT_EQ(c.want_sockets, g_socket_calls);
        EXPECT_EQ(c.want_pauses, g_pauses);

        std::string t = trace();
        // Each search begins after the previous hit, so the refusals must appear in the given
        // order; the count after the loop rules out further ones.
        size_t at = 0;
        for (const std::string &r : c.refused) {
            size_t p = t.find("Error connecting to echo port on " + r + ", return from connect(): ", at);
            ASSERT_NE(std::string::npos, p) << r << "\n" << t;
            at = p + 1;
        }
        EXPECT_EQ(c.refused.size(), count_of(t, "Error connecting to echo port on "));
        // An empty entry that was tried would show up in the trace with this address.
        EXPECT_EQ(std::string::npos, t.find("0.0.0.0")) << t;
        // The trace is expected to hold one line per failed attempt and no more than 30 of them.
        EXPECT_EQ((size_t)c.socket_failures > 30 ? 30 : (size_t)c.socket_failures,
                  count_of(t, "Error return from socket(): "));
        EXPECT_EQ(c.want == up, t.find("Found Ip address using the echo port of an JEX server") != std::string::npos);
        // The line appears when every server was tried and refused. It is absent both after a
        // success and when no socket could be had.
        EXPECT_EQ(!c.gave_up_silently, t.find("echo service could not help us out") != std::string::npos);
    }
}

// Three hosts in turn with the same accepting server. The server entry set here stays in place for
// all of them.
TEST_F(AddrTest, EchoProbeNeedsTheSwitch)
{
    // Several addresses, an accepting server, but no UseEchoService: no probe.
    g_host.addrs = {ip("10.0.0.1"), ip("10.0.0.2")};
    agentcfg.wkmmaxservers = 1;
    agentcfg.wkm_servers[0].addr = ip("127.0.0.1");
    GetAddressList();
    EXPECT_EQ(ip("10.0.0.1"), FindMyAddress());
    // No socket was even asked for, so the result comes from the host list and not from a failed
    // probe.
    EXPECT_EQ(0, g_socket_calls);
    EXPECT_EQ(1, g_events);

    // One address: no probe and no event even with the switch.
    jex_clear_address_list();
    // The first part left one event behind, and the check below expects none.
    g_events = 0;
    setenv("UseEchoService", "1", 1);
    g_host.addrs = {ip("10.0.0.7")};
    GetAddressList();
    EXPECT_EQ(ip("10.0.0.7"), FindMyAddress());
    EXPECT_EQ(0, g_socket_calls);
    EXPECT_EQ(0, g_events);

    // No address at all but the switch set: the probe can still find one.
    jex_clear_address_list();
    g_host.resolve_fails = true;
    GetAddressList();
    EXPECT_EQ(ip("127.0.0.1"), FindMyAddress());
    EXPECT_EQ(1, g_events);
}

namespace {

std::atomic<int> g_signals_taken{0};
void take_signal(int)
{
    g_signals_taken.fetch_add(1, std::memory_order_relaxed);
}

/* True once the socket has sent its SYN and waits for the answer. */
bool syn_sent(int fd)
{
    struct tcp_info ti;
    socklen_t len = sizeof ti;
    memset(&ti, 0, sizeof ti);
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 && ti.tcpi_state == TCP_SYN_SENT;
}

} // namespace

/* A probe connect that signals break off still completes.  The echo server's
 * queue is full (backlog 0, one connection waiting), so the system drops the
 * probe's SYN and its connect blocks; a handled signal without SA_RESTART
 * reaches the probing thread every 2 ms from then on, and the server takes
 * the waiting connection after the first few, so that the resent SYN gets
 * through.  The probe finds the local address of that connection instead of
 * giving the server up at the first signal. */
TEST_F(AddrTest, EchoProbeConnectOutlastsSignals)
{
    const int busy = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(busy, 0);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(0, bind(busy, (struct sockaddr *)&sa, sizeof sa));
    ASSERT_EQ(0, listen(busy, 0));
    ASSERT_EQ(0, getsockname(busy, (struct sockaddr *)&sa, &len));
    const int waiting = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(waiting, 0);
    ASSERT_EQ(0, connect(waiting, (struct sockaddr *)&sa, sizeof sa));

    describe_host(ntohs(sa.sin_port));
    g_host.addrs = {ip("10.0.0.1"), ip("10.0.0.2")};
    agentcfg.wkmmaxservers = 1;
    agentcfg.wkm_servers[0].addr = ip("127.0.0.1");
    setenv("UseEchoService", "1", 1);
    GetAddressList();

    struct sigaction act, old;
    memset(&act, 0, sizeof act);
    act.sa_handler = take_signal;
    sigemptyset(&act.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR1, &act, &old));
    g_signals_taken = 0;
    g_probe_fd = -1;
    std::atomic<bool> done{false};
    std::atomic<bool> blocked{false};
    const pthread_t prober = pthread_self();
    std::thread stream([&] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done && std::chrono::steady_clock::now() < give_up) {
            const int fd = g_probe_fd;
            if (fd >= 0 && syn_sent(fd)) {
                blocked = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (int n = 0; !done && std::chrono::steady_clock::now() < give_up; n++) {
            if (n == 20 && blocked) {
                const int taken = accept(busy, nullptr, nullptr);
                if (taken >= 0)
                    close(taken);
            }
            pthread_kill(prober, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const ULONG found = FindMyAddress();
    done = true;
    stream.join();
    EXPECT_EQ(0, sigaction(SIGUSR1, &old, nullptr));
    close(waiting);
    close(busy);

    ASSERT_TRUE(blocked) << "the probe's connect never waited";
    EXPECT_GT(g_signals_taken.load(), 0);
    EXPECT_EQ(ip("127.0.0.1"), found) << trace();
    EXPECT_EQ(0u, count_of(trace(), "Error connecting to echo port on ")) << trace();
}
