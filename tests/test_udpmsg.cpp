// Current-protocol packet layer: the requests as they go on the wire, and the
// acceptance rules for answers.  Requests are opened here with the
// ciphersuite primitives themselves, never with the layer's own checks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "creadcfg.h"
#include "j5_crc_algor.h"
#include "j5_cryptlib.h"
#include "jex_bytes.h"
#include "jex_seams.h"
#include "jxnetsub.h"
#include "jxutil.h"
#include "qvdiskio.h"
#include "qvproto.h"
#include "udpmsg.h"
#include "udpmsg_legacy.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Sixteen key bytes and a NUL. The bytes are printable, so the trace test can search for them as
// text.
const char kSecret[17] = "0123456789abcdef";
const char kPin[] = "4711";
const char kPrn[] = "902113";
// The PIN followed directly by the PRN: "4711" and "902113".
const char kPasscode[] = "4711902113";
// Goes both into the user record and into the fixture's own algor5 call; the two must agree, or
// the codes computed here would not match those in the requests.
const QV_I32 kPasscodeTime = 28333333;

// Used for switching tracing on, for reading the trace back and for removing it after each test.
std::string trace_path()
{
    return jextest::tmp_path("test_udpmsg_trace");
}

// Tracing must be switched on before the first trace call of the process.
const bool g_trace_on = [] {
    // Runs while the globals are initialised, ahead of the tests; SetUp asserts the result.
    jextest::trace_all_to(trace_path());
    return true;
}();

// Lets the constant tables name a key whose bytes exist only once SetUp has computed the codes.
// key_bytes turns the name into bytes, and Clear means no protection at all.
enum class Key { Secret, Code0, Code1, Code2, Code3, Code4, Wrong, Clear };

// Sets up a configuration, a user record and a scratch directory that stands in for the
// configuration directory. A test chooses with hold_secret whether a node secret exists, builds a
// request into u, and may then put an answer into u.respmsg for decrypts_ok to judge.
class Packet : public ::testing::Test {
protected:
    char dir[jextest::tmp_template_size];
    sUSER u;
    passkey codes[5]; // the passcode block the record's inputs give

    void SetUp() override
    {
        ASSERT_TRUE(g_trace_on);
        snprintf(dir, sizeof dir, "%s", jextest::tmp_template("jexum").c_str());
        // mkdtemp replaces the X characters in place, so dir holds the real name from here on.
        ASSERT_NE(mkdtemp(dir), nullptr);
        memset(&agentcfg, 0, sizeof agentcfg);
        agentcfg.protocol_version = WKM_PROTOCOL_CURRENT;
        agentcfg.wkmmaxreplicas = 2;
        agentcfg.wkmport = 5500;
        // The node secret file carries the service name, so hold_secret and TearDown must use the
        // same "jexsvc" when they remove it.
        snprintf(agentcfg.wkmservice, sizeof agentcfg.wkmservice, "jexsvc");
        agentcfg.wkm_servers[0].addr = inet_addr("127.0.0.2");
        const char *failed = nullptr;
        // Makes the scratch directory the base path, which is where the node secret file is
        // stored.
        ASSERT_EQ(ResolveBasePath(dir, &failed), 0);
        // A secret remembered from an earlier test would otherwise count as held although this
        // directory has no file.
        jex_node_secret_forget();

        memset(&u, 0, sizeof u);
        u.protocol_version = WKM_PROTOCOL_CURRENT;
        u.nextauthsame = 1; // keep entry 0: no chooser in these tests
        snprintf(u.userName, sizeof u.userName, "alice");
        snprintf(u.pin, sizeof u.pin, "%s", kPin);
        snprintf(u.prn, sizeof u.prn, "%s", kPrn);
        snprintf(u.validated_passcode, sizeof u.validated_passcode, "%s", kPasscode);
        u.passcode_time = kPasscodeTime;
        u.net_addr.sin_family = AF_INET;
        u.net_addr.sin_addr.s_addr = inet_addr("127.0.0.1");
        memcpy(u.user_client_addr, "\x0a\x01\x02\x03", 4);
        // Computes the five codes from the same PIN, PRN, address and time as the record holds, so
        // the tests know the keys without asking the packet layer for them.
        algor5((char *)kPin, (char *)kPrn, &u.net_addr.sin_addr, (time_t)kPasscodeTime, codes);
        // The follow-up requests use the block the authentication request made.
        memcpy(u.wpcodes, codes, sizeof codes);
        // The answer that asked for a follow-up.
        for (int i = 0; i < WKM_MSG_ALL_SIZE; ++i)
            u.respmsg.bytes[i] = (unsigned char)(i * 7 + 1);
        // Set after the fill, which would overwrite it: the fill gives byte 7 the value 50.
        // Follow-up requests must repeat this 0x5A.
        u.respmsg.hdr.circuit_id = 0x5A;
    }

