/* The QVI cipher and the zero-IV CBC wrapper over both ciphers. */
#include <gtest/gtest.h>

#include "test_support.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "jex_constants.h"
#include "qvcrypt.h"

namespace {

using jextest::unhex;

// A linear congruential generator, wrapping modulo 2^32, so the same seed gives the same bytes on
// each run. Bits 16..23 are taken because the low bits repeat after short periods. Seed 1 becomes
// 1103527590, whose first byte is 0xC6.
std::vector<unsigned char> pattern(size_t n, uint32_t seed)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        v[i] = (unsigned char)(seed >> 16);
    }
    return v;
}

// The fixed hex values in KnownAnswers were made under this key, so changing a byte here calls for
// new values there.
unsigned char kKey[8] = {'3', '1', '4', '1', '5', '9', '2', '6'};

TEST(QvWrapper, RoundTripsAnyLengthBothSelectors)
{
    // The lengths sit on both sides of block boundaries (7, 8, 9 and 15, 16, 17), so they cover
    // tail only, whole blocks only, and both together.
    const int lengths[] = {1, 5, 7, 8, 9, 15, 16, 17, 23, 24, 31, 64, 123, 124, 356, 520};
    for (int alg : {ALG_QVI, ALG_DES}) {
        for (int len : lengths) {
            std::vector<unsigned char> orig = pattern((size_t)len, (uint32_t)len), buf = orig;
            qv_encipher(buf.data(), kKey, len, alg);
            // A shorter string is XORed with a key stream, and a zero stream byte would leave a
            // one-byte string as it was. The difference is therefore asked for from one whole
            // block up.
            if (len >= 8) {
                EXPECT_NE(orig, buf) << "alg " << alg << " len " << len;
            }
            qv_decipher(buf.data(), kKey, len, alg);
            EXPECT_EQ(orig, buf) << "alg " << alg << " len " << len;
        }
    }
}

TEST(QvWrapper, ZeroOrNegativeLengthChangesNothing)
{
    for (int alg : {ALG_QVI, ALG_DES}) {
        for (int len : {0, -1}) {
            unsigned char buf[8] = {9, 8, 7, 6, 5, 4, 3, 2}, orig[8];
            memcpy(orig, buf, 8);
            qv_encipher(buf, kKey, len, alg);
            EXPECT_EQ(0, memcmp(buf, orig, 8));
            qv_decipher(buf, kKey, len, alg);
            EXPECT_EQ(0, memcmp(buf, orig, 8));
        }
    }
}

// Shorter than a block: XOR with the encryption of the zero IV, so
// enciphering and deciphering are the same operation.
TEST(QvWrapper, ShortStringIsStreamOfZeroIv)
{
    for (int alg : {ALG_QVI, ALG_DES}) {
        unsigned char data[5] = {'a', 'b', 'c', 'd', 'e'}, dec[5];
        memcpy(dec, data, 5);
        qv_encipher(data, kKey, 5, alg);
        // This deciphers the plaintext, not the ciphertext: as both directions XOR the same
        // stream, both buffers must end up equal.
        qv_decipher(dec, kKey, 5, alg);
        EXPECT_EQ(0, memcmp(data, dec, 5));

        BOTHKEYS k;
        unsigned char zero[8] = {0};
        // The stream is rebuilt without the wrapper, by enciphering one zero block under the
        // chosen cipher; its first five bytes are the ones used.
        Setkey(kKey, alg, &k);
        encr(zero, alg, &k);
        const unsigned char plain[5] = {'a', 'b', 'c', 'd', 'e'};
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(plain[i] ^ zero[i], data[i]);
    }
}

