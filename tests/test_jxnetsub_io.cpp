// Network layer over real UDP on 127.0.0.x: where a request goes, how an
// answer is matched to a table entry, and what is dropped.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "creadcfg.h"
#include "jex_bytes.h"
#include "jex_platform.h"
#include "jxinit_int.h"
#include "jxmgt.h"
#include "jxnetsub.h"
#include "jxnetsub_io.h"
#include "jxutil.h"
#include "loadbal.h"
#include "qvproto.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::string trace_path()
{
    return jextest::tmp_path("test_jxnetsub_io_trace");
}

// The initialiser runs before main, so tracing is already on when the first fixture opens a
// socket. SetUp reads the flag.
const bool g_trace_on = [] {
    jextest::trace_all_to(trace_path());
    return true;
}();

std::string read_trace()
{
    return jextest::read_file(trace_path());
}

// The result is in network byte order, as the address fields of the table and of sockaddr_in hold
// it, so it is stored and compared without conversion.
QV_U32 ip(const char *dotted)
{
    return inet_addr(dotted);
}

// The peers differ by address and share a port because the configuration has a single wkmport for
// all servers.
constexpr int kPeers = 4; // 127.0.0.2 .. 127.0.0.5, all on one port

// Port 0 lets the system pick a free port, which port_of then reads back. A failed bind closes the
// descriptor before returning -1, so the retries in SetUp do not use up descriptors.
int udp_bound(const char *addr, unsigned short port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = ip(addr);
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Returns host byte order, ready to be passed to udp_bound again.
unsigned short port_of(int fd)
{
    sockaddr_in a = {};
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    return ntohs(a.sin_port);
}

// False on a timeout, on a poll error and when poll reports a condition without POLLIN, so a true
// result means that a following recv will find something to read.
bool readable(int fd, int ms)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

// Datagrams that arrive at fd within ms milliseconds of silence.
int count_arrivals(int fd, int ms)
{
    int n = 0;
    unsigned char buf[600];
    // The wait starts anew after each datagram, so the loop ends at the first silence of ms
    // milliseconds. The limit of 16 keeps a flood from holding the test for ever.
    for (int i = 0; i < 16 && readable(fd, ms); ++i) {
        // An empty datagram gives 0 from recv and still counts as an arrival.
        if (recv(fd, buf, sizeof buf, 0) >= 0)
            ++n;
    }
    return n;
}

// Gives each test four peer sockets that stand for servers and one client record with an open
// socket. Tests fill the server table with peer addresses, send through the record and then look
// at which peers were reached.
class Net : public ::testing::Test {
protected:
    // -1 marks a peer that is not open; both the retry loop in SetUp and close_peers depend on it.
    int peer[kPeers] = {-1, -1, -1, -1};
    const char *peer_addr[kPeers] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    unsigned short port = 0;
    sUSER u;

    void SetUp() override
    {
        ASSERT_TRUE(g_trace_on);
        // The system picks the port for peer 0, but the same port may be taken on another peer's
        // address. Then all peers are closed and a new port is tried, up to ten times. Since the
        // inner loop stops at the first failure, an open last peer proves that all four are open.
        for (int attempt = 0; attempt < 10 && peer[kPeers - 1] < 0; ++attempt) {
            close_peers();
            peer[0] = udp_bound(peer_addr[0], 0);
            ASSERT_GE(peer[0], 0);
            port = port_of(peer[0]);
            for (int i = 1; i < kPeers; ++i) {
                peer[i] = udp_bound(peer_addr[i], port);
                if (peer[i] < 0)
                    break;
            }
        }
        ASSERT_GE(peer[kPeers - 1], 0);

        memset(&agentcfg, 0, sizeof agentcfg);
        agentcfg.protocol_version = WKM_PROTOCOL_CURRENT;
        agentcfg.wkmmaxreplicas = 6;
        agentcfg.wkmmaxservers = 2;
        agentcfg.wkmport = port;
        AuthSucceed = 0;
        AuthServer = 0;
        unsetenv("SendMasterSlaveControl");

        memset(&u, 0, sizeof u);
        u.protocol_version = WKM_PROTOCOL_CURRENT;
        snprintf(u.userName, sizeof u.userName, "alice");
        // Must be set before CreateSocket, which takes the client's source address from it.
        my_addr.s_addr = ip("127.0.0.1");
        ASSERT_EQ(CreateSocket(&u), 1);
        for (int i = 0; i < WKM_MSG_SIZE; ++i)
            u.reqmsg.bytes[i] = (unsigned char)(i + 1);
        u.reqlen = WKM_MSG_SIZE;
        u.net_timeout = 3;
        u.retry_type = RETRY_SAME_SERVER;
        // With 0 as second argument the binding is left as it is and the send state is reset, so
        // the next SendPacket counts as the first one.
        InitPacket(&u, 0);
    }

    // The trace file goes too, so the text a test searches comes from its own sends.
    void TearDown() override
    {
        close_peers();
        if (u.sock > 0)
            close(u.sock);
        unsetenv("SendMasterSlaveControl");
        unlink(trace_path().c_str());
    }

    // Setting each descriptor back to -1 makes a second call harmless; SetUp calls this before
    // every attempt and TearDown calls it once more.
    void close_peers()
    {
        for (int &fd : peer) {
            if (fd >= 0)
                close(fd);
            fd = -1;
        }
    }

    // Bit i set: peer i got exactly one datagram; clear: none.
    unsigned arrivals()
    {
        // For example, 0b0101 says that peers 0 and 2 were reached. Reading also empties the
        // peers, so the next table row starts with nothing queued. More than one datagram at a
        // peer fails the test but does not stop it.
        unsigned mask = 0;
        for (int i = 0; i < kPeers; ++i) {
            int n = count_arrivals(peer[i], 30);
            EXPECT_LE(n, 1) << "peer " << i;
            if (n > 0)
                mask |= 1u << i;
        }
        return mask;
    }

    // The port in net_addr is already in network byte order and is copied without htons.
    sockaddr_in client() const
    {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = u.net_addr.sin_port;
        a.sin_addr.s_addr = ip("127.0.0.1");
        return a;
    }

    // CheckResponse only when a datagram is waiting: never blocks a test.
    int check()
    {
        // -1 keeps "nothing arrived" apart from the two results of CheckResponse that the tests
        // look for: 1 for an accepted answer and 0 for a dropped one.
        if (!readable(u.sock, 1000))
            return -1;
        return CheckResponse(&u);
    }

    // Waits until the client socket is readable before returning, so a following check cannot run
    // ahead of the delivery.
    void answer_from(int fd, const Bytes &b)
    {
        sockaddr_in to = client();
        ASSERT_EQ(sendto(fd, b.data(), b.size(), 0, (sockaddr *)&to, sizeof to), (ssize_t)b.size());
        ASSERT_TRUE(readable(u.sock, 1000));
    }
};

TEST_F(Net, CreateSocketTakesClientAddress)
{
    EXPECT_EQ(u.net_addr.sin_family, AF_INET);
    EXPECT_EQ(u.net_addr.sin_addr.s_addr, ip("127.0.0.1"));
    EXPECT_NE(u.net_addr.sin_port, 0);
    // The recorded port has to be the one the system gave the socket, because answers are sent to
    // the recorded one.
    EXPECT_EQ(u.net_addr.sin_port, htons(port_of(u.sock)));
}

// Runs in a child without a free descriptor: 30 attempts, 29 pauses of 2 ms.
void create_without_descriptors()
{
    // With a limit of 3 only descriptors 0, 1 and 2 are allowed, so every attempt to open a socket
    // fails. The limit stays with this process, which is why the code needs a child of its own.
    struct rlimit rl = {3, 3};
    setrlimit(RLIMIT_NOFILE, &rl);
    sUSER v;
    memset(&v, 0, sizeof v);
    const long long t0 = jex_gethrtime();
    const int rc = CreateSocket(&v);
    // jex_gethrtime counts nanoseconds; the division gives whole milliseconds.
    const long long ms = (jex_gethrtime() - t0) / 1000000;
    _exit(rc == 0 && ms >= 29 * 2 ? 0 : 1);
}

TEST_F(Net, CreateSocketGivesUpAfterThirtyAttempts)
{
    // EXPECT_EXIT runs the function in a child process, so the lowered limit never reaches the
    // other tests.
    EXPECT_EXIT(create_without_descriptors(), ::testing::ExitedWithCode(0), "");
}

// One row describes the entry and the kind of request; expect is a mask in the form that arrivals
// returns.
struct RouteCase {
    const char *name;
    int protocol;          // of the configuration
    bool autodetect;       // time request
    QV_UCHAR alias_options;
    QV_UCHAR addr_status;
    bool with_aliases;
    bool active;           // entry has an active address (peer 3)
    bool detected;         // entry has a detected address (peer 2)
    unsigned expect;       // peers that get the request
};

// Peer 0 is the primary address, peers 1 and 2 are aliases, and peer 3 is the active address. So
// 0b0111 is a fan-out to the primary and both aliases, and 0b1000 is the active address alone.
// ALIASES_ONLY drops bit 0, except for a master or slave address not yet verified, which is still
// asked.
const RouteCase kRoutes[] = {
    {"time request, primary and aliases", 5, true, 0, 0, true, false, false, 0b0111},
    {"time request, IGNORE_ALIASES", 5, true, IGNORE_ALIASES, 0, true, false, false, 0b0001},
    {"time request, ALIASES_ONLY", 5, true, ALIASES_ONLY, ADDR_FROM_QVOPTS, true, false, false, 0b0110},
    {"time request, ALIASES_ONLY, unconfirmed master", 5, true, ALIASES_ONLY, ADDR_MASTER_SLAVE, true, false, false, 0b0111},
    {"time request, ALIASES_ONLY, verified master", 5, true, ALIASES_ONLY, ADDR_MASTER_SLAVE | ADDR_VERIFIED, true, false, false, 0b0110},
    {"time request, ALIASES_ONLY, no aliases", 5, true, ALIASES_ONLY, ADDR_FROM_QVOPTS, false, false, false, 0},
    {"time request, active address", 5, true, 0, 0, true, true, false, 0b1000},
    {"ordinary request, active address", 5, false, 0, 0, true, true, true, 0b1000},
    {"ordinary request, no active address", 5, false, 0, 0, true, false, true, 0},
    {"legacy time request fans out", 2, true, 0, 0, true, false, true, 0b0111},
    {"legacy request, last answering address", 2, false, 0, 0, true, false, true, 0b0100},
    {"legacy request, primary", 2, false, 0, 0, true, false, false, 0b0001},
    {"legacy request, ALIASES_ONLY takes first alias", 2, false, ALIASES_ONLY, 0, true, false, false, 0b0010},
    {"legacy request, ALIASES_ONLY without aliases", 2, false, ALIASES_ONLY, 0, false, false, false, 0},
};

// Runs each row through the same entry and compares who was reached, the return value and the
// state. A row that expects no peer must end as an aborted send.
TEST_F(Net, WhereARequestGoes)
{
    const int idx = 2;
    for (const RouteCase &c : kRoutes) {
        SCOPED_TRACE(c.name);
        agentcfg.protocol_version = (QV_UCHAR)c.protocol;
        WKM_SRVR_INFO &e = agentcfg.wkm_servers[idx];
        // Clears whatever the previous row left, above all its active and detected addresses,
        // which would redirect this row's request.
        memset(&e, 0, sizeof e);
        e.addr = ip(peer_addr[0]);
        if (c.with_aliases) {
            e.aliases[1] = ip(peer_addr[1]); // alias positions may have gaps
            e.aliases[4] = ip(peer_addr[2]);
        }
        e.alias_options = c.alias_options;
        e.addr_status = c.addr_status;
        e.active_addr = c.active ? ip(peer_addr[3]) : 0;
        e.detected_addr = c.detected ? ip(peer_addr[2]) : 0;
        // Called after the fields of the entry are complete, so it works on this row's addresses
        // and not on those of the row before.
        refresh_server_addr(idx);
        u.server_idx = idx;
        u.bAutodetectAllowed = c.autodetect;
        // Resets netcount while the entry stays at 2, which is why every row can expect a count of
        // exactly 1.
        InitPacket(&u, 0);

        const long long now = jex_time_now();
        const int rc = SendPacket(&u);
        EXPECT_EQ(arrivals(), c.expect);
        // The attempt is counted even when no address could take the request.
        EXPECT_EQ(u.netcount, 1);
        if (c.expect != 0) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(u.userState, (QV_U32)STATE_NET_WAITING);
            // The deadline is the time of sending plus net_timeout, which is 3. The clock may tick
            // over between reading now and sending, so with now at 100 both 103 and 104 are
            // accepted.
            EXPECT_GE(u.timelimit, now + 3);
            EXPECT_LE(u.timelimit, now + 4);
        } else {
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(u.userState, (QV_U32)STATE_NET_ABORTED);
        }
    }
    // Read once after the loop, because the file gathers the lines of all rows. The first text
    // names the entry index, 2, and its primary address.
    const std::string trace = read_trace();
    EXPECT_NE(trace.find("SendToServers():sento 2 (127.0.0.2) failed with all addresses"), std::string::npos);
    EXPECT_NE(trace.find("SendToServers not sent, autodetect not allowed"), std::string::npos);
}

