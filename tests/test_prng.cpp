/* The SHA-1 based generator: byte-exact streams, draws, updates and seeding. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "jex_base_seams.h"
#include "prng.h"
#include "sha1.h"

namespace {

std::string Hex(const unsigned char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Seed 00 01 02 ... 13 and the blocks it yields, worked out independently.
const unsigned char kSeed[20] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9,
                                 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
const char *const kBlocks[3] = {
    "602c63d2f3d13ca3206cdf204cde24e7d8f4266c",
    "d6208ea5b4f18327ad79b52a9420d99ba70acdb4",
    "5ec2c91d838cc20a850a0911a28eb0e84f376984",
};
const char kStateAfter3[] = "52fd038d4a4cd4c7976c7b6f43404acf02744848";

struct TestSeedGuard {
    ~TestSeedGuard() { PRNGSetTestSeed(nullptr); }
};

} // namespace

TEST(Prng, AddHashCarriesBigEndian)
{
    struct Case { unsigned char target[20]; unsigned char hash[20]; unsigned char want[20]; } cases[] = {
        // ...12 FF FF + 1 = ...13 00 00, the bytes in front unchanged
        {{0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
          0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0x12, 0xFF, 0xFF},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
          0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0x13, 0x00, 0x00}},
        // 2^160 - 1 + 1 wraps to 0
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         {0}},
        // 80 + 80 = 100: the byte keeps 00 and carries 1 (a sum of exactly 256)
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x80},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x80},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x00}},
        // the carry out of the most significant byte is dropped
        {{0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05},
         {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x06},
         {0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0B}},
    };
    for (Case &c : cases) {
        AddHash(c.target, 20, c.hash);
        EXPECT_EQ(Hex(c.want, 20), Hex(c.target, 20));
    }

    // A longer target takes the value into its last 20 bytes only.
    unsigned char target[24];
    memset(target, 0xFF, sizeof target);
    unsigned char one[20] = {0};
    one[19] = 1;
    AddHash(target, 24, one);
    EXPECT_EQ("ffffffff" + std::string(40, '0'), Hex(target, 24));
}

TEST(Prng, ArgumentChecksInOrderChangeNothing)
{
    PRNG_CTX ctx;
    ASSERT_EQ(0, PRNGInit(&ctx, const_cast<unsigned char *>(kSeed)));
    unsigned char out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    ASSERT_EQ(0, PRNGGenerateBytes(&ctx, out, 3, nullptr));
    PRNG_CTX before = ctx;

    struct Case { PRNG_CTX *ctx; unsigned char *out; int n; int want; } cases[] = {
        {nullptr, nullptr, 0, -2},
        {nullptr, out, 4, -2},
        {&ctx, nullptr, 0, -3},
        {&ctx, out, 0, -1},
        {&ctx, out, -5, -1},
    };
    memset(out, 0xEE, sizeof out);
    for (const Case &c : cases) {
        EXPECT_EQ(c.want, PRNGGenerateBytes(c.ctx, c.out, c.n, nullptr));
        EXPECT_EQ(0, memcmp(&before, &ctx, sizeof ctx));
        EXPECT_EQ("eeeeeeee", Hex(out, 4));
    }
    EXPECT_EQ(-2, PRNGInit(nullptr, nullptr));
    EXPECT_EQ(0, PRNGUpdate(&ctx, nullptr));
}

TEST(Prng, SeededStreamIsByteExact)
{
    PRNG_CTX ctx;
    memset(&ctx, 0x5A, sizeof ctx);
    ASSERT_EQ(0, PRNGInit(&ctx, const_cast<unsigned char *>(kSeed)));
    EXPECT_EQ(0, ctx.iBytesLeft);
    EXPECT_EQ(Hex(kSeed, 20), Hex(ctx.State, 20)); // seeding makes no block

    // 45 bytes: blocks one and two whole, the first 5 bytes of block three.
    unsigned char out[45];
    ASSERT_EQ(0, PRNGGenerateBytes(&ctx, out, 45, nullptr));
    EXPECT_EQ(kBlocks[0], Hex(out, 20));
    EXPECT_EQ(kBlocks[1], Hex(out + 20, 20));
    EXPECT_EQ(std::string(kBlocks[2]).substr(0, 10), Hex(out + 40, 5));
    EXPECT_EQ(15, ctx.iBytesLeft);
    EXPECT_EQ(kStateAfter3, Hex(ctx.State, 20));
    EXPECT_EQ(kBlocks[2], Hex(ctx.Output, 20));

    // The next 10 bytes come from what is left of block three, no update.
    unsigned char more[10];
    ASSERT_EQ(0, PRNGGenerateBytes(&ctx, more, 10, nullptr));
    EXPECT_EQ(std::string(kBlocks[2]).substr(10, 20), Hex(more, 10));
    EXPECT_EQ(5, ctx.iBytesLeft);
    EXPECT_EQ(kStateAfter3, Hex(ctx.State, 20));

    // Draw sizes do not change the stream: one byte at a time gives the same.
    PRNG_CTX ctx2;
    ASSERT_EQ(0, PRNGInit(&ctx2, const_cast<unsigned char *>(kSeed)));
    unsigned char bytewise[55];
    for (int i = 0; i < 55; i++)
        ASSERT_EQ(0, PRNGGenerateBytes(&ctx2, bytewise + i, 1, nullptr));
    EXPECT_EQ(Hex(out, 45) + Hex(more, 10), Hex(bytewise, 55));
}

/* The stream of a seeded generator worked out here from SHA-1 alone: block
 * i is SHA-1(State), then State = State + SHA-1(block), the sum taken as
 * big-endian 160-bit numbers. */