    void TearDown() override
    {
        jex_node_secret_forget();
        std::string file = std::string(dir) + "/jexsvc";
        unlink(file.c_str());
        rmdir(dir);
        unlink(trace_path().c_str());
    }

    // Brings memory and file into step: the remembered secret is dropped first, then the file is
    // written or removed. It may be called again between a build and its answer to change the
    // state in between.
    void hold_secret(bool held)
    {
        jex_node_secret_forget();
        std::string file = std::string(dir) + "/jexsvc";
        if (held)
            ASSERT_EQ(put_node_secret((char *)kSecret), 0);
        else
            unlink(file.c_str());
    }

    // Returns a pointer to 16 key bytes owned by the fixture or by static storage, or null for
    // Key::Clear.
    const void *key_bytes(Key k) const
    {
        // The bytes not listed are zero. The array has the full 16 bytes because suite2 reads that
        // many.
        static const char wrong[16] = {'w', 'r', 'o', 'n', 'g'};
        switch (k) {
        case Key::Secret: return kSecret;
        case Key::Code0: return codes[0];
        case Key::Code1: return codes[1];
        case Key::Code2: return codes[2];
        case Key::Code3: return codes[3];
        case Key::Code4: return codes[4];
        case Key::Wrong: return wrong;
        case Key::Clear: return nullptr;
        }
        // Reached only with a value outside the enumeration; every listed key returns above.
        return nullptr;
    }
};

// Suite-2 protection or unprotection of [w, w+len) inside a 508-byte buffer.
int suite2(bool protect, unsigned char *buf, int w, int len, const void *key)
{
    // Describes the whole datagram as the buffer and [w, w+len) as the window. The work is done in
    // place, and a result of 0 means success.
    JEX5_BUFFER_DESCRIPTOR pd = {buf, WKM_MSG_ALL_SIZE, buf + w, (uint32_t)len};
    return JEX5_suite2_once(protect, (const unsigned char *)key, 16, &pd);
}

// Length suite 2 gives a window of n bytes.
int protected_len(int n)
{
    // n + 16 is rounded down to a multiple of 8, and 18 bytes are added. For n = 104 that is 120 +
    // 18 = 138; for n = 56 it is 72 + 18 = 90.
    return (n + 16) / 8 * 8 + 8 + 10;
}

struct BuildCase {
    const char *name;
    // The kind handed to BuildPacket; it differs from the type byte on the wire, for example 101
    // against 92.
    int kind;
    bool held;
    int wire_type;
    // 3 when the node secret protects the request, 2 when one of the passcode codes does.
    int encode;
    Key key;
    // Offset of the first protected byte; what lies in front travels in clear.
    int W;
    // Offset of the trailer: 8 bytes of nonce at L and the CRC at L + 8, so the built request ends
    // at L + 12.
    int L;
};

// With a secret, protection starts right behind the 8-byte header. An authentication without one
// leaves more in clear: up to 92, the end of the code at bytes 76 to 91, or up to 104, the end of
// the client address at bytes 100 to 103.
const BuildCase kBuilds[] = {
    {"name lock", 91, true, 91, 3, Key::Secret, 8, 100},
    {"auth, secret", 101, true, 92, 3, Key::Secret, 8, 452},
    {"auth, no secret", 101, false, 92, 2, Key::Code4, 92, 452},
    {"client auth, secret", 120, true, 93, 3, Key::Secret, 8, 452},
    {"client auth, no secret", 120, false, 93, 2, Key::Code4, 104, 452},
    {"next code, secret", 2, true, 98, 3, Key::Secret, 8, 52},
    {"next code, no secret", 2, false, 98, 2, Key::Code2, 8, 52},
    {"new pin, secret", 5, true, 97, 3, Key::Secret, 8, 52},
    {"new pin, no secret", 5, false, 97, 2, Key::Code2, 8, 52},
};