TEST_F(Net, NothingToSendOrNowhereToSend)
{
    agentcfg.wkm_servers[0].addr = ip(peer_addr[0]);
    u.server_idx = 0;
    u.bAutodetectAllowed = 1;

    // A request whose build or protection failed has length 0.
    u.reqlen = 0;
    EXPECT_EQ(SendPacket(&u), 1);
    EXPECT_EQ(u.userState, (QV_U32)STATE_NET_ABORTED);
    // A bad length is refused before the attempt is counted, unlike a request that finds no
    // address, which does raise netcount.
    EXPECT_EQ(u.netcount, 0);
    // One byte more than the message buffer holds; sending it would read past the end of reqmsg.
    u.reqlen = sizeof u.reqmsg + 1;
    EXPECT_EQ(SendPacket(&u), 1);
    EXPECT_EQ(arrivals(), 0u);

    // Address 0 would reach this host.
    u.reqlen = WKM_MSG_SIZE;
    // The return value 0 says that nothing was sent.
    EXPECT_EQ(SendToSingleServer(&u, 0), 0);
    agentcfg.wkm_servers[0].addr = 0;
    EXPECT_EQ(SendPacket(&u), 1);
    EXPECT_EQ(count_arrivals(u.sock, 100), 0);

    // An entry outside the table.
    u.server_idx = WKM_MAX_SERVERS;
    // Valid indexes end at WKM_MAX_SERVERS - 1, so this is the first one outside.
    EXPECT_EQ(SendToServers(&u), 0);
}