// Chaining checked block by block with the single-block DES.
TEST(QvWrapper, DesChainingAndTail)
{
    const int len = 356; // 44 whole blocks and a 4-byte tail
    std::vector<unsigned char> plain = pattern(len, 7), buf = plain;
    qv_encipher(buf.data(), kKey, len, ALG_DES);

    KN kn;
    qvDesSetKey(kKey, kn);
    unsigned char c[8] = {0};
    for (int b = 0; b < 44; b++) {
        unsigned char blk[8];
        for (int i = 0; i < 8; i++)
            blk[i] = (unsigned char)(plain[8 * b + i] ^ c[i]);
        des_encr(blk, kn);
        // Each block depends on the one before it, so the test stops at the first mismatch instead
        // of reporting all the blocks behind it.
        ASSERT_EQ(0, memcmp(blk, &buf[8 * b], 8)) << "block " << b;
        memcpy(c, blk, 8);
    }
    des_encr(c, kn); // the 44th cipher block, enciphered once more
    // The 4 bytes from offset 352 (44 * 8) are XORed with that stream, so the ciphertext needs no
    // padding and keeps the length of the plaintext.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(plain[352 + i] ^ c[i], buf[352 + i]);
}

// With the IV folded into the first block, the zero-IV wrapper gives the
// CBC example of FIPS 81.
TEST(QvWrapper, Fips81CbcExample)
{
    std::vector<unsigned char> key = unhex("0123456789ABCDEF");
    std::vector<unsigned char> iv = unhex("1234567890ABCDEF");
    std::vector<unsigned char> data = unhex("4E6F77206973207468652074696D6520666F7220616C6C20");
    std::vector<unsigned char> expect = unhex("E5C7CDDE872BF27C43E934008C389C0F683788499A7C05F6");
    // CBC computes the first block as E(P1 ^ IV), so XORing the IV into the data beforehand gives
    // the same result from a zero IV: 0x4E ^ 0x12 = 0x5C goes in as the first byte. Later blocks
    // chain on ciphertext and need no change.
    for (int i = 0; i < 8; i++)
        data[i] ^= iv[i];
    qv_encipher(data.data(), key.data(), 24, ALG_DES);
    EXPECT_EQ(expect, data);
}

// Reference values of the QVI cipher with the library's tables; a peer that
// wrote a file under the same key must produce exactly these.
TEST(QviCipher, KnownAnswers)
{
    std::vector<unsigned char> block = unhex("0123456789ABCDEF");
    QVKEY k;
    qvi_setkey(kKey, &k);
    qvi_encr(block.data(), &k);
    EXPECT_EQ(unhex("652C4AE607C72123"), block);
    qvi_decr(block.data(), &k);
    EXPECT_EQ(unhex("0123456789ABCDEF"), block);

    unsigned char in[4] = {0xDE, 0xAD, 0xBE, 0xEF}, out[4];
    // The round function is pinned separately, so a wrong block value can be traced either to it
    // or to the rounds around it.
    f_qvi(in, out, &k);
    EXPECT_EQ(unhex("0493FB4C"), std::vector<unsigned char>(out, out + 4));

    const char *text = "The quick brown fox jumps";
    std::vector<unsigned char> s(text, text + strlen(text));
    // The text has 25 bytes: three chained blocks and a one-byte tail, so the expected value
    // covers the tail rule as well.
    qv_encipher(s.data(), kKey, (int)s.size(), ALG_QVI);
    EXPECT_EQ(unhex("AE66AA115D0DFC715A6317499C2C75020A3B35596EC71B0F2F"), s);
}

// The QVI cipher written out here from its description, on the two tables
// alone: nibbles, bit transposition, round function, eight Feistel rounds
// and the zero-IV CBC wrapper with its tail.
struct RefQvi {
    // kn holds the sixteen nibbles of the whole key and selects columns of c_matrix; kt is the bit
    // transposition of the first four key bytes and masks the input of f.
    unsigned char kn[16], kt[8];

