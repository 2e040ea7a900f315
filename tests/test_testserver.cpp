// Self-tests of the test server: requests built here by hand from the
// datagram layouts, answers opened here with the ciphersuite, so that the
// server's decoding and answers are right on their own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "j5_crc_algor.h"
#include "j5_cryptlib.h"
#include "jex_bytes.h"
#include "jex_platform.h"
#include "jex_settings.h"
#include "jextestsrv.h"
#include "proto_mac.h"
#include "qvcrypt.h"
#include "qvsum.h"
#include "test_support.h"
#include "utlhash.h"

namespace {

// Plays the client against a jts::Server on the loopback interface. A typical test starts a server
// from Cfg, optionally queues a scripted action with Push, builds a request in clear, protects it
// and sends it through Client. It then opens the answer with the keys the client side knows and
// checks what the server recorded in Requests. The clear image is kept beside the protected one,
// because protection works in place and both sides are compared with it. Actions are pushed before
// the request is sent, so that they are waiting when it arrives.
const uint8_t kSecret[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                             0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};

struct Client {
    int fd = -1;
    sockaddr_in srv{};
    Client(uint16_t port)
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me);
        srv.sin_family = AF_INET;
        srv.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        srv.sin_port = htons(port);
    }
    ~Client() { close(fd); }
    struct Got { std::vector<uint8_t> b; sockaddr_in from; double ms; };
    // Every datagram that arrives within `ms` after sending; once `enough`
    // have come, only a short while longer for a surplus one.
    std::vector<Got> Collect(const std::vector<uint8_t> &req, int ms, size_t enough = 16)
    {
        std::vector<Got> out;
        sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr *>(&srv), sizeof srv);
        long long t0 = jex_gethrtime();
        for (int i = 0; i < 16; i++) {
            int left = ms - static_cast<int>((jex_gethrtime() - t0) / 1000000);
            if (out.size() >= enough) left = std::min(left, 100);
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) break;
            Got g{std::vector<uint8_t>(2048), {}, 0};
            socklen_t fl = sizeof g.from;
            ssize_t n = recvfrom(fd, g.b.data(), g.b.size(), 0,
                                 reinterpret_cast<sockaddr *>(&g.from), &fl);
            g.b.resize(n > 0 ? static_cast<size_t>(n) : 0);
            g.ms = static_cast<double>(jex_gethrtime() - t0) / 1e6;
            out.push_back(g);
        }
        return out;
    }
    uint16_t LocalPort() const
    {
        sockaddr_in me{};
        socklen_t l = sizeof me;
        getsockname(fd, reinterpret_cast<sockaddr *>(&me), &l);
        return me.sin_port;
    }
    std::vector<uint8_t> Ask(const std::vector<uint8_t> &req)
    {
        sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr *>(&srv), sizeof srv);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) return {};
        std::vector<uint8_t> b(2048);
        ssize_t n = recv(fd, b.data(), b.size(), 0);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }
};

// Protects or opens, in place, the window of len bytes that starts at offset w of a 508-byte
// datagram, under a 16-byte key. For example, w = 8 and len = 456 cover bytes 8 to 463. The result
// is false when opening fails, as it must under a wrong key.
bool Suite2(bool protect, uint8_t *buf, int w, int len, const uint8_t *key)
{
    JEX5_BUFFER_DESCRIPTOR pd = {buf, 508, buf + w, static_cast<uint32_t>(len)};
    return JEX5_suite2_once(protect, key, 16, &pd) == 0;
}