// A row sets the conditions under which a request to the master or slave is also sent to the other
// one of the pair; expect again has one bit per peer.
struct PartnerCase {
    const char *name;
    int protocol;
    int maxservers;
    int bound;
    int retry;
    bool control_env;
    bool slave_active;     // entry 1 has peer 2 as its active address
    // Entry 1 is left with address 0, so there is no partner to send to.
    bool slave_empty;
    unsigned expect;
};

// The first two rows meet all conditions: legacy configuration, two servers allowed, entry 0 or 1
// bound, the other-server retry type and no control variable. The third moves the slave's copy to
// its active address, peer 2. The later rows each break one condition and must lose the partner's
// bit.
const PartnerCase kPartners[] = {
    {"master and slave", 2, 2, 0, RETRY_OTHER_SERVER, false, false, false, 0b0011},
    {"slave and master", 2, 2, 1, RETRY_OTHER_SERVER, false, false, false, 0b0011},
    {"slave's active address", 2, 2, 0, RETRY_OTHER_SERVER, false, true, false, 0b0101},
    {"same-server retry type", 2, 2, 0, RETRY_SAME_SERVER, false, false, false, 0b0001},
    {"SendMasterSlaveControl, empty value", 2, 2, 0, RETRY_OTHER_SERVER, true, false, false, 0b0001},
    {"one server allowed", 2, 1, 0, RETRY_OTHER_SERVER, false, false, false, 0b0001},
    {"bound to entry 3", 2, 2, 3, RETRY_OTHER_SERVER, false, false, false, 0b1000},
    {"slave without address", 2, 2, 0, RETRY_OTHER_SERVER, false, false, true, 0b0001},
    {"current configuration", 5, 2, 0, RETRY_OTHER_SERVER, false, false, false, 0b0001},
};

