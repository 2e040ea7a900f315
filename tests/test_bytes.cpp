/* Byte-order loads and stores, address fields, constant-time compare and wipe. */
#include <gtest/gtest.h>

#include "jex_bytes.h"
#include "jex_secret.h"
#include "qv_types.h"
#include "qvi_type.h"
#include "test_bytes_portable.h"

/* Both forms of the 32-bit helpers: the one this host builds and the
 * byte-at-a-time one of the other hosts. */
struct Word32Helpers {
    const char *name;
    uint32_t (*load_be)(const void *);
    void (*store_be)(void *, uint32_t);
    uint32_t (*load_le)(const void *);
    void (*store_le)(void *, uint32_t);
};

TEST(Bytes, BigAndLittleEndianRoundTrip)
{
    const Word32Helpers forms[] = {
        {"host", jex_load_be32, jex_store_be32, jex_load_le32, jex_store_le32},
        {"portable", portable_load_be32, portable_store_be32, portable_load_le32, portable_store_le32},
    };
    struct Case { uint32_t v; uint8_t be[4]; } cases[] = {
        {0x00000000u, {0, 0, 0, 0}},
        {0x01020304u, {1, 2, 3, 4}},
        {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF}},
        {0x80000001u, {0x80, 0, 0, 1}},
    };
    for (const Word32Helpers &f : forms) {
        for (const Case &c : cases) {
            uint8_t buf[6] = {0xAA, 0, 0, 0, 0, 0xBB};
            f.store_be(buf + 1, c.v); // unaligned on purpose
            EXPECT_EQ(0, memcmp(buf + 1, c.be, 4)) << f.name;
            EXPECT_EQ(c.v, f.load_be(buf + 1)) << f.name;
            f.store_le(buf + 1, c.v);
            for (int i = 0; i < 4; i++)
                EXPECT_EQ(c.be[3 - i], buf[1 + i]) << f.name << " byte " << i;
            EXPECT_EQ(c.v, f.load_le(buf + 1)) << f.name;
            EXPECT_EQ(0xAA, buf[0]) << f.name;
            EXPECT_EQ(0xBB, buf[5]) << f.name;
        }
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

/* The guarded storage outlives each guard, so what the guard left behind is
 * read from live memory. */
TEST(Bytes, WipeOnExitClearsWhenTheScopeIsLeft)
{
    unsigned char key[16];
    memset(key, 0x5A, sizeof key);
    {
        jex_wipe_on_exit guard(key);
        EXPECT_EQ(0x5A, key[15]); // nothing is wiped while the scope runs
    }
    for (unsigned char b : key)
        EXPECT_EQ(0, b);

    /* A record, left by an early return as well as by the end. */
    struct Ctx { uint32_t w[4]; char tag; };
    auto use = [](Ctx &c, bool leave_early) {
        jex_wipe_on_exit guard(c);
        if (leave_early)
            return 1;
        c.tag = 'x';
        return 0;
    };
    for (bool early : {true, false}) {
        Ctx c;
        memset(&c, 0xA5, sizeof c);
        use(c, early);
        const unsigned char *p = (const unsigned char *)&c;
        for (size_t i = 0; i < sizeof c; i++)
            EXPECT_EQ(0, p[i]) << "early " << early << " byte " << i;
    }

    /* Start and length: only those bytes go. */
    unsigned char buf[8];
    memset(buf, 0x11, sizeof buf);
    {
        jex_wipe_on_exit guard(buf + 2, 4);
    }
    const unsigned char want[8] = {0x11, 0x11, 0, 0, 0, 0, 0x11, 0x11};
    EXPECT_EQ(0, memcmp(buf, want, sizeof buf));
}
