/* Ciphersuites 1 and 2: layout, round trips, tampering and the checks of each call. */
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <vector>

#include "j5_cryptlib.h"
#include "jex_base_seams.h"
#include "jex_bytes.h"
#include "jex_constants.h"
#include "prng.h"
#include "rc5.h"
#include "sha1.h"

namespace {

// Checks packet protection against an independent construction and against its own refusals. The
// Cryptlib fixture fixes the random generator's seed, opens a suite 2 context and offers
// protect(), which lays clear bytes, data and spare room in one buffer and has it protected in
// place. forge() builds the same bytes from SHA-1, RC5 and HMAC directly, so tests can compare
// layouts or sign windows with chosen padding. Later tests cover the one-shot call, key
// derivation, suite 1 and the small helpers. The seed is shared state: it must be set before
// JEX5_randomize() and cleared afterwards.
typedef std::vector<unsigned char> Bytes;

const unsigned char kSeed[20] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                                 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x0F, 0x1E, 0x2D, 0x3C, 0x4B};
const unsigned char kKey[16] = {0x6B, 0x65, 0x79, 0x2D, 0x30, 0x31, 0x32, 0x33,
                                0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x41, 0x42};
const size_t kFront = 8; /* clear bytes in front of the window, like a datagram header */

// Data plus 1 to 8 padding bytes fills whole 8-byte blocks, behind 8 header and 8 IV bytes and
// ahead of a 10-byte MAC. For n = 7, 23 rounds down to 16, plus 18 gives 34; for n = 8 it is 24 +
// 18 = 42, with a whole block of padding.
uint32_t protected_len(uint32_t n) { return ((n + 16) & ~7u) + 8 + 10; }

// The descriptor only points into buf, so buf must outlive it and must not be resized meanwhile.
// Nothing is checked here, which lets tests describe windows that reach past the buffer.
JEX5_BUFFER_DESCRIPTOR desc(Bytes &buf, size_t off, size_t len)
{
    return JEX5_BUFFER_DESCRIPTOR{buf.data(), (uint32_t)buf.size(), buf.data() + off, (uint32_t)len};
}

void *make_context(unsigned int suite, const unsigned char *key, size_t klen)
{
    // This copy of the key is gone when the function returns, so a context works only if it holds
    // what it derived rather than a pointer to the key.
    Bytes k(key, key + klen);
    JEX5_BUFFER_DESCRIPTOR kd = desc(k, 0, klen);
    void *ctx = nullptr;
    EXPECT_EQ(JEX5_OK, JEX5_crypto_init_context(suite, &kd, &ctx));
    return ctx;
}

struct Cryptlib : ::testing::Test {
    void *ctx = nullptr;
    void SetUp() override
    {
        PRNGSetTestSeed(kSeed);
        JEX5_randomize();
        ctx = make_context(JEX5_SUITE_RC5_CBC_SHA1_HMAC, kKey, sizeof kKey);
        ASSERT_NE(nullptr, ctx);
    }
    void TearDown() override
    {
        EXPECT_EQ(JEX5_OK, JEX5_crypto_destroy_context(ctx));
        PRNGSetTestSeed(nullptr);
    }

    /* A buffer of kFront clear bytes, n data bytes and the room protection
     * needs plus extra; returns the buffer protected in place. */
    Bytes protect(size_t n, size_t extra, JEX5_BUFFER_DESCRIPTOR *out)
    {
        Bytes buf(kFront + protected_len((uint32_t)n) + extra, 0xC3);
        for (size_t i = 0; i < kFront; i++)
            buf[i] = (unsigned char)(0xA0 + i);
        for (size_t i = 0; i < n; i++)
            buf[kFront + i] = (unsigned char)(i * 7 + 3);
        *out = desc(buf, kFront, n);
        EXPECT_EQ(JEX5_OK, JEX5_encrypt_packet(ctx, out));
        // Moving or eliding the vector on return keeps its storage, so the pointers in *out stay
        // good for the caller's buffer.
        return buf;
    }
};

/* The expected suite-2 window built from the primitives, following the byte
 * layout: pre4 are the bytes the window held at offsets 4..7 before the
 * pass, pad and padcount the padding as a sender wrote it. */