TEST_F(Packet, RequestsOnTheWire)
{
    for (const BuildCase &c : kBuilds) {
        SCOPED_TRACE(c.name);
        hold_secret(c.held);
        // Clears what the previous case left, so that the fields compared below come from this
        // build.
        memset(&u.reqmsg, 0, sizeof u.reqmsg);
        // The state step writes the user's fields before the build.
        if (c.kind == 2)
            memcpy(u.reqmsg.next2.next_code, "123456", 6);
        if (c.kind == 5)
            memcpy(u.reqmsg.pin2.new_pin, "8642", 4);
        if (c.kind == 101 || c.kind == 120)
            memcpy(u.reqmsg.auth4.username, "alice", 5);

        ASSERT_EQ(BuildPacket(c.kind, &u), 0);
        // The record keeps the caller's kind, although the packet carries the wire type.
        EXPECT_EQ(u.msg_type, c.kind);
        ASSERT_EQ(u.reqlen, 508u);
        const unsigned char *wire = u.reqmsg.bytes;
        // BuildPacket also keeps the request as it was before protection; the offsets below are
        // checked against that copy.
        const unsigned char *clear = u.unencrypted_req.bytes;

        // Header, in clear in every request.
        EXPECT_EQ(wire[0], c.wire_type);
        EXPECT_EQ(wire[1], 5);
        // The identifier has 15 bits, so the top bit of the big-endian value is clear.
        EXPECT_LT(jex_load_be16(wire + 2), 0x8000);
        EXPECT_EQ(wire[4], c.encode);
        EXPECT_EQ(wire[5], 5);
        EXPECT_EQ(wire[6], 0);
        // The circuit number of the answer is repeated in the two follow-up kinds only; other
        // requests carry 0.
        EXPECT_EQ(wire[7], (c.kind == 2 || c.kind == 5) ? 0x5A : 0);
        EXPECT_EQ(u.retry_type, RETRY_SAME_SERVER);

        // Everything in front of W travels as built; so does the fill
        // behind the protected range.
        const int end = c.W + protected_len(c.L + 12 - c.W);
        ASSERT_LE(end, 508);
        EXPECT_EQ(0, memcmp(wire, clear, (size_t)c.W));
        EXPECT_EQ(0, memcmp(wire + end, clear + end, (size_t)(508 - end)));
        EXPECT_NE(0, memcmp(wire + c.W, clear + c.W, (size_t)(c.L + 12 - c.W)));

        // Trailer: nonce and CRC over header, body and nonce.
        EXPECT_EQ(jex_load_be32(clear + c.L + 8), crc_normal((unsigned char *)clear, (unsigned long)c.L + 8));
        Bytes nonce(clear + c.L, clear + c.L + 8);
        // For the name lock the record does not keep the trailer nonce itself but its XOR with the
        // 8 bytes behind the header, because that is what the acknowledgement has to return.
        if (c.kind == 91)
            for (int i = 0; i < 8; ++i)
                nonce[i] ^= clear[8 + i]; // the acknowledgement's nonce
        EXPECT_EQ(0, memcmp(u.nonce, nonce.data(), 8));

        // The server opens the protected range with the expected key and
        // finds the request as built.
        WKM_MSG_ALL copy = u.reqmsg;
        ASSERT_EQ(suite2(false, copy.bytes, c.W, end - c.W, key_bytes(c.key)), 0);
        EXPECT_EQ(0, memcmp(copy.bytes + c.W, clear + c.W, (size_t)(c.L + 12 - c.W)));

        // Fields that depend on the key in use.
        switch (c.kind) {
        case 91:
            EXPECT_STREQ((const char *)clear + 16, "alice");
            EXPECT_EQ(jex_load_addr(clear + 80), inet_addr("127.0.0.1"));
            break;
        case 101:
        case 120:
            // Without a node secret the request asks for one: the flag at byte 72 is 1, and the
            // record notes the same in wantsecret.
            EXPECT_EQ(jex_load_be32(clear + 72), c.held ? 0u : 1u);
            EXPECT_EQ(u.wantsecret, c.held ? 0 : 1);
            if (c.held) {
                // The passcode, filled with zeros to 16 bytes. It lies behind byte 8 and is
                // therefore inside the protected range.
                EXPECT_EQ(0, memcmp(clear + 108, "4711902113\0\0\0\0\0\0", 16));
            } else {
                // Code 0 takes the place of the passcode and travels in clear in front of W, while
                // code 4 protects the rest.
                EXPECT_EQ(0, memcmp(clear + 76, codes[0], 16));
                EXPECT_EQ(0, memcmp(u.wpcodes, codes, sizeof codes));
                // Searched in the copy made before protection, so encryption cannot be what hides
                // the passcode.
                EXPECT_EQ(nullptr, memmem(clear, 508, kPasscode, strlen(kPasscode)));
            }
            if (c.kind == 120) {
                EXPECT_EQ(0, memcmp(clear + 100, "\x0a\x01\x02\x03", 4));
            }
            break;
        case 2:
            EXPECT_EQ(0, memcmp(clear + 8, "123456", 6));
            // With a secret the request repeats 8 bytes of the answer at offset 32, which SetUp
            // filled with its pattern; without one it carries the whole 16-byte code 2.
            if (c.held)
                EXPECT_EQ(0, memcmp(clear + 24, u.respmsg.bytes + 32, 8));
            else
                EXPECT_EQ(0, memcmp(clear + 24, codes[2], 16));
            break;
        case 5:
            EXPECT_EQ(0, memcmp(clear + 8, "8642", 4));
            // The same rule as for the next code, but the answer bytes come from offset 48. The
            // fill starts with 81 there and with 225 at offset 32, so mixing up the two offsets
            // would show.
            if (c.held)
                EXPECT_EQ(0, memcmp(clear + 28, u.respmsg.bytes + 48, 8));
            else
                EXPECT_EQ(0, memcmp(clear + 28, codes[2], 16));
            break;
        }
    }
}