// Entries 0 and 1 play master and slave and entry 3 is an outsider. A missing partner is no error,
// so SendPacket has to succeed in every row.
TEST_F(Net, PartnerSend)
{
    for (const PartnerCase &c : kPartners) {
        SCOPED_TRACE(c.name);
        memset(agentcfg.wkm_servers, 0, sizeof agentcfg.wkm_servers);
        agentcfg.protocol_version = (QV_UCHAR)c.protocol;
        agentcfg.wkmmaxservers = c.maxservers;
        agentcfg.wkm_servers[0].addr = ip(peer_addr[0]);
        // Under the current protocol an ordinary request goes to the active address alone, so
        // without this the last row would send nothing at all. Legacy rows leave it 0 and use the
        // primary address.
        agentcfg.wkm_servers[0].active_addr = c.protocol == 5 ? ip(peer_addr[0]) : 0;
        agentcfg.wkm_servers[1].addr = c.slave_empty ? 0 : ip(peer_addr[1]);
        agentcfg.wkm_servers[1].active_addr = c.slave_active ? ip(peer_addr[2]) : 0;
        agentcfg.wkm_servers[3].addr = ip(peer_addr[3]);
        // The variable counts by being present, even with an empty value. It is removed in the
        // other rows because the environment outlives a row.
        if (c.control_env)
            setenv("SendMasterSlaveControl", "", 1);
        else
            unsetenv("SendMasterSlaveControl");
        u.server_idx = c.bound;
        u.retry_type = c.retry;
        InitPacket(&u, 0);

        EXPECT_EQ(SendPacket(&u), 0);
        EXPECT_EQ(u.userState, (QV_U32)STATE_NET_WAITING);
        EXPECT_EQ(arrivals(), c.expect);
        EXPECT_EQ(u.netcount, 1); // the partner send is not counted
    }
    const std::string trace = read_trace();
    EXPECT_NE(trace.find("SendPacket():sento Slave (Second server)"), std::string::npos);
    EXPECT_NE(trace.find("SendPacket():sento Master (Second server)"), std::string::npos);
}