Bytes forge(const Bytes &front, const Bytes &data, const unsigned char pre4[4], const unsigned char iv[8],
            unsigned char pad, size_t padcount)
{
    // Both keys come from the shared secret: SHA-1 over key and salt, cut to 16 bytes. Only the
    // salt in the last 8 bytes of the input changes between the two hashes.
    unsigned char in[24], h[20], rk[16], ipad[64] = {0}, opad[64];
    memcpy(in, kKey, 16);
    memcpy(in + 16, rc5_key_salt, 8);
    SHA1Compute(in, 24, h);
    memcpy(rk, h, 16);
    memcpy(in + 16, hmac_key_salt, 8);
    SHA1Compute(in, 24, h);
    memcpy(ipad, h, 16);
    memcpy(opad, ipad, 64);
    for (int i = 0; i < 64; i++) {
        ipad[i] ^= 0x36;
        opad[i] ^= 0x5C;
    }

    // Suite number, three filler bytes, then the four old bytes where the length will go. They are
    // enciphered together with the IV, so their value affects the ciphertext.
    Bytes w = {2, 0, 0, 0, pre4[0], pre4[1], pre4[2], pre4[3]};
    w.insert(w.end(), iv, iv + 8);
    w.insert(w.end(), data.begin(), data.end());
    w.insert(w.end(), padcount, pad);
    uint32_t P = (uint32_t)w.size();
    RC5_CTX rc5;
    RC5Init(&rc5);
    RC5SetKey(&rc5, rk);
    RC5SetIV(&rc5, iv);
    RC5EncryptCBC(&rc5, w.data() + 4, (int)(P - 4));
    // The length replaces four ciphertext bytes, so it must be written after the encryption and
    // before the MAC. Under CBC the loss reaches only offsets 4 to 15 on decryption, that is the
    // old bytes and the IV; data starts at 16 and is recovered intact.
    jex_store_be32(w.data() + 4, P + 10);

    Bytes all = front;
    all.insert(all.end(), w.begin(), w.end());
    unsigned char mac[20];
    // The MAC covers the clear front bytes as well as the window, and only its first 10 bytes are
    // sent.
    gen_sha1hmac(ipad, opad, all.data(), (int)all.size(), mac);
    all.insert(all.end(), mac, mac + 10);
    return all;
}

TEST_F(Cryptlib, ProtectedLengthsAndHeader)
{
    struct {
        uint32_t n, L;
    } cases[] = {{0, 34}, {1, 34}, {7, 34}, {8, 42}, {15, 42}, {16, 50}, {17, 50}, {2404, 2434}};
    for (const auto &c : cases) {
        JEX5_BUFFER_DESCRIPTOR d;
        Bytes buf = protect(c.n, 0, &d);
        EXPECT_EQ(c.L, d.data_len) << c.n;
        const unsigned char *W = buf.data() + kFront;
        EXPECT_EQ(2, W[0]);
        EXPECT_EQ(0, W[1] | W[2] | W[3]);
        EXPECT_EQ(c.L, jex_load_be32(W + 4));
    }
}

TEST_F(Cryptlib, WireLayoutMatchesTheByteDefinition)
{
    unsigned char iv[20];
    SHA1Compute(kSeed, 20, iv); /* the generator's first block after seeding */
    for (size_t n : {7u, 2404u}) {
        PRNGSetTestSeed(kSeed);
        JEX5_randomize();
        JEX5_BUFFER_DESCRIPTOR d;
        Bytes buf = protect(n, 0, &d);
        Bytes front(buf.begin(), buf.begin() + kFront), data(n);
        for (size_t i = 0; i < n; i++)
            data[i] = (unsigned char)(i * 7 + 3);
        unsigned char pre4[4] = {0xC3, 0xC3, 0xC3, 0xC3};
        // The data stood at the start of the window before it was moved up by 16, so offsets 4 to
        // 7 held data bytes 4 to 7. With n = 7 that is three data bytes and one 0xC3 of the
        // buffer's fill.
        for (size_t i = 4; i < 8 && i < n; i++)
            pre4[i - 4] = data[i];
        // What is left after 16 leading bytes, data and MAC is padding, and each padding byte
        // holds the count: 1 for n = 7, 4 for n = 2404.
        size_t p = protected_len((uint32_t)n) - 10 - 16 - n;
        Bytes expect = forge(front, data, pre4, iv, (unsigned char)p, p);
        EXPECT_EQ(expect, buf) << n;
        EXPECT_NE(0, memcmp(buf.data() + kFront + 8, iv, 8)) << "the IV field travels enciphered";
    }
}

