/* Legacy packet layer: the 124-byte requests and answers, codes, encipherment. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "creadcfg.h"
#include "jex_bytes.h"
#include "jex_platform.h"
#include "jex_seams.h"
#include "jxnetsub.h"
#include "jxutil.h"
#include "qvcrypt.h"
#include "qvdiskio.h"
#include "qvproto.h"
#include "udpcrypt.h"
#include "udpmsg_legacy.h"
#include "utlhash.h"
#include "test_support.h"

namespace {

// Builds legacy 124-byte requests and checks answers against byte images that the tests compute
// for themselves. The helpers below derive the four 16-byte codes from PIN, tokencode, address and
// time, then add the checksum and encipher. The fixture supplies one zeroed user record, a
// temporary configuration and a controlled clock, so whole packets can be compared byte for byte.
// Request tests go through BuildPacket_legacy and read the packet, retry rule and length back from
// the record. Answer tests must fill the record's codes first, because the sample answers are
// sealed under them before decrypts_ok_legacy sees them. The last two tests exercise algor2 and
// the nencrypt/decrypt pair without the fixture.
const char kNodeSecret[17] = "0123456789abcdef";
const time_t kSec = 1700000000;

// The clock moves one microsecond every `g_step` readings.
long g_reads;
// Readings per microsecond tick. With 1, successive readings differ; with 7, readings 0 to 6 all
// return microsecond 0 and the eighth returns 1.
long g_step = 1;
void stepping_clock(struct timeval *tv)
{
    // The counter moves on even when the reported time does not. Tests that expect microsecond 0
    // in a packet must set g_reads back to 0 before the build.
    long ticks = g_reads++ / g_step;
    tv->tv_sec = kSec + ticks / 1000000;
    tv->tv_usec = ticks % 1000000;
}

using Bytes = std::vector<unsigned char>;

// The four legacy codes, computed from their definition.
Bytes legacy_codes(const char *pin, const char *prn, uint32_t addr, uint32_t t)
{
    // Hash input of 40 bytes: PIN and tokencode joined and zero-padded in bytes 0 to 31, the time
    // big-endian in 32 to 35, the address in 36 to 39. The joined text must fit in 32 bytes or it
    // would run into the time.
    unsigned char in[40] = {0};
    std::string pp = std::string(pin) + prn;
    memcpy(in, pp.data(), pp.size());
    jex_store_be32(in + 32, t);
    // The address is copied as it lies in memory, already in network order from inet_addr, so no
    // byte swap is applied here as there is for the time.
    memcpy(in + 36, &addr, 4);
    Bytes out(64);
    qvi_int_f2hash(out.data(), 64, in, 40);
    // The low two bits of the first code carry the low two bits of the time, which lets a reader
    // see which of four neighbouring times was used. For 28333333 they are 1, since 28333332
    // divides by 4.
    out[0] = (unsigned char)((out[0] & 0xFC) + (t & 3));
    return out;
}

// Closes bytes [off, 124) with the checksum and enciphers them.
void seal(Bytes &msg, size_t off, const void *key, int use_des)
{
    // Sums the clear bytes from off to 122 and keeps the low eight bits in byte 123. The sum has
    // to be stored before enciphering because byte 123 is enciphered with the rest: off 76 gives
    // 48 bytes, off 8 gives 116.
    unsigned sum = 0;
    for (size_t i = off; i < 123; ++i)
        sum += msg[i];
    msg[123] = (unsigned char)sum;
    qv_encipher(msg.data() + off, (unsigned char *)key, (int)(124 - off), use_des);
}

// Copies raw memory into a vector so that a mismatch prints both byte strings. The default length
// is one whole packet.
Bytes bytes_of(const void *p, size_t n = 124)
{
    const unsigned char *b = (const unsigned char *)p;
    return Bytes(b, b + n);
}

// Common state for the request and answer tests: a version 2 configuration with one server on port
// 5500, no node secret, and a user record for alice. Tests that need a node secret call
// hold_node_secret themselves.
class LegacyPacket : public ::testing::Test {
protected:
    char dir[jextest::tmp_template_size];
    sUSER *u;
    uint32_t addr;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(jextest::make_config_dir(dir, sizeof dir, jextest::tmp_template("jexlg").c_str()));
        set_defaults();
        agentcfg.protocol_version = 2;
        agentcfg.wkmport = 5500;
        agentcfg.wkmmaxreplicas = 1;
        agentcfg.wkm_servers[0].addr = inet_addr("127.0.0.2");
        snprintf(agentcfg.wkmservice, sizeof agentcfg.wkmservice, "%s", "jexsvc");
        // The node secret and the clock hook live outside the fixture object, so they are reset
        // here and again in TearDown to keep one test from affecting the next.
        jex_node_secret_forget();
        g_reads = 0;
        g_step = 1;
        jex_clock_set_hook(stepping_clock);

        u = new sUSER;
        // Expected packets start from zeros, so every byte of the record must be known before a
        // build.
        memset(u, 0, sizeof *u);
        u->protocol_version = 2;
        addr = inet_addr("127.0.0.9");
        u->net_addr.sin_addr.s_addr = addr;
        snprintf(u->userName, sizeof u->userName, "%s", "alice");
        snprintf(u->pin, sizeof u->pin, "%s", "1234");
        snprintf(u->prn, sizeof u->prn, "%s", "567890");
        u->passcode_time = 28333333;
        memcpy(u->reqmsg.bytes + 8, "alice", 5);  // the state step's user name
    }

    void TearDown() override
    {
        delete u;
        jex_clock_set_hook(nullptr);
        jex_node_secret_forget();
        jextest::remove_config_dir(dir);
    }

    void hold_node_secret() { ASSERT_EQ(put_node_secret((char *)kNodeSecret), 0); }

    // Expected codes for the user set up above. The PIN and tokencode are repeated as literals, so
    // a test that changes them in the record must compute its own codes.
    Bytes codes() { return legacy_codes("1234", "567890", addr, (uint32_t)u->passcode_time); }

    // Expected packet with only the header filled and bytes 8 to 123 zero. Tests add the body on
    // top, and seal last where the packet is enciphered.
    Bytes header(int type, int version, int options = 0, int circuit = 0)
    {
        Bytes m(124, 0);
        m[0] = (unsigned char)type;
        m[1] = (unsigned char)version;
        m[3] = 16;
        m[5] = 5;
        m[6] = (unsigned char)options;
        m[7] = (unsigned char)circuit;
        return m;
    }
};

TEST_F(LegacyPacket, TimeRequestIsTheBareHeaderUnderEitherConfiguration)
{
    for (int version : {2, 5}) {
        SCOPED_TRACE(version);
        agentcfg.protocol_version = (QV_UCHAR)version;
        // SetUp left a user name at byte 8, while a time request is expected to be zero from there
        // on, so the buffer is cleared before each build.
        memset(u->reqmsg.bytes, 0, sizeof u->reqmsg.bytes);
        // Cleared on each pass so that the 1 expected below must come from the current build.
        u->nextauthsame = 0;
        ASSERT_EQ(BuildPacket_legacy(WKM_TIME_REQ, u), 0);
        EXPECT_EQ(bytes_of(&u->reqmsg), header(103, version));
        EXPECT_EQ(u->reqlen, 124u);
        EXPECT_EQ(u->msg_type, 103);
        EXPECT_EQ(u->retry_type, RETRY_OTHER_SERVER);
        EXPECT_EQ(u->nextauthsame, 1);
        EXPECT_EQ(u->DestAddress.sin_port, htons(5500));
    }
}

TEST_F(LegacyPacket, AuthenticationWithoutNodeSecretGoesInClearAndAsksForOne)
{
    ASSERT_EQ(BuildPacket_legacy(WKM_REQ_AUTH, u), 0);
    Bytes want = header(101, 2);
    memcpy(want.data() + 8, "alice", 5);
    want[75] = 1;  // request_node_secret, big-endian
    Bytes c = codes();
    // Only code 0, the first 16 of the 64 bytes, travels in the request, at bytes 76 to 91. The
    // record keeps all four codes for later steps.
    memcpy(want.data() + 76, c.data(), 16);
    EXPECT_EQ(bytes_of(&u->reqmsg), want);
    EXPECT_EQ(0, memcmp(u->wpcodes, c.data(), 64)) << "codes 0 to 3 replaced";
    EXPECT_EQ(u->wantsecret, 1);
    EXPECT_EQ(u->retry_type, RETRY_SAME_SERVER);
}

TEST_F(LegacyPacket, AuthenticationWithNodeSecretEnciphersFromByte76)
{
    hold_node_secret();
    for (int use_des : {0, 1}) {
        SCOPED_TRACE(use_des);
        agentcfg.use_des = use_des;
        // After the first pass these bytes hold ciphertext, which would otherwise carry over into
        // the second build and spoil the comparison.
        memset(u->reqmsg.bytes + 76, 0, 48);  // bytes the build does not write
        ASSERT_EQ(BuildPacket_legacy(WKM_REQ_AUTH, u), 0);
        Bytes want = header(101, 2);
        memcpy(want.data() + 8, "alice", 5);
        memcpy(want.data() + 76, codes().data(), 16);
        seal(want, 76, kNodeSecret, use_des);
        EXPECT_EQ(bytes_of(&u->reqmsg), want);
        EXPECT_EQ(u->wantsecret, 0);
        EXPECT_EQ(u->retry_type, RETRY_OTHER_SERVER);
    }
}

TEST_F(LegacyPacket, StampedAuthenticationCarriesTheTimeAndKeepsAClearCopy)
{
    hold_node_secret();
    // Two ways lead to the stamped layout: the ProtoAuth3MAC setting, or a downgraded record with
    // that setting off. The downgraded row also expects option 0x80 and a retry at the same
    // server.
    struct Case {
        bool downgraded;
        int cfg_version;
        int kind;
        int type;
        int options;
        int retry;
    } cases[] = {
        {false, 2, WKM_REQ_AUTH, 96, 0, RETRY_OTHER_SERVER},
        {true, 5, WKM_REQ_AUTH, 96, 0x80, RETRY_SAME_SERVER},
        {false, 2, WKM_CLIENT_AUTH, 99, 0, RETRY_OTHER_SERVER},
    };
    for (const Case &c : cases) {
        // Two rows share type 96, so the downgraded one is shown as 1096 in a failure message.
        SCOPED_TRACE(c.type + 1000 * c.downgraded);
        agentcfg.protocol_version = (QV_UCHAR)c.cfg_version;
        agentcfg.ProtoAuth3MAC = !c.downgraded;
        u->downgraded = c.downgraded;
        // Set for every row although only type 99 carries it; the type 96 rows thereby check that
        // bytes 100 to 103 stay zero.
        memcpy(u->user_client_addr, "\x0a\x0b\x0c\x0d", 4);
        memset(u->reqmsg.bytes + 8, 0, 116);
        memcpy(u->reqmsg.bytes + 8, "alice", 5);
        g_reads = 0;
        ASSERT_EQ(BuildPacket_legacy(c.kind, u), 0);

        Bytes want = header(c.type, c.cfg_version, c.options);
        memcpy(want.data() + 8, "alice", 5);
        memcpy(want.data() + 76, codes().data(), 16);
        jex_store_be32(want.data() + 92, (uint32_t)kSec);
        jex_store_be32(want.data() + 96, 0);  // first clock reading
        if (c.type == 99)
            memcpy(want.data() + 100, "\x0a\x0b\x0c\x0d", 4);
        want[104] = 1;
        // The clear copy is compared before seal changes the expected bytes. It has no checksum
        // yet, so byte 123 is still 0.
        EXPECT_EQ(bytes_of(&u->unencrypted_req), want);
        seal(want, 76, kNodeSecret, 0);
        EXPECT_EQ(bytes_of(&u->reqmsg), want);
        EXPECT_EQ(u->retry_type, c.retry);
    }
}

TEST_F(LegacyPacket, NextTokencodeAndNewPinRequests)
{
    u->respmsg.bytes[7] = 0x3C;  // circuit of the answer that asked
    // No authentication request is built in this test, so the codes it would have left in the
    // record are put there by hand.
    memcpy(u->wpcodes, codes().data(), 64);
    const unsigned char *code2 = (const unsigned char *)u->wpcodes[2];

    // The last four columns are byte offsets of code 2, seconds, microseconds and the byte
    // expected to be 2. They differ between types 98 and 97, and are unused in the unstamped rows.
    struct Case {
        int kind;
        bool stamped;
        int type;
        size_t wp, tsec, usec, hash;
    } cases[] = {
        {2, false, 2, 0, 0, 0, 0},
        {5, false, 5, 0, 0, 0, 0},
        {2, true, 98, 24, 40, 44, 48},
        {5, true, 97, 28, 44, 48, 25},
    };
    // Held for all rows, so the unstamped ones also show that they are enciphered under code 2
    // even when a node secret is available.
    hold_node_secret();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        agentcfg.ProtoAuth3MAC = c.stamped;
        memset(u->reqmsg.bytes + 8, 0, 116);
        memcpy(u->reqmsg.bytes + 8, "135799", 6);  // next code or new PIN
        g_reads = 0;
        ASSERT_EQ(BuildPacket_legacy(c.kind, u), 0);

        Bytes want = header(c.type, 2, 0, 0x3C);
        memcpy(want.data() + 8, "135799", 6);
        if (c.stamped) {
            // In a stamped request code 2 is part of the body, at bytes 24 to 39 for type 98 or 28
            // to 43 for type 97, and the node secret becomes the key. Unstamped requests use code
            // 2 as the key itself.
            memcpy(want.data() + c.wp, code2, 16);
            jex_store_be32(want.data() + c.tsec, (uint32_t)kSec);
            jex_store_be32(want.data() + c.usec, 0);
            want[c.hash] = 2;
            EXPECT_EQ(bytes_of(&u->unencrypted_req), want);
            seal(want, 8, kNodeSecret, 0);
        } else {
            seal(want, 8, code2, 0);
        }
        EXPECT_EQ(bytes_of(&u->reqmsg), want);
        EXPECT_EQ(u->retry_type, RETRY_SAME_SERVER);
        EXPECT_EQ(u->reqlen, 124u);
    }
}

// The stamped layout needs the node secret as its key. Without one the build must fail and also
// clear what the user typed, since the request buffer outlives the call.
TEST_F(LegacyPacket, StampedFollowUpWithoutNodeSecretIsNotBuilt)
{
    agentcfg.ProtoAuth3MAC = 1;
    for (int kind : {2, 5}) {
        SCOPED_TRACE(kind);
        memcpy(u->reqmsg.bytes + 8, "135799", 6);
        EXPECT_EQ(BuildPacket_legacy(kind, u), -1);
        EXPECT_EQ(u->reqlen, 0u) << "nothing may be sent";
        for (int i = 8; i < 124; ++i)
            ASSERT_EQ(u->reqmsg.bytes[i], 0) << "tokencode or PIN wiped, byte " << i;
    }
}

TEST_F(LegacyPacket, ConsecutiveStampedRequestsNeverRepeatTheStamps)
{
    hold_node_secret();
    agentcfg.ProtoAuth3MAC = 1;
    // Readings 0 and 1 give the same time at this step, so two builds that each copied a single
    // reading would carry equal stamps. The builder has to make them differ.
    g_step = 7;  // the clock stays put for several readings
    ASSERT_EQ(BuildPacket_legacy(WKM_REQ_AUTH, u), 0);
    // Seconds and microseconds, bytes 92 to 99, are read from the clear copy because the same
    // bytes of the request itself are enciphered.
    Bytes first = bytes_of(u->unencrypted_req.bytes + 92, 8);
    ASSERT_EQ(BuildPacket_legacy(WKM_REQ_AUTH, u), 0);
    Bytes second = bytes_of(u->unencrypted_req.bytes + 92, 8);
    EXPECT_NE(first, second);
}

TEST_F(LegacyPacket, OtherKinds)
{
    // A kind the legacy layout does not build leaves nothing to send.
    for (int kind : {(int)WKM_REQ_LOCK_NAME, 92}) {
        SCOPED_TRACE(kind);
        // A non-zero length beforehand shows that the failed build resets it.
        u->reqlen = 124;
        EXPECT_EQ(BuildPacket_legacy(kind, u), -1);
        EXPECT_EQ(u->reqlen, 0u);
    }

    // Expected retry rule for each kind. Of these rows only WKM_LOG_REQ is tried with
    // authretrysame both ways: 0 permits another server, 1 keeps the same one.
    struct Case {
        int kind;
        int authretrysame;
        int retry;
    } cases[] = {
        {WKM_SUSPECT, 0, RETRY_SAME_SERVER},
        {WKM_LOG_REQ, 0, RETRY_OTHER_SERVER},
        {WKM_LOG_REQ, 1, RETRY_SAME_SERVER},
        {WKM_SHELL_REQ, 0, RETRY_OTHER_SERVER},
        {WKM_CLIENT_USER_CHECK, 0, RETRY_SAME_SERVER},
        {WKM_CLIENT_LOG, 0, RETRY_OTHER_SERVER},
        {WKM_CLIENT_ENABLE, 0, RETRY_SAME_SERVER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        u->authretrysame = c.authretrysame;
        ASSERT_EQ(BuildPacket_legacy(c.kind, u), 0);
        EXPECT_EQ(u->reqmsg.bytes[0], c.kind);
        EXPECT_EQ(u->retry_type, c.retry);
    }

    // A long user name cannot overrun the client-check layout; the address
    // goes over its characters 44 to 47.
    memset(u->userName, 'n', 64);
    u->userName[64] = 0;
    memcpy(u->user_client_addr, "\x01\x02\x03\x04", 4);
    ASSERT_EQ(BuildPacket_legacy(WKM_CLIENT_USER_CHECK, u), 0);
    // The name starts at byte 24, so its character 44 falls on byte 68. Character 48 on byte 72
    // must survive the address, and the end of the 64 characters falls on byte 88, which must be
    // 0.
    EXPECT_EQ(0, memcmp(u->reqmsg.bytes + 68, "\x01\x02\x03\x04", 4));
    EXPECT_EQ(u->reqmsg.bytes[72], 'n');
    EXPECT_EQ(u->reqmsg.bytes[88], 0);
}

// ---- Acceptance of 124-byte answers ---------------------------------------

enum Answer { kClear, kUnderCode1, kUnderCode0, kUnderCode3, kGarbage };

// Adds sample answers to the request fixture. The codes in the user record must be set before an
// answer is made, as they serve as the keys.
class LegacyAnswer : public LegacyPacket {
protected:
    // A 124-byte answer with status 0 and a recognisable body, sealed as asked.
    Bytes make(Answer a)
    {
        Bytes m(124, 0);
        m[0] = 50;
        m[11] = 0;  // status 0
        // Each body byte equals its own offset, so a shifted or partly deciphered body shows up in
        // the comparison. The status word occupies bytes 8 to 11, big-endian.
        for (int i = 12; i < 123; ++i)
            m[i] = (unsigned char)i;
        const unsigned char *c = (const unsigned char *)u->wpcodes;
        switch (a) {
        case kClear:
            break;
        case kUnderCode1:
            seal(m, 0, c + 16, 0);
            break;
        case kUnderCode0:
            seal(m, 0, c + 0, 0);
            break;
        case kUnderCode3:
            seal(m, 0, c + 48, 0);
            break;
        case kGarbage:
            // Overwrites the body and checksum without sealing, for example byte 12 becomes 188,
            // the low byte of 444. Deciphering such an answer does not yield a matching checksum.
            for (int i = 12; i < 124; ++i)
                m[i] = (unsigned char)(i * 37);
            break;
        }
        return m;
    }
};

TEST_F(LegacyAnswer, AcceptanceByKindRecordAndAnswer)
{
    memcpy(u->wpcodes, codes().data(), 64);
    // A result of 1 means the answer is taken, not that it was good: status 1 marks one that
    // failed the check. Authentication kinds expect code 1 and follow-ups 2 and 5 expect code 3.
    // Time and log requests pass unexamined under both versions, whereas the other kinds are
    // refused for a version 5 record.
    struct Case {
        int kind;
        int record_version;
        Answer answer;
        int result;
        int status;     // status word after the check; -1: answer untouched
        bool clear_body;  // body deciphered back to its clear bytes
    } cases[] = {
        {WKM_TIME_REQ, 2, kGarbage, 1, -1, false},
        {WKM_TIME_REQ, 5, kGarbage, 1, -1, false},
        {WKM_LOG_REQ, 5, kGarbage, 1, -1, false},
        {WKM_REQ_AUTH, 5, kUnderCode1, 0, -1, false},
        {WKM_REQ_AUTH, 2, kUnderCode1, 1, 0, true},
        {WKM_CLIENT_AUTH, 2, kUnderCode1, 1, 0, true},
        {WKM_REQ_AUTH, 2, kUnderCode0, 1, 1, true},
        {WKM_REQ_AUTH, 2, kGarbage, 1, 1, false},
        {2, 2, kUnderCode3, 1, 0, true},
        {5, 2, kUnderCode3, 1, 0, true},
        {2, 2, kUnderCode1, 1, 1, false},
        {5, 2, kGarbage, 1, 1, false},
        {2, 5, kUnderCode3, 0, -1, false},
        {5, 5, kUnderCode3, 0, -1, false},
        {WKM_SUSPECT, 2, kClear, 1, -1, false},
        {WKM_SUSPECT, 5, kClear, 0, -1, false},
        {WKM_SHELL_REQ, 2, kClear, 1, -1, false},
        {WKM_CLIENT_USER_CHECK, 5, kClear, 0, -1, false},
        {WKM_CLIENT_LOG, 2, kClear, 1, -1, false},
        {WKM_CLIENT_ENABLE, 2, kClear, 1, -1, false},
        {WKM_REQ_LOCK_NAME, 2, kClear, 1, 1, false},
        {WKM_REQ_LOCK_NAME, 5, kClear, 0, -1, false},
        {92, 2, kUnderCode1, 1, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "kind " << c.kind << " record v" << c.record_version
                                          << " answer " << c.answer);
        u->msg_type = c.kind;
        u->protocol_version = (QV_CHAR)c.record_version;
        Bytes sent = make(c.answer);
        memcpy(u->respmsg.bytes, sent.data(), 124);
        ASSERT_EQ(decrypts_ok_legacy(u), c.result);
        if (c.status < 0) {
            EXPECT_EQ(bytes_of(&u->respmsg), sent) << "answer left as received";
        } else {
            // Every sample was made with status 0, so a 1 here was written by the check. Under
            // code 0 the body still deciphers, yet the status must become 1.
            EXPECT_EQ(jex_load_be32(u->respmsg.bytes + 8), (uint32_t)c.status);
        }
        if (c.clear_body) {
            Bytes clear = make(kClear);
            // Covers bytes 12 to 122. Byte 123 held the checksum and is expected to read 0 after a
            // successful decipherment.
            EXPECT_EQ(0, memcmp(u->respmsg.bytes + 12, clear.data() + 12, 111));
            EXPECT_EQ(u->respmsg.bytes[123], 0);
        }
    }
}

// ---- Legacy codes and the checksummed encipherment ------------------------

TEST(Algor2, CodesFollowTheirDefinition)
{
    // Covers an ordinary PIN, an empty one, and a 24-character text. The low time bits come out as
    // 1, 3 and 0.
    struct Case {
        const char *pin, *prn;
        time_t t;
    } cases[] = {{"1234", "567890", 28333333}, {"", "567890", 1234567}, {"abcdefgh", "1234567890123456", 4}};
    uint32_t addr = inet_addr("10.1.2.3");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pin);
        struct in_addr a;
        a.s_addr = addr;
        // One code more than algor2 fills, with a marker value, so a write past the fourth code is
        // noticed at byte 64.
        passkey out[5];
        memset(out, 0x77, sizeof out);
        algor2((char *)c.pin, (char *)c.prn, &a, c.t, out);
        Bytes want = legacy_codes(c.pin, c.prn, addr, (uint32_t)c.t);
        EXPECT_EQ(bytes_of(out, 64), want);
        EXPECT_EQ(((unsigned char *)out)[0] & 3, (unsigned)(c.t & 3));
        EXPECT_EQ(((unsigned char *)out)[64], 0x77) << "code 4 untouched";
    }
    // An over-long PIN and tokencode are cut so the text stays terminated.
    struct in_addr a;
    a.s_addr = addr;
    passkey out[4];
    char longpin[40];
    memset(longpin, 'p', 39);
    longpin[39] = 0;
    algor2(longpin, (char *)"99", &a, 5, out);
    // The text area is 32 bytes with its last byte kept zero, leaving 31 characters. The
    // 39-character PIN fills them all, so the tokencode 99 drops out of the hash entirely.
    std::string cut(31, 'p');
    EXPECT_EQ(bytes_of(out, 64), legacy_codes(cut.c_str(), "", addr, 5));
}

TEST(Nencrypt, DecryptUndoesItAndDetectsDamage)
{
    for (int use_des : {0, 1}) {
        char key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        char msg[48];
        for (int i = 0; i < 48; ++i)
            msg[i] = (char)(i * 5);
        char orig[48];
        memcpy(orig, msg, 48);
        nencrypt(msg, key, 48, use_des);
        // decrypt works in place, so the ciphertext is saved first for the damage check.
        char copy[48];
        memcpy(copy, msg, 48);
        EXPECT_EQ(decrypt(msg, key, 48, use_des), 1);
        // The last byte is left out because nencrypt puts its checksum there, replacing the
        // caller's value. Of 48 bytes only 47 carry data.
        EXPECT_EQ(0, memcmp(msg, orig, 47));
        EXPECT_EQ(msg[47], 0);
        // Flips one ciphertext bit. The changed plaintext no longer agrees with the checksum, and
        // decrypt reports that with 0.
        copy[20] ^= 1;
        EXPECT_EQ(decrypt(copy, key, 48, use_des), 0);
    }
}

}  // namespace