// Current-protocol authentication request, type 92: header, user name,
// request_node_secret, wpcode, stamps, passcode, two request segments
// (server list and capability), trailer at 452.  Returns the clear image.
std::vector<uint8_t> AuthRequest(bool with_secret, const char *pinprn, uint8_t block[80])
{
    std::vector<uint8_t> m(508);
    // The pattern gives fields that are not set below a known content other than zero. The eight
    // nonce bytes at 452 come from it, and the tests look for them in the answer.
    for (size_t i = 0; i < m.size(); i++) m[i] = static_cast<uint8_t>(i * 7 + 3);
    m[0] = 92;
    m[1] = 5;
    jex_store_be16(&m[2], 0x1234);
    m[4] = with_secret ? 3 : 2;
    m[5] = 5;
    m[6] = 0;
    m[7] = 0;
    memset(&m[8], 0, 64);
    memcpy(&m[8], "alice", 5);
    jex_store_be32(&m[72], with_secret ? 0 : 1);
    jex_store_be32(&m[92], 1000);
    jex_store_be32(&m[96], 2000);
    // With a node secret the passcode itself travels in bytes 108 to 123 under the protection, so
    // it can be 16 characters at most. block is not used on this path and may be null.
    if (with_secret) {
        memset(&m[108], 0, 16);
        memcpy(&m[108], pinprn, strlen(pinprn));
    } else {
        char pc[32] = {0};
        strncpy(pc, pinprn, sizeof pc - 1);
        char empty[1] = {0};
        in_addr a{};
        a.s_addr = htonl(INADDR_LOOPBACK);
        // Hashes the passcode, client address and current minute into the caller's 80-byte block.
        // Its first 16 bytes go into the request, the last 16 become the request key, and those at
        // 0 and 16 are the answer keys for codes 0 and 1.
        algor5(pc, empty, &a, static_cast<time_t>(jex_time_now() / 60),
               reinterpret_cast<passkey *>(block));
        memcpy(&m[76], block, 16);
    }
    m[124] = 2;
    // Two segments: the first is 8 bytes without data, the second an 8-byte head with 8 data
    // bytes, 24 bytes in all.
    const uint8_t segs[] = {'A', 1, 1, 'B', 0, 0, 0, 0, 'A', 4, 1, 'B', 8, 0, 0, 0,
                            0, 0, 0, 0, 0, 0, 0, 0};
    memcpy(&m[132], segs, sizeof segs);
    // The CRC comes last because it covers the 460 bytes before it, nonce included. It ends at
    // 464, which is where the protected window of the requests ends too.
    jex_store_be32(&m[460], crc_normal(m.data(), 460));
    return m;
}

// One user whose passcode is the PIN followed by a token code, so "1234111111" is right, while
// "1234999999" has a wrong token and "9999111111" a wrong PIN. max_seconds ends a server thread
// that a failed test leaves waiting.
jts::Config Cfg()
{
    jts::Config c;
    memcpy(c.node_secret, kSecret, 16);
    jts::User u;
    u.name = "alice";
    u.pin = "1234";
    u.tokens = {"111111", "222222"};
    c.users.push_back(u);
    c.max_seconds = 30;
    return c;
}

TEST(TestServer, LegacyTimeAnswer)
{
    // A scripted time of 0 is a real answer. -1 asks for the server's clock plus the configured
    // offset, here an hour ahead.
    struct Case { int64_t scripted; int32_t offset; bool from_clock; } cases[] = {
        {1234567, 0, false}, {0, 0, false}, {-1, 3600, true}};
    for (const Case &c : cases) {
        jts::Config cfg = Cfg();
        cfg.clock_offset = c.offset;
        jts::Server s(cfg);
        std::string err;
        ASSERT_TRUE(s.Start(&err)) << err;
        jts::Action a;
        a.kind = jts::TIME;
        a.server_time = c.scripted;
        s.Push(0, a);
        Client cl(s.Port());
        std::vector<uint8_t> req(124, 0);
        req[0] = 103;
        req[1] = 5;
        jex_store_be16(&req[2], 16);
        req[5] = 5;
        std::vector<uint8_t> ans = cl.Ask(req);
        ASSERT_EQ(ans.size(), 124u);
        EXPECT_EQ(jex_load_be32(&ans[8]), 10u);
        int64_t t = static_cast<int32_t>(jex_load_be32(&ans[12]));
        if (c.from_clock) {
            // Five seconds of tolerance cover the time that passes between the answer and this
            // check.
            EXPECT_NEAR(static_cast<double>(t), static_cast<double>(jex_time_now() + c.offset), 5.0);
        } else {
            EXPECT_EQ(t, c.scripted);
        }
        std::vector<jts::Request> r = s.Requests();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].kind, jts::RK_TIME);
        EXPECT_EQ(r[0].shape, 2);
        EXPECT_EQ(r[0].raw, req);
    }
}