TEST_F(Cryptlib, RoundTripsRestoreTheData)
{
    for (size_t n : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 2404u}) {
        JEX5_BUFFER_DESCRIPTOR d;
        Bytes buf = protect(n, 5, &d);
        d = desc(buf, kFront, buf.size() - kFront); /* longer than L: the tail is ignored */
        ASSERT_EQ(JEX5_OK, JEX5_decrypt_packet(ctx, &d)) << n;
        EXPECT_EQ(n, d.data_len);
        EXPECT_EQ(buf.data() + kFront, d.data_start);
        for (size_t i = 0; i < kFront; i++)
            EXPECT_EQ(0xA0 + i, buf[i]);
        for (size_t i = 0; i < n; i++)
            ASSERT_EQ((unsigned char)(i * 7 + 3), buf[kFront + i]) << n << " at " << i;
        // Data moves back down by 16 bytes, and the 16 bytes behind it must be zero so that no old
        // packet bytes remain there.
        for (size_t i = 0; i < 16; i++)
            EXPECT_EQ(0, buf[kFront + n + i]) << n;
    }
}

TEST_F(Cryptlib, SameDataTwiceGivesDifferentBytes)
{
    JEX5_BUFFER_DESCRIPTOR d1, d2;
    Bytes a = protect(100, 0, &d1), b = protect(100, 0, &d2);
    EXPECT_NE(a, b);
    for (Bytes *buf : {&a, &b}) {
        JEX5_BUFFER_DESCRIPTOR d = desc(*buf, kFront, d1.data_len);
        ASSERT_EQ(JEX5_OK, JEX5_decrypt_packet(ctx, &d));
        EXPECT_EQ(100u, d.data_len);
    }
    EXPECT_EQ(0, memcmp(a.data(), b.data(), kFront + 100));
}

TEST_F(Cryptlib, RoomBehindTheWindow)
{
    for (size_t n : {0u, 7u, 2404u}) {
        uint32_t L = protected_len((uint32_t)n);
        Bytes exact(kFront + L, 0x5A);
        JEX5_BUFFER_DESCRIPTOR d = desc(exact, kFront, n);
        ASSERT_EQ(JEX5_OK, JEX5_encrypt_packet(ctx, &d));
        EXPECT_EQ(exact.data() + exact.size(), d.data_start + d.data_len);

        // For n = 7 the packet needs 34 bytes: a 42-byte buffer with 8 front bytes takes it
        // exactly, while 41 must be refused with the buffer untouched.
        Bytes short_by_one(kFront + L - 1, 0x5A), before = short_by_one;
        d = desc(short_by_one, kFront, n);
        EXPECT_EQ(JEX5_ERR_NO_ROOM, JEX5_encrypt_packet(ctx, &d));
        EXPECT_EQ(before, short_by_one);
        EXPECT_EQ(n, d.data_len);
    }
}

/* Every byte that protection covers is flipped in turn: clear front bytes,
 * filler, length field, enciphered IV and data, padding and MAC. */
