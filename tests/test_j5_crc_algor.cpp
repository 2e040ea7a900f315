/* The 32-bit CRC and the passcode wrapping algor5. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "j5_crc_algor.h"
#include "jex_constants.h"
#include "sha1.h"
#include "test_support.h"

namespace {

// Pins the CRC and the passcode wrapping to fixed values, and also to results worked out a second
// way inside the tests. The CRC is checked by known answers, by rebuilding its table bit by bit
// and by flipping single bits. For algor5, each WrapCase goes both through the library and through
// expected_block, which hashes a 44-byte record once per salt; the two 80-byte results must match.
// One literal block and a check on wide time values complete this.
TEST(CrcNormal, KnownAnswers)
{
    unsigned char abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(0xA7E6ED89u, crc_normal(abc, 3));
    EXPECT_EQ(0x00000000u, crc_normal(abc, 0));
    unsigned char digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(0x49E1A895u, crc_normal(digits, 9));
}

TEST(CrcNormal, TableFollowsPolynomial)
{
    for (unsigned i = 0; i < 256; i++) {
        unsigned int reg = i << 24;
        // Eight shifts carry the index byte out at the top, adding the polynomial whenever a set
        // bit leaves. For i = 1 the bit reaches the top after seven shifts and leaves on the
        // eighth, so the entry is the polynomial itself.
        for (int step = 0; step < 8; step++)
            reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x609FA32Du : reg << 1;
        EXPECT_EQ(reg, crctable[i]) << i;
    }
    EXPECT_EQ(0x609FA32Du, crctable[1]);
}

TEST(CrcNormal, EverySingleBitFlipDetected)
{
    unsigned char block[64];
    for (int i = 0; i < 64; i++)
        block[i] = (unsigned char)(i * 37 + 11);
    const unsigned int good = crc_normal(block, sizeof block);
    for (unsigned bit = 0; bit < 8 * sizeof block; bit++) {
        block[bit / 8] ^= (unsigned char)(1u << (bit % 8));
        EXPECT_NE(good, crc_normal(block, sizeof block)) << bit;
        // The second flip restores the bit, so each pass differs from the good block in one bit
        // only.
        block[bit / 8] ^= (unsigned char)(1u << (bit % 8));
    }
}

// ---- Passcode wrapping -----------------------------------------------------

using jextest::hex_upper;

struct WrapCase {
    const char *pin, *prn, *pinprn; // pinprn: what the 32-byte field must start with
    unsigned long long timeval;
    const char *addr;
};

// The block worked out from the record layout: 32 bytes of text and zero
// fill, the time big-endian, the address as stored, the salt.
void expected_block(const WrapCase &c, unsigned char out[80])
{
    unsigned char rec[44];
    memset(rec, 0, sizeof rec);
    memcpy(rec, c.pinprn, strlen(c.pinprn));
    const unsigned int t = (unsigned int)(c.timeval & 0xFFFFFFFFu);
    rec[32] = (unsigned char)(t >> 24);
    rec[33] = (unsigned char)(t >> 16);
    rec[34] = (unsigned char)(t >> 8);
    rec[35] = (unsigned char)t;
    in_addr a;
    inet_pton(AF_INET, c.addr, &a);
    memcpy(rec + 36, &a, 4);
    // Each salt gives one 20-byte digest: its first 16 bytes become code k, and its last 4 go to
    // offset 64 + 4 * k, so the fifth passkey is made of the four tails.
    for (int k = 0; k < 4; k++) {
        unsigned char d[20];
        memcpy(rec + 40, algor5_salts[k], 4);
        ASSERT_EQ(0, SHA1Compute(rec, sizeof rec, d));
        memcpy(out + 16 * k, d, 16);
        memcpy(out + 64 + 4 * k, d + 16, 4);
    }
    // The lowest two bits of the first byte carry the time modulo 4, overwriting digest bits: for
    // 1234567 they are 3, which is why the reference block can start with 43.
    out[0] = (unsigned char)((out[0] & 0xFC) | (c.timeval & 3));
}

TEST(Algor5, BlockLayoutCases)
{
    const WrapCase cases[] = {
        {"1234", "567890", "1234567890", 1234567, "127.0.0.1"},
        {"", "87654321", "87654321", 0, "10.1.2.3"},                   // empty PIN
        {"abcdefgh", "0123456789ABCDEF", "abcdefgh0123456789ABCDEF", 29000001, "192.168.7.9"},
        {"12345678", "", "12345678", 2, "127.0.0.2"},
        {"", "", "", 1, "0.0.0.0"},
        // one character over the field's room: cut to 31, the NUL kept
        {"1234567890123456", "abcdefghijklmnop", "1234567890123456abcdefghijklmno", 3, "127.0.0.1"},
    };
    for (const WrapCase &c : cases) {
        char pin[40], prn[40];
        snprintf(pin, sizeof pin, "%s", c.pin);
        snprintf(prn, sizeof prn, "%s", c.prn);
        in_addr a;
        inet_pton(AF_INET, c.addr, &a);
        passkey block[5];
        // A nonzero fill makes a byte that algor5 leaves unwritten show up in the comparison.
        memset(block, 0xAA, sizeof block);
        algor5(pin, prn, &a, (time_t)c.timeval, block);
        unsigned char want[80];
        expected_block(c, want);
        EXPECT_EQ(hex_upper(want, 80), hex_upper((unsigned char *)block, 80)) << c.pin << "/" << c.prn;
        EXPECT_EQ(c.timeval & 3, (unsigned char)block[0][0] & 3u);
    }
}

// Reference block with the library's salts; a server wraps the same inputs
// into the same 80 bytes.
TEST(Algor5, ReferenceBlock)
{
    char pin[] = "1234", prn[] = "567890";
    in_addr a;
    inet_pton(AF_INET, "127.0.0.1", &a);
    passkey block[5];
    algor5(pin, prn, &a, (time_t)1234567, block);
    EXPECT_EQ("4369D8CB43F29E92F82B23EC02C8A718A69E21E188D5822E19BEF8D3671600F5"
              "1934336AE708C08A9E4AC52EDC850BDE557C9E5278E11330656C9F9B32E282DF"
              "12C2258142E79B49A84B1976B50CF92E",
              hex_upper((unsigned char *)block, 80));
    // distinct salts give four distinct codes
    for (int i = 0; i < 4; i++)
        for (int j = i + 1; j < 4; j++)
            EXPECT_NE(0, memcmp(block[i], block[j], 16));
}

TEST(Algor5, OnlyLow32BitsOfTimeEnter)
{
    if (sizeof(time_t) <= 4)
        GTEST_SKIP() << "32-bit time_t";
    char pin[] = "99", prn[] = "123456";
    in_addr a;
    inet_pton(AF_INET, "127.0.0.1", &a);
    passkey narrow[5], wide[5];
    algor5(pin, prn, &a, (time_t)5, narrow);
    // The low 32 bits of 2^32 + 5 are 5, so both calls must hash the same record.
    const unsigned long long w = (1ull << 32) + 5;
    algor5(pin, prn, &a, (time_t)w, wide);
    EXPECT_EQ(0, memcmp(narrow, wide, sizeof narrow));
}

} // namespace