TEST(TestServer, CurrentAuthWithNodeSecret)
{
    // passcode, action, expected status, whether the trailer echo holds
    struct Case { const char *pinprn; jts::Action a; uint32_t status; bool nonce_ok, crc_ok, id_ok; };
    // db keeps the default action, which lets the server judge the passcode against its user list.
    jts::Action db, wn, wc, wi;
    wn.wrong_nonce = wc.wrong_crc = wi.wrong_app_id = true;
    // The damaged answers are forced to ACCEPT, so the status stays 25 and just the one spoilt
    // field differs from a good answer.
    wn.kind = wc.kind = wi.kind = jts::ACCEPT;
    Case cases[] = {{"1234111111", db, 25, true, true, true},
                    {"1234999999", db, 1, true, true, true},
                    {"1234111111", wn, 25, false, true, true},
                    {"1234111111", wc, 25, true, false, true},
                    {"1234111111", wi, 25, true, true, false}};
    for (const Case &c : cases) {
        jts::Server s(Cfg());
        std::string err;
        ASSERT_TRUE(s.Start(&err)) << err;
        s.Push(0, c.a);
        Client cl(s.Port());
        std::vector<uint8_t> clear = AuthRequest(true, c.pinprn, nullptr);
        std::vector<uint8_t> req = clear;
        // Bytes 0 to 7 stay in clear, and the window runs from there to the end of the CRC.
        ASSERT_TRUE(Suite2(true, req.data(), 8, 464 - 8, kSecret));
        std::vector<uint8_t> ans = cl.Ask(req);
        ASSERT_EQ(ans.size(), 508u);
        // The signed cast makes a version byte with its top bit set negative, so it would fail.
        EXPECT_GE(static_cast<int8_t>(ans[1]), 5);
        // The request's id 0x1234 comes back in the clear header and can be read before the answer
        // is opened.
        EXPECT_EQ(ans[2] == 0x12 && ans[3] == 0x34, c.id_ok);
        ASSERT_TRUE(Suite2(false, ans.data(), 8, 500, kSecret));
        uint32_t st = jex_load_be32(&ans[8]);
        EXPECT_EQ(st, c.status) << c.pinprn;
        // The trailer lies at 436 in an accepting answer and at 20 in a refusal. It holds the 8
        // echoed nonce bytes and then the CRC of all that precedes it: for 20, bytes 0 to 27 with
        // the CRC at 28.
        size_t L = st == 25 ? 436 : 20;
        EXPECT_EQ(memcmp(&ans[L], &clear[452], 8) == 0, c.nonce_ok);
        EXPECT_EQ(crc_normal(ans.data(), L + 8) == jex_load_be32(&ans[L + 8]), c.crc_ok);
        std::vector<jts::Request> r = s.Requests();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_TRUE(r[0].decrypted);
        EXPECT_EQ(r[0].protect_start, 8);
        EXPECT_EQ(r[0].trailer_at, 452);
        EXPECT_TRUE(r[0].crc_ok);
        EXPECT_EQ(r[0].user, "alice");
        EXPECT_EQ(r[0].request_node_secret, 0);
        EXPECT_EQ(r[0].seg_types, (std::vector<int>{1, 4}));
        ASSERT_EQ(r[0].clear.size(), 508u);
        EXPECT_EQ(0, memcmp(r[0].clear.data(), clear.data(), 464));
        // The client already holds the node secret, so it must not be handed out again.
        EXPECT_FALSE(s.DeliveredNodeSecret());
    }
}