// From entry 1 the record goes to 0, and from any other tested entry to 1, so 4 also leads to 1.
// The move needs a second allowed server, the other-server retry type and an address in entry 1;
// otherwise the index stays.
TEST_F(Net, BumpValuesLegacyAlternation)
{
    struct {
        int maxservers;
        int from;
        int retry;
        bool slave_empty;
        int to;
    } cases[] = {
        {2, 1, RETRY_OTHER_SERVER, false, 0},
        {2, 0, RETRY_OTHER_SERVER, false, 1},
        {2, 4, RETRY_OTHER_SERVER, false, 1},
        {1, 0, RETRY_OTHER_SERVER, false, 0},
        {2, 0, RETRY_SAME_SERVER, false, 0},
        {2, 0, RETRY_OTHER_SERVER, true, 0},
    };
    agentcfg.protocol_version = WKM_PROTOCOL_LEGACY;
    agentcfg.wkm_servers[0].addr = ip(peer_addr[0]);
    agentcfg.wkm_servers[4].addr = ip(peer_addr[3]);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        agentcfg.wkmmaxservers = c.maxservers;
        agentcfg.wkm_servers[1].addr = c.slave_empty ? 0 : ip(peer_addr[1]);
        u.server_idx = c.from;
        u.retry_type = c.retry;
        u.netcount = 2;
        BumpValues(&u);
        EXPECT_EQ(u.server_idx, c.to);
        // BumpValues moves the binding without touching the count, so the next SendPacket still
        // counts as a resend.
        EXPECT_EQ(u.netcount, 2);
    }
}

// Entries 3 and 4 have equal priority and no other entry has an address. Ending at 4 therefore
// shows that the entry just used was passed over.
TEST_F(Net, BumpValuesAsksChooserForAnotherEntry)
{
    agentcfg.server_list_time = 1;
    agentcfg.static_priorities = 1;
    for (int i : {3, 4}) {
        agentcfg.wkm_servers[i].addr = ip(peer_addr[i - 3]);
        agentcfg.wkm_servers[i].qvopts_priority = 8;
    }
    bEvaluateServers = 1;
    u.server_idx = 3;
    u.retry_type = RETRY_OTHER_SERVER;
    BumpValues(&u);
    EXPECT_EQ(u.server_idx, 4);
}