TEST_F(Cryptlib, TamperingIsRefusedAndLeavesTheBufferUnchanged)
{
    // Spare bytes behind the packet let a damaged length field still point inside the window, so
    // that the MAC has to catch it rather than the range check.
    const size_t extra = 64;
    for (size_t n : {7u, 2404u}) {
        JEX5_BUFFER_DESCRIPTOR d;
        Bytes good = protect(n, extra, &d);
        uint32_t L = d.data_len;
        uint32_t window = L + (uint32_t)extra;
        for (size_t pos = 0; pos < kFront + L; pos++) {
            for (unsigned char bit : {0x01, 0x80}) {
                Bytes bad = good;
                bad[pos] ^= bit;
                Bytes before = bad;
                JEX5_BUFFER_DESCRIPTOR t = desc(bad, kFront, window);
                int expect = JEX5_ERR_MAC_MISMATCH;
                if (pos == kFront) {
                    expect = JEX5_ERR_CIPHERSUITE_MISMATCH;
                } else if (pos >= kFront + 4 && pos < kFront + 8) {
                    // A changed length is refused as such only when it is out of range. For n = 7
                    // the window is 98 bytes: flipping 0x01 in the low byte turns 34 into 35,
                    // which is in range and fails on the MAC, while 0x80 gives 162, which is too
                    // long.
                    uint32_t bl = jex_load_be32(bad.data() + kFront + 4);
                    if (bl > window || bl < JEX5_RC5_MIN_WINDOW)
                        expect = JEX5_ERR_BAD_LENGTH;
                }
                ASSERT_EQ(expect, JEX5_decrypt_packet(ctx, &t)) << n << " at " << pos;
                ASSERT_EQ(before, bad) << n << " at " << pos;
                ASSERT_EQ(window, t.data_len);
            }
        }
    }
}

TEST_F(Cryptlib, HeaderAndLengthChecks)
{
    JEX5_BUFFER_DESCRIPTOR d;
    Bytes good = protect(7, 0, &d);
    uint32_t L = d.data_len;
    // L is 34 here. Shrinking the window keeps the good length field, so at L - 1 the field claims
    // 34 bytes where 33 are left; at 7 not even the 8-byte header fits.
    struct {
        int what;       /* 0: set first byte, 1: set length, 2: shrink window */
        uint32_t value;
        int rc;
    } cases[] = {
        {0, 1, JEX5_ERR_CIPHERSUITE_MISMATCH},
        {0, 0, JEX5_ERR_CIPHERSUITE_MISMATCH},
        {1, 9, JEX5_ERR_BAD_LENGTH},
        {1, 10, JEX5_ERR_BAD_LENGTH},
        {1, JEX5_RC5_MIN_WINDOW - 1, JEX5_ERR_BAD_LENGTH},
        {1, L + 1, JEX5_ERR_BAD_LENGTH},
        {1, 0xFFFFFFFFu, JEX5_ERR_BAD_LENGTH},
        {2, 7, JEX5_ERR_BAD_LENGTH},
        {2, 0, JEX5_ERR_BAD_LENGTH},
        {2, L - 1, JEX5_ERR_BAD_LENGTH},
    };
    for (const auto &c : cases) {
        Bytes bad = good;
        uint32_t len = L;
        if (c.what == 0)
            bad[kFront] = (unsigned char)c.value;
        else if (c.what == 1)
            jex_store_be32(bad.data() + kFront + 4, c.value);
        else
            len = c.value;
        Bytes before = bad;
        JEX5_BUFFER_DESCRIPTOR t = desc(bad, kFront, len);
        EXPECT_EQ(c.rc, JEX5_decrypt_packet(ctx, &t)) << c.what << " " << c.value;
        EXPECT_EQ(before, bad);
    }
}

/* A sender that names more padding than the window holds gets a window
 * with a good MAC that must still be refused. */