TEST(TestServer, CurrentAuthWithoutNodeSecret)
{
    // Right passcode: answer under code 1 with the node secret; scripted
    // code-0 denial; wrong PIN: the block cannot be found, so the nonce is
    // unknown and the code-0 answer cannot echo it.
    jts::Action db, code0;
    code0.kind = jts::DENY;
    code0.key = jts::KEY_CODE0;
    struct Case { const char *pinprn; jts::Action a; int code; uint32_t status; bool recovered, delivered; };
    Case cases[] = {{"1234111111", db, 1, 25, true, true},
                    {"1234111111", code0, 0, 1, true, false},
                    {"9999111111", db, 0, 1, false, false}};
    for (const Case &c : cases) {
        jts::Server s(Cfg());
        std::string err;
        ASSERT_TRUE(s.Start(&err)) << err;
        s.Push(0, c.a);
        Client cl(s.Port());
        uint8_t block[80];
        std::vector<uint8_t> clear = AuthRequest(false, c.pinprn, block);
        std::vector<uint8_t> req = clear;
        // Protection starts at 92, because the server needs the 16 hash bytes at 76 in clear to
        // find the passcode and derive the same block.
        ASSERT_TRUE(Suite2(true, req.data(), 92, 464 - 92, block + 64));
        EXPECT_EQ(0, memcmp(req.data(), clear.data(), 92));
        std::vector<uint8_t> ans = cl.Ask(req);
        ASSERT_EQ(ans.size(), 508u);
        std::vector<uint8_t> other = ans;
        // The answer must not open under the other code. The attempt runs on a copy because
        // opening works in place and could spoil the answer for the real key. For code 1 this
        // tries block + 0, for code 0 block + 16.
        EXPECT_FALSE(Suite2(false, other.data(), 8, 500, block + 16 * (1 - c.code)));
        ASSERT_TRUE(Suite2(false, ans.data(), 8, 500, block + 16 * c.code));
        EXPECT_EQ(jex_load_be32(&ans[8]), c.status);
        size_t L = c.status == 25 ? 436 : 20;
        EXPECT_EQ(memcmp(&ans[L], &clear[452], 8) == 0, c.recovered);
        EXPECT_EQ(crc_normal(ans.data(), L + 8), jex_load_be32(&ans[L + 8]));
        if (c.delivered) {
            // An accepting answer carries the node secret at byte 76, readable only after the
            // answer has been opened.
            EXPECT_EQ(0, memcmp(&ans[76], kSecret, 16));
        }
        EXPECT_EQ(s.DeliveredNodeSecret(), c.delivered);
        std::vector<jts::Request> r = s.Requests();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].protect_start, 92);
        EXPECT_EQ(r[0].passcode_recovered, c.recovered);
        if (c.recovered) {
            EXPECT_EQ(r[0].client_addr, htonl(INADDR_LOOPBACK));
            // One minute of tolerance allows for the clock passing a full minute between hashing
            // and this check.
            EXPECT_NEAR(r[0].passcode_minute, static_cast<double>(jex_time_now() / 60), 1.0);
            ASSERT_TRUE(r[0].decrypted);
            EXPECT_EQ(0, memcmp(r[0].clear.data(), clear.data(), 464));
        }
    }
}

std::vector<uint8_t> TimeRequest()
{
    std::vector<uint8_t> req(124, 0);
    req[0] = 103;
    req[1] = 5;
    jex_store_be16(&req[2], 16);
    req[5] = 5;
    return req;
}

TEST(TestServer, DeliveryFaults)
{
    jts::Action silent, twice, alias, late, cut, junk;
    silent.kind = jts::SILENT;
    twice.copies = 2;
    alias.from_server = 1;
    late.delay_ms = 300;
    cut.truncate_to = 50;
    junk.kind = jts::GARBAGE;
    junk.garbage_len = 77;
    struct Case { jts::Action a; size_t answers, size; const char *src; double min_ms; };
    Case cases[] = {{silent, 0, 0, "", 0},         {twice, 2, 124, "127.0.0.1", 0},
                    {alias, 1, 124, "127.0.0.2", 0}, {late, 1, 124, "127.0.0.1", 250},
                    {cut, 1, 50, "127.0.0.1", 0},    {junk, 1, 77, "127.0.0.1", 0}};
    jts::Config cfg = Cfg();
    cfg.addrs = {"127.0.0.1", "127.0.0.2"};
    jts::Server s(cfg);
    std::string err;
    ASSERT_TRUE(s.Start(&err)) << err;
    for (const Case &c : cases) {
        s.Push(0, c.a);
        Client cl(s.Port());
        std::vector<Client::Got> got = cl.Collect(TimeRequest(), 30000, c.answers);
        ASSERT_EQ(got.size(), c.answers);
        for (const Client::Got &g : got) {
            EXPECT_EQ(g.b.size(), c.size);
            char src[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &g.from.sin_addr, src, sizeof src);
            EXPECT_STREQ(src, c.src);
            EXPECT_GE(g.ms, c.min_ms);
        }
    }
    EXPECT_EQ(s.RequestCount(), 6u);
}