    // The low nibble comes first: 0x12 becomes 2, 1.
    static void nibbles(const unsigned char *d, unsigned char n[16])
    {
        for (int i = 0; i < 8; i++) {
            n[2 * i] = d[i] & 15;
            n[2 * i + 1] = d[i] >> 4;
        }
    }
    // t[j] gathers bit j of the four bytes, with d[0] as the highest bit. For 12 34 56 78 (hex),
    // bit 1 is 1, 0, 1, 0, so t[1] = 0xA. Each result is below 16 and can index e_matrix.
    static void transpose(const unsigned char d[4], unsigned char t[8])
    {
        for (int j = 0; j < 8; j++)
            t[j] = (unsigned char)(8 * ((d[0] >> j) & 1) + 4 * ((d[1] >> j) & 1) +
                                   2 * ((d[2] >> j) & 1) + ((d[3] >> j) & 1));
    }
    explicit RefQvi(const unsigned char key[8])
    {
        nibbles(key, kn);
        transpose(key, kt);
    }
    void f(const unsigned char in[4], unsigned char out[4]) const
    {
        unsigned char t[8], w[8], n[16];
        transpose(in, t);
        for (int i = 0; i < 4; i++) {
            // Both table indexes are taken before either output is written, and the pair is looked
            // up in both orders, so each of the two bytes depends on both nibbles.
            const int a = t[2 * i] ^ kt[2 * i], b = t[2 * i + 1] ^ kt[2 * i + 1];
            w[2 * i] = (unsigned char)e_matrix[a][b];
            w[2 * i + 1] = (unsigned char)e_matrix[b][a];
        }
        nibbles(w, n);
        for (int k = 0; k < 4; k++) {
            int v = 0;
            // Four table entries are packed into one byte in base 4, the first on top: entries 1,
            // 2, 3, 0 would give 64 + 32 + 12 + 0 = 108.
            for (int q = 0; q < 4; q++)
                v = 4 * v + c_matrix[n[4 * k + q]][kn[4 * k + q]];
            out[k] = (unsigned char)v;
        }
    }
    void block(unsigned char b[8]) const
    {
        unsigned char l[4], r[4], fr[4];
        memcpy(l, b, 4);
        memcpy(r, b + 4, 4);
        for (int round = 0; round < 8; round++) {
            // f has to see the right half before this round changes it. The loop below then turns
            // (L, R) into (R, L ^ f(R)), with nl saving the old right byte until it can move left.
            f(r, fr);
            for (int i = 0; i < 4; i++) {
                const unsigned char nl = r[i];
                r[i] = (unsigned char)(l[i] ^ fr[i]);
                l[i] = nl;
            }
        }
        // The halves are stored as the last round leaves them; no further swap follows.
        memcpy(b, l, 4);
        memcpy(b + 4, r, 4);
    }
    std::vector<unsigned char> encipher(std::vector<unsigned char> d) const
    {
        unsigned char c[8] = {0};
        size_t i = 0;
        // Written as i + 8 <= size because size() - 8 would wrap around to a huge number for
        // inputs shorter than a block.
        for (; i + 8 <= d.size(); i += 8) {
            for (int k = 0; k < 8; k++)
                d[i + k] ^= c[k];
            block(&d[i]);
            memcpy(c, &d[i], 8);
        }
        // At this point c is the last cipher block, or still the zero IV when no whole block came
        // before. Enciphering it gives the stream for the tail, so both cases need the same code.
        if (i < d.size()) {
            block(c);
            for (size_t k = 0; i + k < d.size(); k++)
                d[i + k] ^= c[k];
        }
        return d;
    }
};