TEST_F(Packet, EveryBuildDrawsNewIdentifierAndNonce)
{
    hold_secret(true);
    ASSERT_EQ(BuildPacket(101, &u), 0);
    // Copied out, because the second build overwrites both the request and the nonce.
    Bytes id1(u.reqmsg.bytes + 2, u.reqmsg.bytes + 4), n1(u.nonce, u.nonce + 8);
    ASSERT_EQ(BuildPacket(101, &u), 0);
    Bytes id2(u.reqmsg.bytes + 2, u.reqmsg.bytes + 4), n2(u.nonce, u.nonce + 8);
    EXPECT_NE(n1, n2);
    (void)id1;
    (void)id2; // 1 in 32768 to repeat: not asserted
}

TEST_F(Packet, RequestsNotBuilt)
{
    hold_secret(false);
    // The result 1 means that the secret is missing; -1 below means that this layout does not know
    // the kind.
    EXPECT_EQ(BuildPacket(91, &u), 1); // name lock needs the node secret
    EXPECT_EQ(u.reqlen, 0u);
    EXPECT_EQ(BuildPacket(103, &u), -1); // time request: legacy layout only
    EXPECT_EQ(u.reqlen, 0u);
    EXPECT_EQ(BuildPacket(77, &u), -1);

    // A record of protocol 2 goes to the legacy layout.
    u.protocol_version = WKM_PROTOCOL_LEGACY;
    // The record and the agent configuration are switched together, so both name the same
    // protocol.
    agentcfg.protocol_version = WKM_PROTOCOL_LEGACY;
    EXPECT_EQ(BuildPacket(101, &u), 0);
    EXPECT_EQ(u.reqlen, 124u);
}