// A 124-byte time answer: taken without any test, so the matching alone
// decides.
Bytes time_answer(unsigned char tag)
{
    // Byte 0 is the message type, byte 1 the version, and the status is stored big-endian from
    // byte 8. The tag in byte 12 makes two answers differ, since an exact repeat of an accepted
    // one is dropped.
    Bytes b(WKM_MSG_SIZE, 0);
    b[0] = (unsigned char)WKM_TIME_REQ;
    b[1] = 2;
    jex_store_be32(&b[8], WKM_STATUS_TIME_OK);
    b[12] = tag;
    return b;
}

// Adds a table in which the address of peer 1 appears in two entries, plus a socket whose address
// appears in none, so the tests can see which entry claims an answer.
class Receive : public Net {
protected:
    int stranger = -1; // 127.0.0.9, in no entry

    void SetUp() override
    {
        Net::SetUp();
        stranger = udp_bound("127.0.0.9", 0);
        ASSERT_GE(stranger, 0);
        // Entry 1 lists peer 1 as an alias, entry 3 as its primary address.
        agentcfg.wkm_servers[0].addr = ip("127.0.0.6");
        agentcfg.wkm_servers[1].addr = ip(peer_addr[0]);
        agentcfg.wkm_servers[1].aliases[2] = ip(peer_addr[1]);
        agentcfg.wkm_servers[3].addr = ip(peer_addr[1]);
        agentcfg.wkm_servers[3].aliases[0] = ip(peer_addr[2]);
        // A non-zero start makes a success event visible, because that event puts the count back
        // to 0.
        agentcfg.wkm_servers[1].consecutive_failures = 3;
        agentcfg.wkm_servers[3].consecutive_failures = 3;
        // Tells CheckResponse to treat what arrives as the answer to a time request.
        u.msg_type = WKM_TIME_REQ;
    }

    void TearDown() override
    {
        close(stranger);
        Net::TearDown();
    }
};

// Follows one record through four accepted or repeated answers and an empty datagram. The order
// matters: each step relies on the entry and the last answer that the step before left.
TEST_F(Receive, TableOrderDecidesTheEntry)
{
    u.server_idx = 3;
    // Fills the buffer with a pattern so that bytes beyond the 124 received must have been cleared
    // by the call to pass the loop below.
    memset(&u.respmsg, 0xEE, sizeof u.respmsg);
    answer_from(peer[1], time_answer(1));
    EXPECT_EQ(check(), 1);
    EXPECT_EQ(u.server_idx, 1); // lower index wins over entry 3's primary
    EXPECT_EQ(AuthServer, 1);
    EXPECT_EQ(AuthSucceed, 1);
    EXPECT_EQ(u.status, WKM_STATUS_TIME_OK);
    EXPECT_EQ(agentcfg.wkm_servers[1].detected_addr, ip(peer_addr[1]));
    // An address is noted for the entry that claimed the datagram, not for others that list it as
    // well.
    EXPECT_EQ(agentcfg.wkm_servers[3].detected_addr, 0u);
    EXPECT_EQ(agentcfg.wkm_servers[1].consecutive_failures, 3); // not the bound entry: no event
    // Only the bytes that arrived are there.
    for (int i = WKM_MSG_SIZE; i < WKM_MSG_ALL_SIZE; ++i)
        ASSERT_EQ(u.respmsg.bytes[i], 0) << i;

    // A repeat of the accepted answer is dropped; AuthSucceed keeps its value.
    answer_from(peer[1], time_answer(1));
    EXPECT_EQ(check(), 0);
    // A dropped repeat is not judged at all. A judged and rejected datagram would have cleared the
    // flag.
    EXPECT_EQ(AuthSucceed, 1);
    // So is an empty datagram.
    answer_from(peer[0], Bytes());
    EXPECT_EQ(check(), 0);
    EXPECT_EQ(AuthSucceed, 1);

    // An alias of entry 3 rebinds the record, still without an event ...
    answer_from(peer[2], time_answer(2));
    EXPECT_EQ(check(), 1);
    // The record was bound to entry 1 when this answer came, so it moves to 3, and the failure
    // count of 3 stays because the answer was not from the bound entry.
    EXPECT_EQ(u.server_idx, 3);
    EXPECT_EQ(agentcfg.wkm_servers[3].consecutive_failures, 3);
    // ... and the next answer from the bound entry raises it.
    answer_from(peer[2], time_answer(3));
    EXPECT_EQ(check(), 1);
    EXPECT_EQ(agentcfg.wkm_servers[3].consecutive_failures, 0);
}