TEST(QviCipher, MatchesTheCipherWrittenFromItsDescription)
{
    const unsigned char keys[][8] = {
        {'3', '1', '4', '1', '5', '9', '2', '6'},
        {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0},
        {0xFF, 0x00, 0xA5, 0x5A, 0x01, 0x80, 0x7F, 0xFE},
    };
    for (const auto &key : keys) {
        const RefQvi ref(key);
        QVKEY k;
        unsigned char kb[8];
        memcpy(kb, key, 8);
        qvi_setkey(kb, &k);
        // The round function is compared first and by itself, so a failure here separates a fault
        // in f from one in the rounds or the chaining.
        for (uint32_t seed = 1; seed <= 20; seed++) {
            std::vector<unsigned char> half = pattern(4, seed), out(4), want(4);
            f_qvi(half.data(), out.data(), &k);
            ref.f(half.data(), want.data());
            EXPECT_EQ(want, out) << "round function, seed " << seed;
        }
        // 1 and 5 are tail only, 8, 16 and 520 whole blocks only, and 13, 124 and 356 end in a
        // tail after whole blocks.
        for (int len : {1, 5, 8, 13, 16, 124, 356, 520}) {
            const std::vector<unsigned char> plain = pattern((size_t)len, (uint32_t)(len * 31));
            std::vector<unsigned char> buf = plain;
            qv_encipher(buf.data(), kb, len, ALG_QVI);
            EXPECT_EQ(ref.encipher(plain), buf) << "length " << len;
        }
    }
    // The reference gives the fixed values the peers hold too.
    const RefQvi ref(kKey);
    std::vector<unsigned char> block = unhex("0123456789ABCDEF");
    ref.block(block.data());
    EXPECT_EQ(unhex("652C4AE607C72123"), block);
}

TEST(QviCipher, KeyExpansion)
{
    unsigned char key[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    QVKEY k;
    qvi_setkey(key, &k);
    const unsigned char nibbles[16] = {2, 1, 4, 3, 6, 5, 8, 7, 0xA, 9, 0xC, 0xB, 0xE, 0xD, 0, 0xF};
    EXPECT_EQ(0, memcmp(k.keynibbles, nibbles, 16));
    // bit j of 0x12, 0x34, 0x56, 0x78 gathered, byte 0 on top
    const unsigned char trans[8] = {0x0, 0xA, 0x6, 0x1, 0xF, 0x5, 0x3, 0x0};
    EXPECT_EQ(0, memcmp(k.key_trans, trans, 8));

    // Key bytes 4..7 reach only keynibbles[8..15].
    unsigned char other[8];
    memcpy(other, key, 8);
    // Bytes 4 and 7 are the two ends of the upper key half. Their changes must show in the upper
    // nibbles, while the lower nibbles and key_trans, which is built from bytes 0..3, stay equal.
    other[4] ^= 0xFF;
    other[7] ^= 0x11;
    QVKEY k2;
    qvi_setkey(other, &k2);
    EXPECT_EQ(0, memcmp(k.keynibbles, k2.keynibbles, 8));
    EXPECT_NE(0, memcmp(k.keynibbles + 8, k2.keynibbles + 8, 8));
    EXPECT_EQ(0, memcmp(k.key_trans, k2.key_trans, 8));
}

// Last test of the program on purpose: EncryptionError is never cleared.
TEST(QvWrapper, UnknownSelectorOnlyChains)
{
    EXPECT_EQ(0, EncryptionError);
    const int bad = 2;

    unsigned char one[8] = {1, 2, 3, 4, 5, 6, 7, 8}, orig1[8];
    memcpy(orig1, one, 8);
    qv_encipher(one, kKey, 8, bad);
    EXPECT_EQ(1, EncryptionError);
    // With no cipher applied, only the XOR with the zero IV is left, so a single block comes back
    // unchanged.
    EXPECT_EQ(0, memcmp(one, orig1, 8));

    std::vector<unsigned char> plain = pattern(20, 3), buf = plain;
    qv_encipher(buf.data(), kKey, 20, bad);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(plain[i], buf[i]);
        // The first cipher block equals the first plain block here, so the second must be the XOR
        // of the two plain blocks.
        EXPECT_EQ(plain[8 + i] ^ plain[i], buf[8 + i]);
    }
    for (int i = 0; i < 4; i++) // tail XOR-ed with the last chained block
        EXPECT_EQ(plain[16 + i] ^ buf[8 + i], buf[16 + i]);
    // Deciphering still undoes the chaining, so the data survives the round trip even with a
    // selector that names no cipher.
    qv_decipher(buf.data(), kKey, 20, bad);
    EXPECT_EQ(plain, buf);
    // Still 1 after three calls with the bad selector, so it is a flag and not a count.
    EXPECT_EQ(1, EncryptionError);
}

} // namespace
