#include <gtest/gtest.h>

#include "jex_bytes.h"
#include "qv_types.h"
#include "qvi_type.h"

TEST(Bytes, BigAndLittleEndianRoundTrip)
{
    struct Case { uint32_t v; uint8_t be[4]; } cases[] = {
        {0x00000000u, {0, 0, 0, 0}},
        {0x01020304u, {1, 2, 3, 4}},
        {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF}},
        {0x80000001u, {0x80, 0, 0, 1}},
    };
    for (const Case &c : cases) {
        uint8_t buf[5] = {0xAA, 0, 0, 0, 0};
        jex_store_be32(buf + 1, c.v); // unaligned on purpose
        EXPECT_EQ(0, memcmp(buf + 1, c.be, 4));
        EXPECT_EQ(c.v, jex_load_be32(buf + 1));
        jex_store_le32(buf + 1, c.v);
        EXPECT_EQ(c.be[3], buf[1]);
        EXPECT_EQ(c.be[0], buf[4]);
        EXPECT_EQ(c.v, jex_load_le32(buf + 1));
        EXPECT_EQ(0xAA, buf[0]);
    }
    uint8_t s[2];
    jex_store_be16(s, 0xBEEF);
    EXPECT_EQ(0xBE, s[0]);
    EXPECT_EQ(0xEF, s[1]);
    EXPECT_EQ(0xBEEF, jex_load_be16(s));
}

TEST(Bytes, AddressKeepsNetworkOrder)
{
    const uint8_t wire[4] = {127, 0, 0, 2};
    uint32_t a = jex_load_addr(wire);
    EXPECT_EQ(0, memcmp(&a, wire, 4));
    uint8_t out[4];
    jex_store_addr(out, a);
    EXPECT_EQ(0, memcmp(out, wire, 4));
}

TEST(Bytes, ConstantTimeCompareAndWipe)
{
    uint8_t a[16], b[16];
    memset(a, 0x5A, sizeof a);
    memcpy(b, a, sizeof b);
    EXPECT_EQ(1, jex_ct_equal(a, b, sizeof a));
    for (size_t i = 0; i < sizeof a; i++) {
        b[i] ^= 1;
        EXPECT_EQ(0, jex_ct_equal(a, b, sizeof a)) << i;
        b[i] ^= 1;
    }
    EXPECT_EQ(1, jex_ct_equal(a, b, 0));
    jex_wipe(a, sizeof a);
    for (uint8_t x : a)
        EXPECT_EQ(0, x);
    jex_wipe(nullptr, 4); // tolerated
}