static std::string ReferenceStream(const unsigned char seed[20], size_t n)
{
    unsigned char state[20], block[20], h[20];
    memcpy(state, seed, 20);
    std::string out;
    while (out.size() < n) {
        SHA1Compute(state, 20, block);
        SHA1Compute(block, 20, h);
        unsigned carry = 0;
        for (int i = 19; i >= 0; i--) {
            unsigned sum = state[i] + h[i] + carry;
            state[i] = (unsigned char)sum;
            carry = sum >> 8;
        }
        out.append((const char *)block, 20);
    }
    out.resize(n);
    return out;
}

TEST(Prng, UnevenDrawsAcrossBlocksHandOutEachByteOnce)
{
    /* Draws that start inside a block and run into the next ones, so the
     * bytes left at the end of a block come first. */
    const int sizes[] = {7, 30, 45, 1, 18, 5, 33, 2, 59, 20, 19, 41};
    size_t total = 0;
    for (int n : sizes)
        total += (size_t)n;
    const std::string want = ReferenceStream(kSeed, total);

    PRNG_CTX ctx;
    ASSERT_EQ(0, PRNGInit(&ctx, const_cast<unsigned char *>(kSeed)));
    size_t at = 0;
    for (int n : sizes) {
        std::string got((size_t)n, '\0');
        ASSERT_EQ(0, PRNGGenerateBytes(&ctx, (unsigned char *)&got[0], n, nullptr));
        EXPECT_EQ(Hex((const unsigned char *)want.data() + at, (size_t)n),
                  Hex((const unsigned char *)got.data(), (size_t)n))
            << "draw of " << n << " at stream offset " << at;
        at += (size_t)n;
        EXPECT_EQ((int)((20 - at % 20) % 20), ctx.iBytesLeft) << "after offset " << at;
    }
}

TEST(Prng, UpdateFoldsInAdditionalInput)
{
    // Update with E = twenty A5 bytes: T = S + SHA-1(E), Output = SHA-1(T),
    // State = S + SHA-1(SHA-1(E) + Output).
    unsigned char e[20];
    memset(e, 0xA5, sizeof e);
    PRNG_CTX ctx;
    ASSERT_EQ(0, PRNGInit(&ctx, const_cast<unsigned char *>(kSeed)));
    unsigned char out[40];
    ASSERT_EQ(0, PRNGGenerateBytes(&ctx, out, 40, e));
    EXPECT_EQ("08ebd409886a5b7a648a053e8f43728b1276bcd3", Hex(out, 20));
    EXPECT_EQ("cec9e96fd03c856f8fb7dbfb471c8f715388bc34", Hex(out + 20, 20));
    EXPECT_EQ("20055dc1ae9a42715cef6dc66f46ab18abbca73b", Hex(ctx.State, 20));
    EXPECT_EQ(0, ctx.iBytesLeft);
}

TEST(Prng, TestSeedMakesEntropySeedingReproducible)
{
    TestSeedGuard guard;
    PRNGSetTestSeed(kSeed);

    PRNG_CTX seeded;
    ASSERT_EQ(0, PRNGInit(&seeded, nullptr));
    EXPECT_EQ(Hex(kSeed, 20), Hex(seeded.State, 20));

    // A context that was never seeded is seeded on its first draw.
    PRNG_CTX fresh;
    memset(&fresh, 0, sizeof fresh);
    unsigned char out[20];
    ASSERT_EQ(0, PRNGGenerateBytes(&fresh, out, 20, nullptr));
    EXPECT_EQ(kBlocks[0], Hex(out, 20));
}

TEST(Prng, UnseededContextDoesNotYieldTheZeroStateStream)
{
    PRNGSetTestSeed(nullptr);
    unsigned char zero[20] = {0};
    unsigned char zero_block[20];
    ASSERT_EQ(0, SHA1Compute(zero, 20, zero_block));

    PRNG_CTX a, b;
    memset(&a, 0, sizeof a);
    memset(&b, 0, sizeof b);
    unsigned char outa[20], outb[20];
    ASSERT_EQ(0, PRNGGenerateBytes(&a, outa, 20, nullptr));
    ASSERT_EQ(0, PRNGGenerateBytes(&b, outb, 20, nullptr));
    EXPECT_NE(Hex(zero_block, 20), Hex(outa, 20));
    EXPECT_NE(Hex(outa, 20), Hex(outb, 20));
    EXPECT_NE(0, a.iSeeded);
}