TEST_F(Cryptlib, PaddingCountBeyondTheWindowIsRefused)
{
    const unsigned char iv[8] = {1, 2, 3, 4, 5, 6, 7, 8}, pre4[4] = {0};
    Bytes front(kFront, 0x42);
    // L - 26 bytes lie between IV and MAC, and the data length is that number less the padding
    // count. For n = 7 there are 8 bytes: a count of 1 gives 7, 8 gives 0 and 9 is refused. For n
    // = 16 there are 24, so 25 is refused.
    struct {
        size_t n;
        unsigned char pad;
        size_t padcount;
        int rc;
        uint32_t out_len;
    } cases[] = {
        {0, 8, 8, JEX5_OK, 0},                 /* ordinary empty window */
        {0, 9, 8, JEX5_ERR_BAD_LENGTH, 0},     /* one more than L - 26 */
        {0, 0xFF, 8, JEX5_ERR_BAD_LENGTH, 0},
        {7, 1, 1, JEX5_OK, 7},
        {7, 8, 1, JEX5_OK, 0},                 /* takes data as padding, but stays inside */
        {7, 9, 1, JEX5_ERR_BAD_LENGTH, 0},
        {16, 8, 8, JEX5_OK, 16},               /* the count sits in a full last block */
        {16, 25, 8, JEX5_ERR_BAD_LENGTH, 0},
    };
    for (const auto &c : cases) {
        Bytes data(c.n, 0x77);
        // forge() signs with the right key, so the MAC check passes and only the padding check can
        // refuse.
        Bytes buf = forge(front, data, pre4, iv, c.pad, c.padcount), before = buf;
        JEX5_BUFFER_DESCRIPTOR t = desc(buf, kFront, buf.size() - kFront);
        ASSERT_EQ(c.rc, JEX5_decrypt_packet(ctx, &t)) << c.n << " pad " << (int)c.pad;
        if (c.rc == JEX5_OK)
            EXPECT_EQ(c.out_len, t.data_len);
        else
            EXPECT_EQ(before, buf);
    }
}

/* The one-shot form gives the bytes a context gives, opens them again, and
 * passes on the refusals of the set-up and of the check. */