TEST_F(Packet, SuiteTwoWindowChecks)
{
    WKM_MSG_ALL m;
    memset(&m, 0x33, sizeof m);
    WKM_MSG_ALL before = m;
    // No room behind the window for header, padding and MAC.
    EXPECT_EQ(encrypt_data(&m, m.bytes + 480, 20, (void *)kSecret, 16), 0);
    // A refused window must leave the datagram untouched.
    EXPECT_EQ(0, memcmp(&m, &before, sizeof m));
    // A window that leaves the datagram.
    EXPECT_EQ(encrypt_data(&m, m.bytes + 500, 20, (void *)kSecret, 16), 0);
    {
        // A window that starts in front of the datagram: lay the datagram
        // inside a larger buffer so the pointer stays within one object.
        alignas(WKM_MSG_ALL) unsigned char outer[8 + sizeof(WKM_MSG_ALL)];
        memset(outer, 0x33, sizeof outer);
        // The offset of 8 leaves room for a window that starts one byte too early, at outer + 7,
        // and keeps the alignment the structure needs.
        WKM_MSG_ALL *inner = reinterpret_cast<WKM_MSG_ALL *>(outer + 8);
        EXPECT_EQ(encrypt_data(inner, outer + 7, 8, (void *)kSecret, 16), 0);
    }
    // 8 + 501 = 509, one byte past the datagram.
    EXPECT_EQ(decrypt_data(&m, m.bytes + 8, 501, (void *)kSecret, 16), 0);
    // A round trip, and the MAC over the clear bytes in front of the window.
    ASSERT_EQ(encrypt_data(&m, m.bytes + 8, 44, (void *)kSecret, 16), 1);
    WKM_MSG_ALL sealed = m;
    // The window given here is everything from byte 8 to the end, 500 bytes, though the 44 clear
    // bytes grew to 74 only. The fill behind the protected data does not disturb opening it.
    EXPECT_EQ(decrypt_data(&m, m.bytes + 8, 500, (void *)kSecret, 16), 1);
    // Header and window together: 8 + 44 = 52 bytes are back as they were.
    EXPECT_EQ(0, memcmp(m.bytes, before.bytes, 52));
    // Byte 3 is never encrypted, so a failure after flipping one of its bits shows that the MAC
    // covers it.
    sealed.bytes[3] ^= 1;
    EXPECT_EQ(decrypt_data(&sealed, sealed.bytes + 8, 500, (void *)kSecret, 16), 0);
}

// ---- Answers ---------------------------------------------------------------

struct AnswerCase {
    const char *name;
    int kind;       // request built before the answer
    bool held;
    Key key;        // key the server protects the answer with
    // Status the server writes at byte 8, before the layer judges the answer.
    INT32BIT status;
    int L;          // trailer place; -1: where the status puts it
    // When false, one bit of the nonce is flipped before the CRC is made, so only the nonce is
    // wrong.
    bool nonce_ok;
    int version;
    bool appid_ok;
    int size;       // bytes received
    // 1 means the record holds a usable answer, which includes a denial the layer put there
    // itself; 0 means the datagram is ignored.
    int expect;     // decrypts_ok result
    // Compared only when expect is 1. Where it is 1 and status is not, the layer has replaced the
    // status by access denied.
    INT32BIT expect_status;
};

