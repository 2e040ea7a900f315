// Self-tests of the test server: requests built here by hand from the
// datagram layouts, answers opened here with the ciphersuite, so that the
// server's decoding and answers are right on their own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "j5_crc_algor.h"
#include "j5_cryptlib.h"
#include "jex_bytes.h"
#include "jex_platform.h"
#include "jextestsrv.h"

namespace {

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
    std::vector<uint8_t> Ask(const std::vector<uint8_t> &req)
    {
        sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr *>(&srv), sizeof srv);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) return {};
        std::vector<uint8_t> b(2048);
        ssize_t n = recv(fd, b.data(), b.size(), 0);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }
};

bool Suite2(bool protect, uint8_t *buf, int w, int len, const uint8_t *key)
{
    uint8_t k[16];
    memcpy(k, key, 16);
    JEX5_BUFFER_DESCRIPTOR kd = {k, 16, k, 16};
    void *ctx = nullptr;
    if (JEX5_crypto_init_context(2, &kd, &ctx) != 0) return false;
    JEX5_BUFFER_DESCRIPTOR pd = {buf, 508, buf + w, static_cast<uint32_t>(len)};
    int rc = protect ? JEX5_encrypt_packet(ctx, &pd) : JEX5_decrypt_packet(ctx, &pd);
    JEX5_crypto_destroy_context(ctx);
    return rc == 0;
}

// Current-protocol authentication request, type 92: header, user name,
// request_node_secret, wpcode, stamps, passcode, two request segments
// (server list and capability), trailer at 452.  Returns the clear image.
std::vector<uint8_t> AuthRequest(bool with_secret, const char *pinprn, uint8_t block[80])
{
    std::vector<uint8_t> m(508);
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
    if (with_secret) {
        memset(&m[108], 0, 16);
        memcpy(&m[108], pinprn, strlen(pinprn));
    } else {
        char pc[32] = {0};
        strncpy(pc, pinprn, sizeof pc - 1);
        char empty[1] = {0};
        in_addr a{};
        a.s_addr = htonl(INADDR_LOOPBACK);
        algor5(pc, empty, &a, static_cast<time_t>(jex_time_now() / 60),
               reinterpret_cast<passkey *>(block));
        memcpy(&m[76], block, 16);
    }
    m[124] = 2;
    const uint8_t segs[] = {'A', 1, 1, 'B', 0, 0, 0, 0, 'A', 4, 1, 'B', 8, 0, 0, 0,
                            0, 0, 0, 0, 0, 0, 0, 0};
    memcpy(&m[132], segs, sizeof segs);
    jex_store_be32(&m[460], crc_normal(m.data(), 460));
    return m;
}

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
        if (c.from_clock)
            EXPECT_NEAR(static_cast<double>(t), static_cast<double>(jex_time_now() + c.offset), 5.0);
        else
            EXPECT_EQ(t, c.scripted);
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
    jts::Action db, wn, wc, wi;
    wn.wrong_nonce = wc.wrong_crc = wi.wrong_app_id = true;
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
        ASSERT_TRUE(Suite2(true, req.data(), 8, 464 - 8, kSecret));
        std::vector<uint8_t> ans = cl.Ask(req);
        ASSERT_EQ(ans.size(), 508u);
        EXPECT_GE(static_cast<int8_t>(ans[1]), 5);
        EXPECT_EQ(ans[2] == 0x12 && ans[3] == 0x34, c.id_ok);
        ASSERT_TRUE(Suite2(false, ans.data(), 8, 500, kSecret));
        uint32_t st = jex_load_be32(&ans[8]);
        EXPECT_EQ(st, c.status) << c.pinprn;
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
        EXPECT_FALSE(s.DeliveredNodeSecret());
    }
}

TEST(TestServer, CurrentAuthWithoutNodeSecret)
{
    // Right passcode: answer under code 1 with the node secret; wrong PIN:
    // the server cannot find the block and answers under code 0 (denied).
    struct Case { const char *pinprn; int code; uint32_t status; bool delivered; } cases[] = {
        {"1234111111", 1, 25, true}, {"9999111111", 0, 1, false}};
    for (const Case &c : cases) {
        jts::Server s(Cfg());
        std::string err;
        ASSERT_TRUE(s.Start(&err)) << err;
        Client cl(s.Port());
        uint8_t block[80];
        std::vector<uint8_t> clear = AuthRequest(false, c.pinprn, block);
        std::vector<uint8_t> req = clear;
        ASSERT_TRUE(Suite2(true, req.data(), 92, 464 - 92, block + 64));
        EXPECT_EQ(0, memcmp(req.data(), clear.data(), 92));
        std::vector<uint8_t> ans = cl.Ask(req);
        ASSERT_EQ(ans.size(), 508u);
        std::vector<uint8_t> other = ans;
        EXPECT_FALSE(Suite2(false, other.data(), 8, 500, block + 16 * (1 - c.code)));
        ASSERT_TRUE(Suite2(false, ans.data(), 8, 500, block + 16 * c.code));
        EXPECT_EQ(jex_load_be32(&ans[8]), c.status);
        size_t L = c.status == 25 ? 436 : 20;
        EXPECT_EQ(0, memcmp(&ans[L], &clear[452], 8));
        EXPECT_EQ(crc_normal(ans.data(), L + 8), jex_load_be32(&ans[L + 8]));
        if (c.delivered) EXPECT_EQ(0, memcmp(&ans[76], kSecret, 16));
        EXPECT_EQ(s.DeliveredNodeSecret(), c.delivered);
        std::vector<jts::Request> r = s.Requests();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].protect_start, 92);
        EXPECT_EQ(r[0].passcode_recovered, c.delivered);
        if (c.delivered) {
            EXPECT_EQ(r[0].client_addr, htonl(INADDR_LOOPBACK));
            EXPECT_EQ(r[0].passcode_minute, static_cast<int32_t>(jex_time_now() / 60));
            ASSERT_TRUE(r[0].decrypted);
            EXPECT_EQ(0, memcmp(r[0].clear.data(), clear.data(), 464));
        }
    }
}

} // namespace