// Legacy authentication with a node secret: the request's bytes 76 to 123
// are enciphered under the node secret with the checksum in byte 123; the
// answer is enciphered whole under legacy code 1.  A stamped request (96)
// gets the answer MAC in the node secret field, an unstamped one (101) the
// server's copy of the node secret.
TEST(TestServer, LegacyAuthWithNodeSecret)
{
    for (int type : {96, 101}) {
        jts::Server s(Cfg());
        std::string err;
        ASSERT_TRUE(s.Start(&err)) << err;
        Client cl(s.Port());
        // The hash input is 40 bytes: the passcode zero-filled to 32, then the minute and the
        // client address as four bytes each.
        uint8_t in[40] = {0}, codes[64];
        int32_t minute = static_cast<int32_t>(jex_time_now() / 60);
        memcpy(in, "1234111111", 10);
        jex_store_be32(in + 32, static_cast<uint32_t>(minute));
        jex_store_be32(in + 36, 0x7f000001u);  // 127.0.0.1 as its four bytes
        // Of the 64 hash bytes, the first 16 go into the request and the next 16, code 1, decipher
        // the answer.
        qvi_int_f2hash(codes, 64, in, 40);
        // The two low bits of the first byte are replaced by the minute modulo 4. With 0x5D and a
        // minute ending in binary 11, this gives 0x5C + 3 = 0x5F. It has to happen before codes is
        // copied into the request.
        codes[0] = static_cast<uint8_t>((codes[0] & 0xFC) + (minute & 3));
        std::vector<uint8_t> req(124, 0);
        req[0] = static_cast<uint8_t>(type);
        req[1] = 2;
        jex_store_be16(&req[2], 16);
        req[5] = 5;
        memcpy(&req[8], "alice", 5);
        memcpy(&req[76], codes, 16);
        if (type == 96) {
            jex_store_be32(&req[92], 1111);
            jex_store_be32(&req[96], 2222);
            req[104] = 1;
        }
        // Kept before the checksum and the encipherment, so byte 123 is still zero here and the
        // comparison at the end stops short of it.
        std::vector<uint8_t> clear = req;
        // The checksum must be stored before enciphering, since it is part of the 48 enciphered
        // bytes: 76 + 48 = 124, the end of the datagram.
        req[123] = compute_checksum(reinterpret_cast<char *>(&req[76]), 48);
        qv_encipher(&req[76], const_cast<uint8_t *>(kSecret), 48, ALG_QVI);
        std::vector<uint8_t> ans = cl.Ask(req);
        ASSERT_EQ(ans.size(), 124u);
        qv_decipher(ans.data(), codes + 16, 124, ALG_QVI);
        // The checksum holds only for the deciphered bytes, so this also shows that the answer was
        // enciphered under code 1.
        ASSERT_EQ(checksum(reinterpret_cast<char *>(ans.data()), 124), 1);
        // The legacy protocol reports success as 0, where the current one uses 25.
        EXPECT_EQ(jex_load_be32(&ans[8]), 0u);
        if (type == 96) {
            // The unions lay the message structures over raw bytes. The MAC is computed from the
            // clear request and from the deciphered answer, whose 124 bytes are extended with
            // zeros to the 508 of the larger structure.
            union { WKM_MSG m; uint8_t b[124]; } rq;
            union { WKM_MSG_ALL m; uint8_t b[508]; } an;
            memcpy(rq.b, clear.data(), 124);
            memset(an.b, 0, sizeof an.b);
            memcpy(an.b, ans.data(), 124);
            in_addr me{};
            me.s_addr = htonl(INADDR_LOOPBACK);
            uint8_t mac[8];
            vQV_WKM_REQ_AUTH_OK_MAC(kSecret, me, cl.LocalPort(), &rq.m, &an.m, mac);
            EXPECT_EQ(0, memcmp(&ans[76], mac, 8));
        } else {
            EXPECT_EQ(0, memcmp(&ans[76], kSecret, 16));
        }
        std::vector<jts::Request> r = s.Requests();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_TRUE(r[0].checksum_ok);
        EXPECT_TRUE(r[0].passcode_recovered);
        EXPECT_EQ(r[0].protect_start, 76);
        EXPECT_EQ(0, memcmp(r[0].clear.data(), clear.data(), 123));
    }
}