// What a failed check leads to depends on the request. With a secret, a bad authentication answer
// becomes a denial, while a bad follow-up answer is rejected. Without a secret, authentication
// accepts code 1, takes code 0 as a denial only, and rejects other keys. A wrong version or
// application identifier rejects before any denial is forced. Version bytes 128 and 255 would be
// -128 and -1 as signed characters, and must not pass either.
const AnswerCase kAnswers[] = {
    {"auth, secret", 101, true, Key::Secret, 0, -1, true, 5, true, 508, 1, 0},
    {"auth, secret, next code asked", 101, true, Key::Secret, 2, -1, true, 5, true, 508, 1, 2},
    {"auth, secret, new pin asked", 101, true, Key::Secret, 5, -1, true, 5, true, 508, 1, 5},
    {"auth, secret, segments", 101, true, Key::Secret, 25, -1, true, 6, true, 508, 1, 25},
    {"auth, secret, downgrade", 101, true, Key::Secret, 26, -1, true, 5, true, 508, 1, 26},
    {"auth, secret, trailer not where status puts it", 101, true, Key::Secret, 2, 20, true, 5, true, 508, 1, 1},
    {"auth, secret, wrong key forced denied", 101, true, Key::Wrong, 0, -1, true, 5, true, 508, 1, 1},
    {"auth, secret, wrong nonce forced denied", 101, true, Key::Secret, 0, -1, false, 5, true, 508, 1, 1},
    {"auth, secret, clear answer forced denied", 101, true, Key::Clear, 0, -1, true, 5, true, 508, 1, 1},
    {"auth, secret, version 4", 101, true, Key::Secret, 0, -1, true, 4, true, 508, 0, 0},
    {"auth, secret, version byte 128", 101, true, Key::Secret, 0, -1, true, 128, true, 508, 0, 0},
    {"auth, secret, version byte 255", 101, true, Key::Secret, 0, -1, true, 255, true, 508, 0, 0},
    {"auth, secret, wrong application id", 101, true, Key::Wrong, 0, -1, true, 5, false, 508, 0, 0},
    {"auth, no secret, code 1", 101, false, Key::Code1, 0, -1, true, 5, true, 508, 1, 0},
    {"auth, no secret, fallback code 0", 101, false, Key::Code0, 0, -1, true, 5, true, 508, 1, 1},
    {"auth, no secret, code 1 wrong nonce", 101, false, Key::Code1, 0, -1, false, 5, true, 508, 0, 0},
    {"auth, no secret, code 0 wrong nonce", 101, false, Key::Code0, 0, -1, false, 5, true, 508, 0, 0},
    {"auth, no secret, neither code", 101, false, Key::Code4, 0, -1, true, 5, true, 508, 0, 0},
    {"client auth, no secret, code 1", 120, false, Key::Code1, 5, -1, true, 5, true, 508, 1, 5},
    {"next code, secret", 2, true, Key::Secret, 0, -1, true, 5, true, 508, 1, 0},
    {"next code, secret, pin accepted layout", 2, true, Key::Secret, 6, -1, true, 5, true, 508, 1, 6},
    {"next code, secret, wrong key rejected", 2, true, Key::Wrong, 0, -1, true, 5, true, 508, 0, 0},
    {"next code, no secret, code 3", 2, false, Key::Code3, 0, -1, true, 5, true, 508, 1, 0},
    {"new pin, no secret, code 1 rejected", 5, false, Key::Code1, 0, -1, true, 5, true, 508, 0, 0},
    {"new pin, secret, wrong nonce rejected", 5, true, Key::Secret, 7, -1, false, 5, true, 508, 0, 0},
    {"next code, secret, cut short", 2, true, Key::Secret, 0, -1, true, 5, true, 60, 0, 0},
    {"auth, secret, shorter than a header", 101, true, Key::Secret, 0, -1, true, 5, true, 7, 0, 0},
};

// An answer to the request in u: header, status, trailer, fill, protected
// from byte 8 unless Key::Clear.
WKM_MSG_ALL make_answer(const sUSER &u, const AnswerCase &c, const void *key)
{
    WKM_MSG_ALL a;
    // Varied fill instead of zeros, so that a check reading the wrong offset does not meet tidy
    // data.
    for (int i = 0; i < WKM_MSG_ALL_SIZE; ++i)
        a.bytes[i] = (unsigned char)(0xC3 ^ (i * 13));
    a.hdr.message_type = (char)WKM_RESP;
    a.hdr.protocol_version = (char)c.version;
    // Repeats the identifier of the request, so the request must have been built before this is
    // called.
    memcpy(&a.hdr.application_id, &u.reqmsg.hdr.application_id, 2);
    if (!c.appid_ok)
        a.bytes[3] ^= 0x40;
    a.hdr.encode = 3;
    a.hdr.high_protocol_version = 5;
    a.hdr.circuit_id = 9;
    jex_store_be32(a.bytes + 8, (uint32_t)c.status);
    // The place of the trailer depends on the request kind and the status. A row may force another
    // place, such as 20 with status 2, where the layer does not look.
    const int L = c.L >= 0 ? c.L : jex_answer_trailer_offset(c.kind, c.status);
    memcpy(a.bytes + L, u.nonce, 8);
    if (!c.nonce_ok)
        a.bytes[L + 7] ^= 1;
    // Made after every deliberate change, so the CRC is right and the fault named by the row is
    // the one being tested.
    jex_store_be32(a.bytes + L + 8, crc_normal(a.bytes, (unsigned long)L + 8));
    if (key != nullptr) {
        // The window runs from byte 8 through the CRC: 8 + L + 4 = L + 12. EXPECT is used because
        // an ASSERT cannot return from a function with a result.
        EXPECT_EQ(suite2(true, a.bytes, 8, L + 4, key), 0);
    }
    return a;
}