TEST_F(Receive, UnknownSourcesAndRejectedAnswers)
{
    u.server_idx = 3;
    // Set beforehand so that clearing it can be seen; it is 0 after SetUp.
    AuthSucceed = 1;
    answer_from(stranger, time_answer(4));
    EXPECT_EQ(check(), 0);
    EXPECT_EQ(AuthSucceed, 0);
    for (const WKM_SRVR_INFO &e : agentcfg.wkm_servers)
        EXPECT_EQ(e.detected_addr, 0u);

    // Entry 1 takes the datagram and rejects it (a current-protocol answer
    // of version 4): entry 3 is not tried.
    u.msg_type = JEX_KIND_AUTH;
    // The length is that of the larger current layout, and the version byte is then set to 4,
    // which the check for an authentication answer does not accept.
    Bytes bad(WKM_MSG_ALL_SIZE, 0x11);
    bad[1] = 4;
    AuthSucceed = 1;
    answer_from(peer[1], bad);
    EXPECT_EQ(check(), 0);
    EXPECT_EQ(AuthSucceed, 0);
    // A rejected answer must not move the binding.
    EXPECT_EQ(u.server_idx, 3);
    // The source address is noted before the content is judged, so it is there although the answer
    // was refused.
    EXPECT_EQ(agentcfg.wkm_servers[1].detected_addr, ip(peer_addr[1]));
    EXPECT_EQ(agentcfg.wkm_servers[3].detected_addr, 0u);
    EXPECT_NE(read_trace().find("message received did not decrypt ok, assume recv late"), std::string::npos);
}

// Old answers must not be taken for the answer to a new request, yet an answer that crosses with a
// resend must not be lost.
TEST_F(Receive, QueuedAnswersDrainedBeforeNewRequest)
{
    // Gives the ordinary request a destination; without an active address it would be aborted.
    agentcfg.wkm_servers[1].active_addr = ip(peer_addr[0]);
    u.server_idx = 1;
    // Left over from an earlier exchange.
    answer_from(peer[1], time_answer(5));
    answer_from(peer[0], time_answer(6));
    InitPacket(&u, 0);
    ASSERT_EQ(SendPacket(&u), 0);
    // A wait of 0 ms suffices, since answer_from had already seen both datagrams arrive.
    EXPECT_FALSE(readable(u.sock, 0));
    EXPECT_EQ(count_arrivals(peer[0], 100), 1);

    // A resend keeps what is queued: it may be the answer.
    answer_from(peer[0], time_answer(7));
    // The retry type is still the same-server one, so the entry stays at 1 and the netcount of 1
    // makes the next send a resend.
    BumpValues(&u);
    ASSERT_EQ(SendPacket(&u), 0);
    EXPECT_EQ(u.netcount, 2);
    EXPECT_TRUE(readable(u.sock, 0));
    EXPECT_EQ(check(), 1);
    // Tag 7 proves that the queued answer was read and not one of the earlier two, 5 and 6.
    EXPECT_EQ(u.respmsg.bytes[12], 7);
}

// The test for repeats holds within one request. If it outlived InitPacket and the first send, a
// server giving the same bytes twice would appear silent to the second request.
TEST_F(Receive, SameAnswerToANewRequestIsTaken)
{
    agentcfg.wkm_servers[1].active_addr = ip(peer_addr[0]);
    u.server_idx = 1;
    InitPacket(&u, 0);
    ASSERT_EQ(SendPacket(&u), 0);
    answer_from(peer[0], time_answer(8));
    EXPECT_EQ(check(), 1);
    // The same bytes again while the request is in flight: a repeat.
    answer_from(peer[0], time_answer(8));
    EXPECT_EQ(check(), 0);
    // A new request: the same bytes are its answer.
    InitPacket(&u, 0);
    ASSERT_EQ(SendPacket(&u), 0);
    // Both requests are counted here because peer 0 was not read after the first one.
    EXPECT_EQ(count_arrivals(peer[0], 100), 2);
    answer_from(peer[0], time_answer(8));
    EXPECT_EQ(check(), 1);
}