// Name lock: the request (type 91, 100 bytes) is protected from byte 8 under
// the node secret; the acknowledgement is clear, 16 bytes, with the nonce
// XOR random1 and the CRC of bytes 0 to 23 behind it.
TEST(TestServer, NameLockAck)
{
    jts::Server s(Cfg());
    std::string err;
    ASSERT_TRUE(s.Start(&err)) << err;
    Client cl(s.Port());
    std::vector<uint8_t> req(508);
    // The pattern supplies random1 in bytes 8 to 15 and the nonce in bytes 100 to 107, neither of
    // which is set below.
    for (size_t i = 0; i < req.size(); i++) req[i] = static_cast<uint8_t>(i * 13 + 1);
    req[0] = 91;
    req[1] = 5;
    req[4] = 3;
    req[5] = 5;
    req[6] = req[7] = 0;
    memset(&req[16], 0, 64);
    memcpy(&req[16], "alice", 5);
    // The CRC covers bytes 0 to 107 and ends at 112, which is also the end of the protected
    // window.
    jex_store_be32(&req[108], crc_normal(req.data(), 108));
    std::vector<uint8_t> clear = req;
    ASSERT_TRUE(Suite2(true, req.data(), 8, 112 - 8, kSecret));
    std::vector<uint8_t> ans = cl.Ask(req);
    ASSERT_EQ(ans.size(), 508u);
    // The fields are read straight from the received bytes, with no opening step.
    EXPECT_EQ(jex_load_be32(&ans[8]), 27u);
    EXPECT_NEAR(static_cast<double>(jex_load_be32(&ans[12])), static_cast<double>(jex_time_now()), 5.0);
    // For i = 0 the pattern gives 0x15 at byte 100 and 0x69 at byte 8, so the answer must hold
    // 0x7C at byte 16. The server can produce this only after opening the request.
    for (int i = 0; i < 8; i++) EXPECT_EQ(ans[16 + i], clear[100 + i] ^ clear[8 + i]) << i;
    EXPECT_EQ(crc_normal(ans.data(), 24), jex_load_be32(&ans[24]));
    std::vector<jts::Request> r = s.Requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].kind, jts::RK_LOCK_NAME);
    EXPECT_EQ(r[0].user, "alice");
    EXPECT_EQ(r[0].trailer_at, 100);
    EXPECT_TRUE(r[0].crc_ok);
}

// Odd datagrams are recorded and answered without harm; the hard time
// limit stops the thread by itself.
TEST(TestServer, OddDatagramsAndTimeLimit)
{
    jts::Config cfg = Cfg();
    cfg.max_seconds = 3;
    jts::Server s(cfg);
    std::string err;
    ASSERT_TRUE(s.Start(&err)) << err;
    Client cl(s.Port());
    for (size_t n : {size_t{0}, size_t{3}, size_t{124}, size_t{508}, size_t{600}}) {
        std::vector<uint8_t> junk(n);
        for (size_t i = 0; i < n; i++) junk[i] = static_cast<uint8_t>(i * 31 + n);
        if (n > 0) junk[0] = 92;
        cl.Collect(junk, 100);
    }
    EXPECT_TRUE(s.WaitForRequests(5, 3000));
    for (int i = 0; i < 3000 && s.Running(); i++) usleep(10000);
    EXPECT_FALSE(s.Running());
}