TEST_F(Packet, AnswerAcceptance)
{
    for (const AnswerCase &c : kAnswers) {
        SCOPED_TRACE(c.name);
        hold_secret(c.held);
        ASSERT_EQ(BuildPacket(c.kind, &u), 0);
        u.respmsg = make_answer(u, c, key_bytes(c.key));
        const WKM_MSG_ALL received = u.respmsg;
        EXPECT_EQ(decrypts_ok(&u, c.size), c.expect);
        if (c.expect == 1) {
            EXPECT_EQ((INT32BIT)jex_load_be32(u.respmsg.bytes + 8), c.expect_status);
        }
        // Holds for rejected answers too, and for forced denials, which rewrite the status right
        // behind the header.
        EXPECT_EQ(0, memcmp(&u.respmsg, &received, 8)); // the header is never touched
    }
}

// An answer is opened with the key its request was built with: a node
// secret file that appears (another process stored it) or goes between the
// build and the answer changes nothing.
TEST_F(Packet, AnswerKeyIsTheOneTheRequestWasBuiltWith)
{
    const struct {
        AnswerCase c;
        bool held_at_answer;
    } cases[] = {
        {{"auth, built without, file appears, code 1", 101, false, Key::Code1, 0, -1, true, 5, true, 508, 1, 0}, true},
        {{"auth, built without, file appears, code 0", 101, false, Key::Code0, 0, -1, true, 5, true, 508, 1, 1}, true},
        {{"auth, built without, file appears, answer under it", 101, false, Key::Secret, 0, -1, true, 5, true, 508, 0, 0},
         true},
        {{"next code, built without, file appears, code 3", 2, false, Key::Code3, 0, -1, true, 5, true, 508, 1, 0}, true},
        {{"auth, built with, file gone", 101, true, Key::Secret, 0, -1, true, 5, true, 508, 1, 0}, false},
        {{"new pin, built with, file gone", 5, true, Key::Secret, 6, -1, true, 5, true, 508, 1, 6}, false},
    };
    for (const auto &k : cases) {
        const AnswerCase &c = k.c;
        SCOPED_TRACE(c.name);
        hold_secret(c.held);
        ASSERT_EQ(BuildPacket(c.kind, &u), 0);
        // The build notes in the record whether it used the node secret; opening the answer goes
        // by this note.
        EXPECT_EQ(u.reqsecretheld, c.held ? 1 : 0);
        // Changes the file after the build and before the answer, as another process might.
        hold_secret(k.held_at_answer);
        u.respmsg = make_answer(u, c, key_bytes(c.key));
        EXPECT_EQ(decrypts_ok(&u, c.size), c.expect);
        if (c.expect == 1) {
            EXPECT_EQ((INT32BIT)jex_load_be32(u.respmsg.bytes + 8), c.expect_status);
        }
    }
}

TEST_F(Packet, FollowUpEchoesTheNonceOfTheAnswer)
{
    hold_secret(true);
    const struct {
        int kind;
        INT32BIT status;
        // Offset in the follow-up request at which the nonce is repeated: 24 for the next code, 28
        // for the new PIN.
        int wpcode2;
    } steps[] = {{2, WKM_STATUS_NEXT_CODE, 24}, {5, WKM_STATUS_NEW_PIN, 28}};
    for (const auto &s : steps) {
        SCOPED_TRACE(s.kind);
        ASSERT_EQ(BuildPacket(101, &u), 0);
        // Copied because building the follow-up draws a new nonce into u.nonce.
        const Bytes auth_nonce(u.nonce, u.nonce + 8);
        AnswerCase c = {"", 101, true, Key::Secret, s.status, -1, true, 5, true, 508, 1, s.status};
        u.respmsg = make_answer(u, c, kSecret);
        ASSERT_EQ(decrypts_ok(&u, 508), 1);
        ASSERT_EQ((INT32BIT)jex_load_be32(u.respmsg.bytes + 8), s.status);
        ASSERT_EQ(BuildPacket(s.kind, &u), 0);
        EXPECT_EQ(Bytes(u.unencrypted_req.bytes + s.wpcode2, u.unencrypted_req.bytes + s.wpcode2 + 8), auth_nonce);
        // 9 is the circuit number make_answer puts into its header.
        EXPECT_EQ(u.reqmsg.hdr.circuit_id, 9);
    }
}