TEST_F(Net, LegacyRecordUnderRaisedConfiguration)
{
    // The configuration was raised to the current protocol while this record
    // keeps the legacy layout: without an active address it still reaches
    // the address that answered its time request.
    const int idx = 0;
    agentcfg.protocol_version = WKM_PROTOCOL_CURRENT;
    WKM_SRVR_INFO &e = agentcfg.wkm_servers[idx];
    memset(&e, 0, sizeof e);
    e.addr = ip(peer_addr[0]);
    e.detected_addr = ip(peer_addr[1]);
    refresh_server_addr(idx);
    u.server_idx = idx;
    u.bAutodetectAllowed = 0;

    // The rows keep the configuration and the entry and vary just the record: its version and
    // whether it was downgraded.
    struct Case { int protocol; QV_BOOL downgraded; unsigned expect; } cases[] = {
        {WKM_PROTOCOL_LEGACY, 0, 0b0010},
        {WKM_PROTOCOL_LEGACY, 1, 0},   // downgraded: found its active address itself
        {WKM_PROTOCOL_CURRENT, 0, 0},
    };
    for (const Case &c : cases) {
        u.protocol_version = (QV_CHAR)c.protocol;
        u.downgraded = c.downgraded;
        InitPacket(&u, 0);
        // The return value is not looked at, because two of the three rows have nowhere to send;
        // the mask below tells the outcome.
        SendPacket(&u);
        // Bit 1 is the detected address. Bit 0 would mean that the request had gone to the primary
        // address instead.
        EXPECT_EQ(arrivals(), c.expect) << c.protocol << " " << c.downgraded;
    }
}

// Checks the printed form of a request whose fields are filled to their limits, so a dump that
// trusted a terminator or the stated count would read too far.
TEST(Dump, AuthenticationRequest)
{
    sUSER v;
    memset(&v, 0, sizeof v);
    WKM_MSG_ALL &m = v.unencrypted_req;
    m.hdr.message_type = (char)WKM_REQ_AUTH_4;
    m.hdr.protocol_version = 5;
    m.hdr.encode = ENCODE_WPCODE_SHA1;
    m.hdr.high_protocol_version = 5;
    memset(m.auth4.username, 'u', sizeof m.auth4.username); // full: not terminated
    jex_store_be32(&m.auth4.request_node_secret, 1);
    memcpy(m.auth4.passcode, "4711902113", 10);
    m.auth4.segcount = 200; // more than the area holds
    // The area runs from byte 132 to 452, which is 320 bytes or 40 segments of 8. They are
    // numbered from 0, so the dump must stop after 39 whatever segcount says.
    for (size_t off = 132; off + 8 <= 452; off += 8) {
        m.bytes[off + 1] = SEG_SERVER_LIST;
        m.bytes[off + 4] = 0;
    }

    testing::internal::CaptureStdout();
    displayMsgPacket(&v);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Dump message packet \n=================== \n==============\nHeader Block  \n"), 0u);
    EXPECT_NE(out.find("Message type: WKM_REQ_AUTH_4 \n"), std::string::npos);
    EXPECT_NE(out.find("Encode: ENCODE_WPCODE_SHA1 \n"), std::string::npos);
    EXPECT_NE(out.find("Username: {" + std::string(64, 'u') + "} \n"), std::string::npos);
    EXPECT_NE(out.find("Request node secret: TRUE \n"), std::string::npos);
    EXPECT_NE(out.find("Segment count: 200 \n"), std::string::npos);
    EXPECT_NE(out.find("  Segment 39 \n"), std::string::npos); // the last that fits
    EXPECT_EQ(out.find("  Segment 40 \n"), std::string::npos);
    // The passcode is in the message but must not appear in the output.
    EXPECT_EQ(out.find("4711902113"), std::string::npos);
    const std::string tail = "  ========== \n=================== \n";
    EXPECT_EQ(out.compare(out.size() - tail.size(), tail.size(), tail), 0);

    // Any other type: the header only, between the rulers.
    m.hdr.message_type = (char)WKM_CLIENT_AUTH_4;
    // A value without a name is printed as a number.
    m.hdr.encode = 9;
    testing::internal::CaptureStdout();
    displayMsgPacket(&v);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Encode: 9 \n"), std::string::npos);
    EXPECT_EQ(out.find("Username"), std::string::npos);
}

} // namespace
