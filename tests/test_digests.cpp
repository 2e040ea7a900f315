/* SHA-1, HMAC-SHA-1 and MD5 against published vectors, and the word conversions. */
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "WordBytes.h"
#include "WordBytesLE.h"
#include "qvmd5.h"
#include "sha1.h"
#include "test_support.h"

namespace {

using jextest::hex;

std::vector<unsigned char> bytes(const std::string &s) { return {s.begin(), s.end()}; }

std::vector<unsigned char> repeat(unsigned char b, size_t n) { return std::vector<unsigned char>(n, b); }

std::string sha1_hex(const std::vector<unsigned char> &m)
{
    BYTE h[20];
    // An empty vector may return a null data(), which SHA1Compute refuses with -2 even for length
    // 0, so the empty message is passed as a real address with length 0.
    static const BYTE none = 0;
    EXPECT_EQ(0, SHA1Compute(m.empty() ? &none : m.data(), (DWORD)m.size(), h));
    return hex(h, 20);
}

/* SHA-1 of m fed in pieces of the given sizes, cycling through them. */
std::string sha1_pieces(const std::vector<unsigned char> &m, const std::vector<size_t> &sizes)
{
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    size_t off = 0;
    // sizes must not be empty and needs a nonzero element, or off never advances. The last piece
    // is clipped to what is left: 56 bytes under {7, 120, 3} go in as 7 and 49. An empty message
    // makes no SHA1Update call at all.
    for (size_t k = 0; off < m.size(); k++) {
        size_t n = std::min(sizes[k % sizes.size()], m.size() - off);
        EXPECT_EQ(0, SHA1Update(&ctx, m.data() + off, (DWORD)n));
        off += n;
    }
    BYTE h[20];
    EXPECT_EQ(0, SHA1Final(&ctx, h));
    return hex(h, 20);
}

struct DigestCase {
    std::vector<unsigned char> msg;
    const char *digest;
};

const std::vector<DigestCase> &sha1_cases()
{
    // Built once, on the first call, and then shared, so the million-byte message is not made
    // again for each test.
    static const std::vector<DigestCase> c = {
        {bytes("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {repeat('a', 1000000), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {{}, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    };
    return c;
}

TEST(Sha1, Fips180Vectors)
{
    for (const auto &c : sha1_cases())
        EXPECT_EQ(c.digest, sha1_hex(c.msg)) << "length " << c.msg.size();
}

TEST(Sha1, PiecesGiveTheOneShotDigest)
{
    // The sizes work around the 64-byte block: 63 then 1 just fills a partial block, 65 runs one
    // byte over, and 4096 brings 64 blocks in one call.
    const std::vector<std::vector<size_t>> plans = {{1}, {63, 1}, {64}, {65}, {7, 120, 3}, {4096}};
    for (const auto &c : sha1_cases())
        for (const auto &plan : plans)
            EXPECT_EQ(c.digest, sha1_pieces(c.msg, plan)) << "length " << c.msg.size();
}

std::vector<unsigned char> counting(size_t n)
{
    std::vector<unsigned char> m(n);
    for (size_t i = 0; i < n; i++)
        m[i] = (unsigned char)i;
    return m;
}

/* Short messages take a one-block path of their own: the generator's 20-byte
 * blocks, the 24-byte derivation inputs, and the lengths on either side of
 * the last one that fits one block with its padding (independent digests). */
TEST(Sha1, OneBlockMessages)
{
    // Padding needs one 0x80 byte and an eight-byte length: 55 + 9 = 64 fits one block, while 56 +
    // 9 = 65 needs a second.
    const DigestCase cases[] = {
        {counting(20), "602c63d2f3d13ca3206cdf204cde24e7d8f4266c"},
        {counting(24), "ed6a95036e3e046931597a457db7a78b7309c4c0"},
        {repeat('a', 55), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {repeat('a', 56), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.digest, sha1_hex(c.msg)) << "length " << c.msg.size();
    /* Every length up to two blocks, one-shot against byte-at-a-time. */
    for (size_t n = 0; n <= 130; n++) {
        const auto m = counting(n);
        EXPECT_EQ(sha1_pieces(m, {1}), sha1_hex(m)) << "length " << n;
    }
}

TEST(Sha1, FinalLeavesTheContextReadyForANewMessage)
{
    SHA1_CTX ctx;
    BYTE h[20];
    ASSERT_EQ(0, SHA1Init(&ctx));
    ASSERT_EQ(0, SHA1Update(&ctx, (const BYTE *)"abc", 3));
    ASSERT_EQ(0, SHA1Final(&ctx, h));
    // SHA1Final starts the context anew, so a second call without data gives the digest of the
    // empty message, and the next update needs no SHA1Init.
    ASSERT_EQ(0, SHA1Final(&ctx, h));
    EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", hex(h, 20));
    ASSERT_EQ(0, SHA1Update(&ctx, (const BYTE *)"abc", 3));
    ASSERT_EQ(0, SHA1Final(&ctx, h));
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", hex(h, 20));
}

TEST(Sha1, TransformOfOnePaddedBlock)
{
    /* "abc" padded by hand to one block: 0x80, zeros, bit count 24. */
    BYTE block[64] = {'a', 'b', 'c', 0x80};
    // The message length is 3 * 8 = 24 bits, held as a big-endian 64-bit number in the last eight
    // bytes, so only the final byte is nonzero.
    block[63] = 24;
    // The standard SHA-1 starting values. SHA1Transform works on this state in place, and written
    // out big-endian it is the digest.
    DWORD state[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    SHA1Transform(state, block);
    BYTE h[20];
    BytesFromWords(h, state, 20, 5);
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", hex(h, 20));

    // With only x[0] set, x[16] is 1 rotated to 2. x[17] draws on x[14], x[9], x[3] and x[1], all
    // 0, and x[19] draws on x[16], giving 4.
    DWORD x[80] = {1};
    SHA1Expand(x);
    EXPECT_EQ(2u, x[16]); /* (x[13] ^ x[8] ^ x[2] ^ x[0]) <<< 1 */
    EXPECT_EQ(0u, x[17]);
    EXPECT_EQ(4u, x[19]); /* x[16] <<< 1 */
}

TEST(Sha1, NullPointersAreRefused)
{
    SHA1_CTX ctx;
    BYTE h[20];
    EXPECT_EQ(-1, SHA1Init(nullptr));
    EXPECT_EQ(-1, SHA1Update(nullptr, h, 1));
    EXPECT_EQ(-1, SHA1Final(nullptr, h));
    SHA1Init(&ctx);
    // A null data pointer is refused even with length 0. The codes tell the arguments apart: -1
    // for the context, -2 for data or digest.
    EXPECT_EQ(-2, SHA1Update(&ctx, nullptr, 0));
    EXPECT_EQ(-2, SHA1Final(&ctx, nullptr));
    // The fill pattern 0xEE prints as 40 letters e, so a write to the digest would show.
    memset(h, 0xEE, sizeof h);
    EXPECT_EQ(-2, SHA1Compute(nullptr, 0, h));
    EXPECT_EQ(std::string(40, 'e'), hex(h, 20)) << "digest must stay unwritten";
}

/* Pads made the way the ciphersuite layer makes them; a key longer than a
 * block is hashed first (RFC 2104). */
void make_pads(std::vector<unsigned char> key, unsigned char ipad[64], unsigned char opad[64])
{
    // key is passed by value, so replacing it with its 20-byte hash does not touch the caller's
    // vector. An 80-byte key takes this way; one of exactly 64 bytes is used as it is.
    if (key.size() > 64) {
        BYTE h[20];
        SHA1Compute(key.data(), (DWORD)key.size(), h);
        key.assign(h, h + 20);
    }
    memset(ipad, 0, 64);
    memcpy(ipad, key.data(), key.size());
    // opad is copied before the XOR, while ipad still holds the zero-padded key.
    memcpy(opad, ipad, 64);
    for (int i = 0; i < 64; i++) {
        ipad[i] ^= 0x36;
        opad[i] ^= 0x5C;
    }
}

TEST(HmacSha1, Rfc2202Vectors)
{
    std::vector<unsigned char> key25;
    for (int i = 1; i <= 25; i++)
        key25.push_back((unsigned char)i);
    struct Case {
        std::vector<unsigned char> key, data;
        // The full 20 bytes are compared, also for the truncation vector.
        const char *mac;
    } cases[] = {
        {repeat(0x0b, 20), bytes("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {bytes("Jefe"), bytes("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {repeat(0xaa, 20), repeat(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {key25, repeat(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {repeat(0x0c, 20), bytes("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {repeat(0xaa, 80), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {repeat(0xaa, 80),
         bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const auto &c : cases) {
        unsigned char ipad[64], opad[64], mac[20];
        make_pads(c.key, ipad, opad);
        EXPECT_EQ(0, gen_sha1hmac(ipad, opad, c.data.data(), (int)c.data.size(), mac));
        EXPECT_EQ(c.mac, hex(mac, 20));
    }
}

TEST(HmacSha1, EmptyDataEqualsStreamedHmac)
{
    /* HMAC(K, "") = H(K^opad || H(K^ipad)), computed here step by step. */
    unsigned char ipad[64], opad[64], mac[20], inner[20], expect[20];
    make_pads(repeat(0x5a, 16), ipad, opad);
    // Supplies a valid address for a length of 0.
    unsigned char dummy = 0;
    EXPECT_EQ(0, gen_sha1hmac(ipad, opad, &dummy, 0, mac));
    SHA1Compute(ipad, 64, inner);
    std::vector<unsigned char> outer(64 + 20);
    memcpy(outer.data(), opad, 64);
    memcpy(outer.data() + 64, inner, 20);
    SHA1Compute(outer.data(), (DWORD)outer.size(), expect);
    EXPECT_EQ(hex(expect, 20), hex(mac, 20));
}

const std::vector<DigestCase> &md5_cases()
{
    static const std::vector<DigestCase> c = {
        {{}, "d41d8cd98f00b204e9800998ecf8427e"},
        {bytes("a"), "0cc175b9c0f1b6a831c399e269772661"},
        {bytes("abc"), "900150983cd24fb0d6963f7d28e17f72"},
        {bytes("message digest"), "f96b697d7cb7938d525a2f31aaf161d0"},
        {bytes("abcdefghijklmnopqrstuvwxyz"), "c3fcd3d76192e4007dfb496cca67e13b"},
        {bytes("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {bytes("1234567890123456789012345678901234567890"
               "1234567890123456789012345678901234567890"),
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    return c;
}

TEST(Md5, Rfc1321TestSuite)
{
    for (const auto &c : md5_cases()) {
        unsigned char h[16];
        QVMD5Hash(h, c.msg.data(), (int)c.msg.size());
        EXPECT_EQ(c.digest, hex(h, 16)) << "length " << c.msg.size();
    }
}

TEST(Md5, PiecesGiveTheOneShotDigest)
{
    /* Messages of 55, 56 and 64 bytes straddle the one- and two-block
     * padding boundary; pieces cross the block boundary at every offset. */
    for (size_t len : {0u, 55u, 56u, 63u, 64u, 65u, 1000u}) {
        std::vector<unsigned char> m(len);
        // Multiplying by 7 makes neighbouring bytes differ, and the pattern repeats only after 256
        // bytes, so pieces taken from the wrong place or in the wrong order should change the
        // digest.
        for (size_t i = 0; i < len; i++)
            m[i] = (unsigned char)(i * 7 + 1);
        unsigned char one[16];
        QVMD5Hash(one, m.data(), (int)len);
        for (size_t piece : {1u, 13u, 64u, 100u}) {
            MD5_CTX ctx;
            MD5Init(&ctx);
            // Length 0 makes no update at all. Otherwise the last piece is clipped: 65 bytes in
            // pieces of 64 go in as 64 and 1.
            for (size_t off = 0; off < len; off += piece)
                MD5Update(&ctx, m.data() + off, (unsigned)std::min(piece, len - off));
            unsigned char h[16];
            MD5Final(&ctx, h);
            EXPECT_EQ(hex(one, 16), hex(h, 16)) << len << " in pieces of " << piece;
        }
    }
}

TEST(WordBytes, BigEndianConversions)
{
    const DWORD w[5] = {0x01020304u, 0xA0B0C0D0u, 0, 0xFFFFFFFFu, 0x80000001u};
    BYTE b[20];
    // The sizes follow the order of the pointers, destination before source: here 20 bytes from 5
    // words, in the call back 5 words from 20 bytes.
    BytesFromWords(b, w, 20, 5);
    EXPECT_EQ("01020304a0b0c0d000000000ffffffff80000001", hex(b, 20));
    DWORD back[5];
    WordsFromBytes(back, b, 5, 20);
    EXPECT_EQ(0, memcmp(w, back, sizeof w));

    BYTE twelve[12];
    // The 0xEE fill shows that the four bytes beyond the two words are written with zeros, not
    // left alone.
    memset(twelve, 0xEE, sizeof twelve);
    BytesFromWords(twelve, w, 12, 2);
    EXPECT_EQ("01020304a0b0c0d000000000", hex(twelve, 12));

    /* More bytes than words: the last 4 * words bytes are used. */
    DWORD two[2];
    WordsFromBytes(two, b, 2, 12);
    EXPECT_EQ(0xA0B0C0D0u, two[0]);
    EXPECT_EQ(0u, two[1]);
    /* Fewer bytes than words: the words without bytes are 0. */
    DWORD three[3] = {9, 9, 9};
    // The preset nines make sure that the zeros come from the call.
    WordsFromBytes(three, b, 3, 4);
    EXPECT_EQ(0x01020304u, three[0]);
    EXPECT_EQ(0u, three[1]);
    EXPECT_EQ(0u, three[2]);

    EXPECT_EQ(0xA0B0C0D0u, wWordFromBytes(b + 4, 4));
    BytesFromWord(b, 0x11223344u, 4);
    EXPECT_EQ("11223344", hex(b, 4));
}

TEST(WordBytes, LittleEndianConversions)
{
    const DWORD w[2] = {0x01020304u, 0xA0B0C0D0u};
    BYTE b[12];
    memset(b, 0xEE, sizeof b);
    // Bytes are reversed within each word, but the words keep their order: 0x01020304 becomes 04
    // 03 02 01 and still comes first. The four surplus bytes are zeroed as in the big-endian
    // version.
    BytesFromWordsLE(b, w, 12, 2);
    EXPECT_EQ("04030201d0c0b0a000000000", hex(b, 12));
    DWORD back[2];
    WordsFromBytesLE(back, b, 2, 8);
    EXPECT_EQ(0, memcmp(w, back, sizeof w));
    EXPECT_EQ(0x01020304u, wWordFromBytesLE(b, 4));
    BytesFromWordLE(b, 0x11223344u, 4);
    EXPECT_EQ("44332211", hex(b, 4));
}

} // namespace