TEST_F(Packet, NameLockAcknowledgement)
{
    hold_secret(true);
    ASSERT_EQ(BuildPacket(91, &u), 0);
    const unsigned char *clear = u.unencrypted_req.bytes;

    struct Ack {
        const char *name;
        bool plain_nonce;
        bool bad_crc;
        // The acknowledgement ends with the CRC at bytes 24 to 27, so 28 bytes are enough and 27
        // cut off its last byte.
        int size;
        int expect;
    } acks[] = {
        {"nonce xor random1", false, false, 508, 1},
        {"exactly the acknowledgement", false, false, 28, 1},
        {"trailer cut off", false, false, 27, 0},
        {"plain request nonce", true, false, 508, 0},
        {"bad CRC", false, true, 508, 0},
    };
    for (const Ack &k : acks) {
        SCOPED_TRACE(k.name);
        WKM_MSG_ALL &a = u.respmsg;
        memset(&a, 0, sizeof a);
        a.hdr.protocol_version = 5;
        memcpy(&a.hdr.application_id, &u.reqmsg.hdr.application_id, 2);
        jex_store_be32(a.bytes + 8, WKM_STATUS_LOCK_ACK);
        // u.nonce already holds the XOR value after a name lock; clear + 100 is the plain nonce
        // from the request's trailer, which must not be accepted. The acknowledgement is not
        // encrypted.
        memcpy(a.bytes + 16, k.plain_nonce ? clear + 100 : (const unsigned char *)u.nonce, 8);
        // Covers the 24 bytes in front; XOR with 1 spoils a single bit of the CRC.
        jex_store_be32(a.bytes + 24, crc_normal(a.bytes, 24) ^ (k.bad_crc ? 1u : 0u));
        EXPECT_EQ(decrypts_ok(&u, k.size), k.expect);
    }
}

TEST_F(Packet, OtherKindsAndLegacySize)
{
    hold_secret(false);
    // A legacy-layout time request of a current-protocol record.
    ASSERT_EQ(BuildPacket_legacy(103, &u), 0);
    ASSERT_EQ(jex_load_be16(u.reqmsg.bytes + 2), WKM_LEGACY_APPLICATION_ID);

    // A 508-byte current answer to it is taken as access denied ...
    memset(&u.respmsg, 0, sizeof u.respmsg);
    u.respmsg.hdr.protocol_version = 5;
    jex_store_be16(u.respmsg.bytes + 2, WKM_LEGACY_APPLICATION_ID);
    jex_store_be32(u.respmsg.bytes + 8, WKM_STATUS_TIME_OK);
    EXPECT_EQ(decrypts_ok(&u, 508), 1);
    // The layer has replaced the time status by 1, access denied.
    EXPECT_EQ(jex_load_be32(u.respmsg.bytes + 8), 1u);

    // ... while 124 bytes are judged by the legacy rules, whatever the
    // version byte says.
    memset(&u.respmsg, 0, sizeof u.respmsg);
    u.respmsg.hdr.protocol_version = 2;
    jex_store_be32(u.respmsg.bytes + 8, WKM_STATUS_TIME_OK);
    EXPECT_EQ(decrypts_ok(&u, 124), 1);
    EXPECT_EQ(jex_load_be32(u.respmsg.bytes + 8), (uint32_t)WKM_STATUS_TIME_OK);
    // One byte less than the legacy size is rejected.
    EXPECT_EQ(decrypts_ok(&u, 123), 0);

    // The trailer check knows nothing of the legacy kinds.
    EXPECT_EQ(check_trailer(&u), 0);
}

TEST_F(Packet, TraceCarriesNoSecrets)
{
    for (bool held : {true, false}) {
        hold_secret(held);
        for (int kind : {91, 101, 2, 5}) {
            // The result is not looked at: a name lock without a secret is refused, and what that
            // path traces matters just as much.
            BuildPacket(kind, &u);
            // An answer to a name lock has no trailer of this form, so the layout of an
            // authentication answer is used in its place.
            AnswerCase c = {"", kind == 91 ? 101 : kind, held, Key::Wrong, 0, -1, true, 5, true, 508, 0, 0};
            u.respmsg = make_answer(u, c, key_bytes(Key::Wrong));
            decrypts_ok(&u, 508);
        }
    }
    const std::string text = jextest::read_file(trace_path());
    // Shows that the trace was written at all; with an empty file the search below would find
    // nothing and prove nothing.
    EXPECT_NE(text.find("Leaving BuildPacket()"), std::string::npos);
    for (const char *secret : {kSecret, kPin, kPrn, kPasscode})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

} // namespace