TEST(TestServer, ActionSpecs)
{
    jts::Action a;
    std::string err;
    ASSERT_TRUE(jts::ParseAction("newpin,mode=3,min=5,max=7,alnum=1,syspin=ab12,only=auth", &a, &err)) << err;
    EXPECT_EQ(a.kind, jts::NEW_PIN);
    EXPECT_EQ(a.pin_mode, 3);
    EXPECT_EQ(a.min_len, 5);
    EXPECT_EQ(a.max_len, 7);
    EXPECT_EQ(a.alnum, 1);
    EXPECT_EQ(a.system_pin, "ab12");
    EXPECT_EQ(a.only_kind, jts::RK_AUTH);
    ASSERT_TRUE(jts::ParseAction("accept,srvlist=77/127.0.0.9:1:64:127.0.0.10,cap=01020304,"
                                 "srvstatus=127.0.0.9/1/128/srv9,twice,from=1,delay=20",
                                 &a, &err)) << err;
    // Segments are kept in the order in which the text names them: server list, capability, server
    // status.
    ASSERT_EQ(a.segments.size(), 3u);
    EXPECT_EQ(a.segments[0].size(), 240u);
    EXPECT_EQ(jex_load_be32(&a.segments[0][16]), 77u);
    // The numbers of the text appear as bytes: 64 becomes 0x40 here, and the 128 of the status
    // entry becomes 0x80 in the third segment.
    EXPECT_EQ(a.segments[0][24], 0x40);
    EXPECT_EQ(a.segments[0][28], 127);
    EXPECT_EQ(a.segments[1].size(), 136u);
    EXPECT_EQ(a.segments[1][12], 1);
    EXPECT_EQ(a.segments[2].size(), 96u);
    EXPECT_EQ(a.segments[2][13], 0x80);
    EXPECT_EQ(a.copies, 2);
    EXPECT_EQ(a.from_server, 1);
    EXPECT_EQ(a.delay_ms, 20);
    // In turn: an unknown action, a count that is not a number, a capability of two bytes where
    // the accepted one has four, and an unknown option.
    for (const char *bad : {"nonsense", "deny,count=x", "accept,cap=0102", "time,frob=1"})
        EXPECT_FALSE(jts::ParseAction(bad, &a, &err)) << bad;
}

TEST(TestServer, NodeSecretFileForms)
{
    std::string hex;
    for (uint8_t b : kSecret) {
        char t[3];
        snprintf(t, sizeof t, "%02x", b);
        hex += t;
    }
    // Imitates the client's own 512-byte file: filler, with the node secret enciphered in the 16
    // bytes at offset 64.
    std::vector<uint8_t> client(512, 0x5a);
    memcpy(&client[64], kSecret, 16);
    uint8_t key[8];
    // The key is copied to a local array because qv_encipher takes a pointer to non-const bytes.
    memcpy(key, JEX_SETTING_NODE_SECRET_KEY, 8);
    qv_encipher(&client[64], key, 16, ALG_QVI);
    // The forms differ in length: 32 hex digits, 16 raw bytes or 512 bytes of client file. A file
    // of 511 bytes fits none of them and must be refused.
    struct Case { std::vector<uint8_t> bytes; bool ok; } cases[] = {
        {std::vector<uint8_t>(hex.begin(), hex.end()), true},
        {std::vector<uint8_t>(kSecret, kSecret + 16), true},
        {client, true},
        {std::vector<uint8_t>(511, 0), false}};
    std::string path = jextest::tmp_path("ts_secret");
    for (const Case &c : cases) {
        // Opening with "wb" truncates the file, so a shorter form leaves nothing behind from the
        // case before it.
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(c.bytes.data(), 1, c.bytes.size(), f);
        fclose(f);
        uint8_t got[16] = {0};
        std::string err;
        ASSERT_EQ(jts::ReadNodeSecretFile(path, got, &err), c.ok) << err;
        if (c.ok) {
            EXPECT_EQ(0, memcmp(got, kSecret, 16));
        }
    }
    remove(path.c_str());
}

} // namespace

// A datagram that reached the server is never reported quiet before it has
// been handled, however the server's thread and the waiting one interleave:
// each round's request is on record as soon as WaitQuiet says so.
TEST(TestServer, QuietOnlyOnceEachDatagramIsHandled)
{
    jts::Server s(Cfg());
    std::string err;
    ASSERT_TRUE(s.Start(&err)) << err;
    Client cl(s.Port());
    const uint8_t junk[3] = {92, 1, 2};
    for (size_t round = 1; round <= 2000; round++) {
        ASSERT_EQ(static_cast<ssize_t>(sizeof junk),
                  sendto(cl.fd, junk, sizeof junk, 0, reinterpret_cast<sockaddr *>(&cl.srv), sizeof cl.srv));
        // Waits starting at every point of the server's wake-up and
        // receive, a microsecond apart.
        const long long start = jex_gethrtime();
        while (jex_gethrtime() - start < static_cast<long long>(round % 100) * 1000) {
        }
        ASSERT_TRUE(s.WaitQuiet(30000)) << "round " << round;
        ASSERT_EQ(round, s.RequestCount()) << "round " << round;
    }
}