TEST(CryptlibOnce, SameBytesAsAContextAndItsRefusals)
{
    const Bytes data = {'o', 'n', 'c', 'e', 0x00, 0xFF, 0x10};
    Bytes a(kFront + protected_len((uint32_t)data.size()), 0);
    std::copy(data.begin(), data.end(), a.begin() + kFront);
    Bytes b = a;

    PRNGSetTestSeed(kSeed);
    JEX5_randomize();
    void *ctx = make_context(JEX5_SUITE_RC5_CBC_SHA1_HMAC, kKey, sizeof kKey);
    ASSERT_NE(nullptr, ctx);
    JEX5_BUFFER_DESCRIPTOR da = desc(a, kFront, data.size());
    ASSERT_EQ(JEX5_OK, JEX5_encrypt_packet(ctx, &da));
    JEX5_crypto_destroy_context(ctx);
    // Restarting from the same seed gives the one-shot call the IV the context used; without it
    // the buffers would differ.
    JEX5_randomize();
    JEX5_BUFFER_DESCRIPTOR db = desc(b, kFront, data.size());
    ASSERT_EQ(JEX5_OK, JEX5_suite2_once(1, kKey, sizeof kKey, &db));
    PRNGSetTestSeed(nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(da.data_len, db.data_len);

    unsigned char wrong[16];
    memcpy(wrong, kKey, sizeof wrong);
    wrong[15] ^= 1;
    JEX5_BUFFER_DESCRIPTOR t = db;
    EXPECT_EQ(JEX5_ERR_MAC_MISMATCH, JEX5_suite2_once(0, wrong, sizeof wrong, &t));
    EXPECT_EQ(JEX5_ERR_BAD_DESCRIPTOR, JEX5_suite2_once(0, nullptr, 16, &t));
    EXPECT_EQ(a, b) << "a refusal leaves the bytes";
    ASSERT_EQ(JEX5_OK, JEX5_suite2_once(0, kKey, sizeof kKey, &t));
    EXPECT_EQ(data, Bytes(t.data_start, t.data_start + t.data_len));
}

TEST(CryptlibContext, InitRefusalsAndKeyDerivation)
{
    Bytes key(kKey, kKey + 16);
    key.insert(key.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    JEX5_BUFFER_DESCRIPTOR kd = desc(key, 0, key.size());
    void *ctx = (void *)&kd; /* any marker: a refusal leaves it untouched */
    EXPECT_EQ(JEX5_ERR_BAD_CIPHERSUITE, JEX5_crypto_init_context(0, &kd, &ctx));
    EXPECT_EQ(JEX5_ERR_BAD_CIPHERSUITE, JEX5_crypto_init_context(3, &kd, &ctx));
    EXPECT_EQ((void *)&kd, ctx);
    JEX5_BUFFER_DESCRIPTOR bad = desc(key, 4, key.size());
    EXPECT_EQ(JEX5_ERR_BAD_DESCRIPTOR, JEX5_crypto_init_context(2, &bad, &ctx));
    EXPECT_EQ(JEX5_ERR_BAD_DESCRIPTOR, JEX5_crypto_init_context(2, nullptr, &ctx));
    EXPECT_EQ((void *)&kd, ctx);

    /* A 20-byte key window makes the same context as its first 16 bytes. */
    void *c20 = make_context(2, key.data(), 20), *c16 = make_context(2, key.data(), 16);
    ASSERT_TRUE(c20 && c16);
    // Whole structures are compared, any alignment gaps included, so a context must be filled
    // deterministically and hold nothing random or specific to its own address.
    EXPECT_EQ(0, memcmp(c20, c16, sizeof(RC5_CBC_SHA1_HMAC_CRYPTO_CONTEXT)));

    /* An 8-byte key is hashed as 8 bytes followed by the salt. */
    void *c8 = make_context(2, key.data(), 8);
    ASSERT_TRUE(c8);
    const RC5_CBC_SHA1_HMAC_CRYPTO_CONTEXT *x = (const RC5_CBC_SHA1_HMAC_CRYPTO_CONTEXT *)c8;
    unsigned char in[16], h[20];
    memcpy(in, key.data(), 8);
    memcpy(in + 8, rc5_key_salt, 8);
    SHA1Compute(in, 16, h);
    EXPECT_EQ(2, x->crypto_context_type);
    EXPECT_EQ(0, memcmp(x->rc5_context.abKey, h, 16));
    memcpy(in + 8, hmac_key_salt, 8);
    SHA1Compute(in, 16, h);
    for (int i = 0; i < 64; i++) {
        // Only 16 bytes of the digest form the MAC key; the other 48 positions are zero, so there
        // the pads hold plain 0x36 and 0x5C.
        unsigned char k = i < 16 ? h[i] : 0;
        EXPECT_EQ((unsigned char)(k ^ 0x36), x->k_ipad[i]) << i;
        EXPECT_EQ((unsigned char)(k ^ 0x5C), x->k_opad[i]) << i;
    }
    for (void *c : {c20, c16, c8})
        EXPECT_EQ(JEX5_OK, JEX5_crypto_destroy_context(c));
}

/* Every server and every stored status file derives its keys with these
 * bytes: they may never change, and they must differ from each other. */
TEST(CryptlibContext, SaltsAreFixedAndDistinct)
{
    const unsigned char rc5[8] = {0xA5, 0xC1, 0x66, 0x52, 0xC6, 0xD2, 0xE5, 0x85};
    const unsigned char mac[8] = {0xD2, 0x26, 0x18, 0xE2, 0xDE, 0x17, 0xD3, 0xFD};
    EXPECT_EQ(8u, sizeof rc5_key_salt);
    EXPECT_EQ(8u, sizeof hmac_key_salt);
    EXPECT_EQ(0, memcmp(rc5, rc5_key_salt, 8));
    EXPECT_EQ(0, memcmp(mac, hmac_key_salt, 8));
    EXPECT_NE(0, memcmp(rc5_key_salt, hmac_key_salt, 8));
}

TEST(CryptlibContext, DispatchRefusesUnknownSuites)
{
    // 5 is neither suite, and the object lives on the stack, so destroy has to refuse it before it
    // tries to free anything.
    int fake = 5;
    Bytes buf(64, 0);
    JEX5_BUFFER_DESCRIPTOR d = desc(buf, 0, 8);
    EXPECT_EQ(JEX5_ERR_BAD_CIPHERSUITE, JEX5_encrypt_packet(&fake, &d));
    EXPECT_EQ(JEX5_ERR_BAD_CIPHERSUITE, JEX5_decrypt_packet(&fake, &d));
    EXPECT_EQ(JEX5_ERR_BAD_CIPHERSUITE, JEX5_crypto_destroy_context(&fake));
    EXPECT_EQ(Bytes(64, 0), buf);
}

TEST(CryptlibNull, Suite1RoundTripAndChecks)
{
    void *ctx = make_context(JEX5_SUITE_NULL, nullptr, 0);
    ASSERT_NE(nullptr, ctx);
    // 4 clear bytes, 5 data bytes and the 8 header bytes suite 1 adds; it has no IV, padding or
    // MAC, hence the length 13.
    Bytes buf(4 + 5 + 8, 0xEE);
    memcpy(buf.data() + 4, "hello", 5);
    JEX5_BUFFER_DESCRIPTOR d = desc(buf, 4, 5);
    ASSERT_EQ(JEX5_OK, JEX5_encrypt_packet(ctx, &d));
    EXPECT_EQ(13u, d.data_len);
    EXPECT_EQ((Bytes{0xEE, 0xEE, 0xEE, 0xEE, 1, 0, 0, 0, 0, 0, 0, 13, 'h', 'e', 'l', 'l', 'o'}), buf);

    Bytes no_room(4 + 5 + 7, 0xEE), before = no_room;
    JEX5_BUFFER_DESCRIPTOR nr = desc(no_room, 4, 5);
    EXPECT_EQ(JEX5_ERR_NO_ROOM, JEX5_encrypt_packet(ctx, &nr));
    EXPECT_EQ(before, no_room);

    // Position 4 is the suite byte and 11 the low byte of the big-endian length. The lengths tried
    // are one above the window (14), one below the 8-byte header (7), and a good 13 in a window of
    // 7.
    struct {
        size_t pos;
        unsigned char v;
        uint32_t len;
        int rc;
    } bad[] = {
        {4, 2, 13, JEX5_ERR_CIPHERSUITE_MISMATCH},
        {11, 14, 13, JEX5_ERR_BAD_LENGTH},
        {11, 7, 13, JEX5_ERR_BAD_LENGTH},
        {11, 13, 7, JEX5_ERR_BAD_LENGTH},
    };
    for (const auto &c : bad) {
        Bytes t = buf;
        t[c.pos] = c.v;
        Bytes tb = t;
        JEX5_BUFFER_DESCRIPTOR td = desc(t, 4, c.len);
        EXPECT_EQ(c.rc, JEX5_decrypt_packet(ctx, &td)) << c.pos;
        EXPECT_EQ(tb, t);
    }

    // The cases above worked on copies, so d and buf still hold the good packet. Opening it moves
    // the data down by 8 and clears the 8 bytes behind it.
    ASSERT_EQ(JEX5_OK, JEX5_decrypt_packet(ctx, &d));
    EXPECT_EQ(5u, d.data_len);
    EXPECT_EQ((Bytes{0xEE, 0xEE, 0xEE, 0xEE, 'h', 'e', 'l', 'l', 'o', 0, 0, 0, 0, 0, 0, 0, 0}), buf);
    EXPECT_EQ(JEX5_OK, JEX5_crypto_destroy_context(ctx));
}

TEST(CryptlibHelpers, DescriptorValidity)
{
    Bytes buf(16);
    unsigned char *b = buf.data();
    // An empty window right at the end is valid, one byte further is not. The last case covers
    // wrap-around: 1 + 0xFFFFFFFF is 0 in 32 bits, so a plain sum would look as if it fitted.
    struct {
        unsigned char *ds;
        uint32_t dl;
        int rc;
    } cases[] = {
        {b, 16, 0}, {b + 4, 12, 0}, {b + 16, 0, 0}, {b, 0, 0},
        {b + 4, 13, JEX5_ERR_BAD_DESCRIPTOR}, {b + 17, 0, JEX5_ERR_BAD_DESCRIPTOR},
        {b - 1, 1, JEX5_ERR_BAD_DESCRIPTOR}, {b + 1, 0xFFFFFFFFu, JEX5_ERR_BAD_DESCRIPTOR},
    };
    for (const auto &c : cases) {
        JEX5_BUFFER_DESCRIPTOR d = {b, 16, c.ds, c.dl};
        EXPECT_EQ(c.rc, buffer_descriptor_validity_check(&d)) << (c.ds - b) << " " << c.dl;
    }
    EXPECT_EQ(JEX5_ERR_BAD_DESCRIPTOR, buffer_descriptor_validity_check(nullptr));
}

TEST(CryptlibHelpers, SmallOperations)
{
    // The 9s show which slots were written: room for one entry yields just suite 2, and with a
    // slot to spare a 0 follows the last suite.
    unsigned int s[3] = {9, 9, 9};
    EXPECT_EQ(JEX5_ERR_NO_ROOM, JEX5_list_ciphersuites(s, 0));
    EXPECT_EQ(JEX5_OK, JEX5_list_ciphersuites(s, 1));
    EXPECT_EQ(2u, s[0]);
    EXPECT_EQ(9u, s[1]);
    EXPECT_EQ(JEX5_OK, JEX5_list_ciphersuites(s, 3));
    EXPECT_EQ(2u, s[0]);
    EXPECT_EQ(1u, s[1]);
    EXPECT_EQ(0u, s[2]);

    int major = -1, minor = -1;
    EXPECT_EQ(JEX5_OK, JEX5_crypto_layer_report_version(&major, &minor));
    EXPECT_EQ(0, major);
    EXPECT_EQ(2, minor);

    Bytes pk = {2, 0, 0, 0};
    unsigned int suite = 0;
    JEX5_BUFFER_DESCRIPTOR d = desc(pk, 0, 4);
    EXPECT_EQ(JEX5_OK, JEX5_crypto_get_ciphersuite(&d, &suite));
    EXPECT_EQ(2u, suite);
    for (unsigned char first : {0, 3}) {
        pk[0] = first;
        EXPECT_EQ(JEX5_ERR_CIPHERSUITE_MISMATCH, JEX5_crypto_get_ciphersuite(&d, &suite));
    }
    d.data_len = 0;
    EXPECT_EQ(JEX5_ERR_CIPHERSUITE_MISMATCH, JEX5_crypto_get_ciphersuite(&d, &suite));
    d.data_len = 5;
    EXPECT_EQ(JEX5_ERR_BAD_DESCRIPTOR, JEX5_crypto_get_ciphersuite(&d, &suite));
}

TEST(CryptlibHelpers, Sha1OverAWindow)
{
    Bytes buf = {'x', 'a', 'b', 'c', 'y'};
    JEX5_BUFFER_DESCRIPTOR d = desc(buf, 1, 3);
    unsigned char h[20], expect[20];
    SHA1Compute((const BYTE *)"abc", 3, expect);
    EXPECT_EQ(JEX5_OK, JEX5_sha1(&d, h));
    EXPECT_EQ(0, memcmp(expect, h, 20));
    d.data_len = 5;
    EXPECT_EQ(JEX5_ERR_BAD_DESCRIPTOR, JEX5_sha1(&d, h));
    JEX5_BUFFER_DESCRIPTOR empty = {nullptr, 0, nullptr, 0};
    SHA1Compute((const BYTE *)"", 0, expect);
    EXPECT_EQ(JEX5_OK, JEX5_sha1(&empty, h));
    EXPECT_EQ(0, memcmp(expect, h, 20));
}

TEST(CryptlibHelpers, RandomBytesIgnoreTheBufferFields)
{
    PRNGSetTestSeed(kSeed);
    JEX5_randomize();
    unsigned char out[30];
    memset(out, 0, sizeof out);
    JEX5_BUFFER_DESCRIPTOR d;
    memset(&d, 0xA5, sizeof d); /* buffer_start and buffer_len are garbage */
    d.data_start = out + 1;
    // A request for nothing must not advance the generator: the next call still has to begin with
    // its first block, SHA-1 of the seed.
    d.data_len = 0;
    EXPECT_EQ(JEX5_OK, JEX5_get_random_bytes(&d));
    EXPECT_EQ(0, out[1]);
    // 28 bytes take all of the first 20-byte block and 8 more; out[0] and out[29] lie just outside
    // the window and must stay 0.
    d.data_len = 28;
    EXPECT_EQ(JEX5_OK, JEX5_get_random_bytes(&d));
    unsigned char first[20];
    SHA1Compute(kSeed, 20, first);
    EXPECT_EQ(0, memcmp(first, out + 1, 20));
    EXPECT_EQ(0, out[0]);
    EXPECT_EQ(0, out[29]);
    PRNGSetTestSeed(nullptr);
}

} // namespace
