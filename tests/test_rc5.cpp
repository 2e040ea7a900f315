/* RC5 against published vectors, and its context calls. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "rc5.h"
#include "rc5_core.h"
#include "test_support.h"

namespace {

using jextest::unhex;

using jextest::hex;

/* One CBC pass through the core with R rounds and any key length. */
template <int R>
std::string core_cbc(const std::vector<BYTE> &key, const std::vector<BYTE> &iv, std::vector<BYTE> data)
{
    // Two subkey words per round and two more: 26 words for R = 12, 34 for R = 16. R is a template
    // parameter, so the size is fixed at compile time.
    DWORD S[2 * R + 2];
    rc5core::expand_key<R>(S, key.data(), (int)key.size());
    // The encryption works in place. data was passed by value, so the caller's plain text stays as
    // it was.
    rc5core::cbc_encrypt<R>(S, iv.data(), data.data(), (int)data.size());
    return hex(data.data(), data.size());
}

// Turns a round count read from a table into one of the compiled core_cbc instances, since a
// template argument cannot be chosen at run time. A vector with a new round count needs its own
// case here.
std::string core_cbc_rounds(int r, const std::vector<BYTE> &k, const std::vector<BYTE> &iv,
                            const std::vector<BYTE> &p)
{
    switch (r) {
    case 0: return core_cbc<0>(k, iv, p);
    case 1: return core_cbc<1>(k, iv, p);
    case 2: return core_cbc<2>(k, iv, p);
    case 8: return core_cbc<8>(k, iv, p);
    case 12: return core_cbc<12>(k, iv, p);
    case 16: return core_cbc<16>(k, iv, p);
    }
    // The failure is recorded explicitly, so a missing case is reported as such and not just as a
    // wrong cipher text.
    ADD_FAILURE() << "no core for " << r << " rounds";
    return "";
}

/* RC5-CBC vectors of RFC 2040 (rounds, key, IV, plain text, cipher text). */
TEST(Rc5Core, Rfc2040CbcVectors)
{
    // Some rows check each other. IV ...01 with a zero block and a zero IV with block ...01 give
    // the same cipher text, because CBC XORs the two before encrypting. Keys "00" and "00000000"
    // also agree, since a short key is zero-filled to a whole 32-bit word.
    struct V {
        int r;
        const char *key, *iv, *p, *c;
    } vs[] = {
        {0, "00", "0000000000000000", "0000000000000000", "7a7bba4d79111d1e"},
        {0, "00", "0000000000000000", "ffffffffffffffff", "797bba4d78111d1e"},
        {0, "00", "0000000000000001", "0000000000000000", "7a7bba4d79111d1f"},
        {0, "00", "0000000000000000", "0000000000000001", "7a7bba4d79111d1f"},
        {0, "00", "0102030405060708", "1020304050607080", "8b9ded91ce7794a6"},
        {1, "11", "0000000000000000", "0000000000000000", "2f759fe7ad86a378"},
        {2, "00", "0000000000000000", "0000000000000000", "dca2694bf40e0788"},
        {2, "00000000", "0000000000000000", "0000000000000000", "dca2694bf40e0788"},
        {8, "00", "0000000000000000", "0000000000000000", "dcfe098577eca5ff"},
        {8, "00", "0102030405060708", "1020304050607080", "9646fb77638f9ca8"},
        {12, "00", "0102030405060708", "1020304050607080", "b2b3209db6594da4"},
        {16, "00", "0102030405060708", "1020304050607080", "545f7f32a5fc3836"},
        {8, "01020304", "0000000000000000", "ffffffffffffffff", "8285e7c1b5bc7402"},
        {12, "01020304", "0000000000000000", "ffffffffffffffff", "fc586f92f7080934"},
        {16, "01020304", "0000000000000000", "ffffffffffffffff", "cf270ef9717ff7c4"},
        {12, "0102030405060708", "0000000000000000", "ffffffffffffffff", "e493f1c1bb4d6e8c"},
        {8, "0102030405060708", "0102030405060708", "1020304050607080", "5c4c041e0f217ac3"},
        {12, "0102030405060708", "0102030405060708", "1020304050607080", "921f12485373b4f7"},
        {16, "0102030405060708", "0102030405060708", "1020304050607080", "5ba0ca6bbe7f5fad"},
        {8, "01020304050607081020304050607080", "0102030405060708", "1020304050607080", "c533771cd0110e63"},
        {12, "01020304050607081020304050607080", "0102030405060708", "1020304050607080", "294ddb46b3278d60"},
        {16, "01020304050607081020304050607080", "0102030405060708", "1020304050607080", "dad6bda9dfe8f7e8"},
        {12, "0102030405", "0000000000000000", "ffffffffffffffff", "97e0787837ed317f"},
        {8, "0102030405", "0000000000000000", "ffffffffffffffff", "7875dbf6738c6478"},
        {8, "0102030405", "7875dbf6738c6478", "0808080808080808", "8f34c3c681c99695"},
        /* Two chained blocks (the RC5-CBC-Pad vector of the same key). */
        {8, "0102030405", "0000000000000000", "ffffffffffffffff0808080808080808",
         "7875dbf6738c64788f34c3c681c99695"},
    };
    for (const auto &v : vs)
        EXPECT_EQ(v.c, core_cbc_rounds(v.r, unhex(v.key), unhex(v.iv), unhex(v.p)))
            << "R=" << v.r << " key=" << v.key << " P=" << v.p;
}

/* The 12-round, 16-byte-key examples of the RC5 paper: each plain text is
 * the previous cipher text. */
TEST(Rc5Core, PaperTwelveRoundVectors)
{
    struct V {
        const char *key, *p, *c;
    } vs[] = {
        {"00000000000000000000000000000000", "0000000000000000", "21a5dbee154b8f6d"},
        {"915f4619be41b2516355a50110a9ce91", "21a5dbee154b8f6d", "f7c013ac5b2b8952"},
        {"783348e75aeb0f2fd7b169bb8dc16787", "f7c013ac5b2b8952", "2f42b3b70369fc92"},
        {"dc49db1375a5584f6485b413b5f12baf", "2f42b3b70369fc92", "65c178b284d197cc"},
        {"5269f149d41ba0152497574d7f153125", "65c178b284d197cc", "eb44e415da319824"},
    };
    for (const auto &v : vs) {
        // 2 * 12 + 2 subkey words, which must match the <12> of the calls below.
        DWORD S[26];
        auto key = unhex(v.key);
        auto blk = unhex(v.p);
        rc5core::expand_key<12>(S, key.data(), 16);
        rc5core::encrypt_block<12>(S, blk.data());
        EXPECT_EQ(v.c, hex(blk.data(), 8)) << v.key;
        // blk now holds the cipher text, so decrypting it in place with the same subkeys must
        // bring back the plain text.
        rc5core::decrypt_block<12>(S, blk.data());
        EXPECT_EQ(v.p, hex(blk.data(), 8)) << v.key;
    }
}

// Gives each test a fresh context that already holds the key and the IV. The key and IV are those
// of the last 16-byte-key rows in the RFC table, so the context calls can be compared with the
// core's results.
struct Rc5Api : ::testing::Test {
    RC5_CTX ctx;
    std::vector<BYTE> key = unhex("01020304050607081020304050607080");
    std::vector<BYTE> iv = unhex("0102030405060708");
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running on a context that is only half
        // prepared.
        ASSERT_EQ(0, RC5Init(&ctx));
        ASSERT_EQ(0, RC5SetKey(&ctx, key.data()));
        ASSERT_EQ(0, RC5SetIV(&ctx, iv.data()));
    }
    // Encrypts one 8-byte block in a copy and returns it. The tests below use it to build the
    // expected CBC output by hand, without going through RC5EncryptCBC.
    std::vector<BYTE> ecb(std::vector<BYTE> b)
    {
        RC5EncryptECB(&ctx, b.data());
        return b;
    }
};

TEST_F(Rc5Api, SixteenRoundRfc2040Vector)
{
    auto data = unhex("1020304050607080");
    // The expected text is the R = 16 row of the RFC table for this key and IV, which ties the
    // context calls to sixteen rounds.
    EXPECT_EQ(0, RC5EncryptCBC(&ctx, data.data(), 8));
    EXPECT_EQ("dad6bda9dfe8f7e8", hex(data.data(), 8));
    // The IV is not set again before decrypting: the encryption must have left the one in the
    // context usable.
    EXPECT_EQ(0, RC5DecryptCBC(&ctx, data.data(), 8));
    EXPECT_EQ("1020304050607080", hex(data.data(), 8));
}

TEST_F(Rc5Api, TailIsXoredWithTheEncryptionOfTheLastCipherBlock)
{
    // Twelve bytes make one full block and a tail of four.
    std::vector<BYTE> plain(12);
    for (int i = 0; i < 12; i++)
        plain[i] = (BYTE)(0x30 + i);
    auto data = plain;
    ASSERT_EQ(0, RC5EncryptCBC(&ctx, data.data(), 12));

    std::vector<BYTE> c0(8);
    for (int i = 0; i < 8; i++)
        c0[i] = plain[i] ^ iv[i];
    // c0 becomes the first cipher block, E(plain XOR IV). Encrypting it once more gives the key
    // stream for the tail, of which the first four bytes are used.
    c0 = ecb(c0);
    auto k = ecb(c0);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(c0[i], data[i]);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ((BYTE)(plain[8 + i] ^ k[i]), data[8 + i]);

    ASSERT_EQ(0, RC5DecryptCBC(&ctx, data.data(), 12));
    EXPECT_EQ(plain, data);

    /* No full block: the bytes are XORed with the encryption of the IV. */
    std::vector<BYTE> four = {1, 2, 3, 4};
    // With no cipher block to start from, the key stream is E(IV); byte 0 of the result is 1 XOR
    // kiv[0].
    auto kiv = ecb(iv);
    RC5EncryptCBC(&ctx, four.data(), 4);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ((BYTE)((i + 1) ^ kiv[i]), four[i]);
}

TEST_F(Rc5Api, EveryCallStartsFromTheIvAndRoundTripsAnyLength)
{
    // 41 bytes are five blocks and one byte, so the loop meets each tail length from 0 to 7
    // several times, with and without full blocks before it.
    std::vector<BYTE> plain(41);
    for (size_t i = 0; i < plain.size(); i++)
        plain[i] = (BYTE)(i * 13 + 5);
    for (int len = 0; len <= 41; len++) {
        // Encrypting two equal copies one after the other shows that no chaining state is carried
        // from one call to the next.
        auto a = plain, b = plain;
        RC5EncryptCBC(&ctx, a.data(), len);
        RC5EncryptCBC(&ctx, b.data(), len);
        EXPECT_EQ(a, b) << len;
        // Bytes from len onward must stay untouched: the output is as long as the input, with no
        // padding. At len 41 the comparison covers zero bytes.
        EXPECT_EQ(0, memcmp(a.data() + len, plain.data() + len, plain.size() - len)) << len;
        RC5DecryptCBC(&ctx, a.data(), len);
        EXPECT_EQ(plain, a) << len;
    }
    auto c = plain;
    // A negative length counts as nothing to do: the calls return 0 and leave the buffer alone.
    EXPECT_EQ(0, RC5EncryptCBC(&ctx, c.data(), -8));
    EXPECT_EQ(0, RC5DecryptCBC(&ctx, c.data(), -1));
    EXPECT_EQ(plain, c);
}

TEST_F(Rc5Api, KeyScheduleIsRepeatableAndEcbInverts)
{
    // Setting the same key again must rebuild identical subkeys, with nothing mixed in from the
    // schedule already there.
    DWORD first[RC5_SUBKEYS];
    memcpy(first, ctx.awSubkey, sizeof first);
    ASSERT_EQ(0, RC5SetKey(&ctx, key.data()));
    EXPECT_EQ(0, memcmp(first, ctx.awSubkey, sizeof first));
    EXPECT_EQ(0, ctx.bKeySet);
    for (int k = 0; k < 16; k++) {
        BYTE kb[16], blk[8], orig[8];
        for (int i = 0; i < 16; i++)
            kb[i] = (BYTE)(k * 31 + i * 17);
        for (int i = 0; i < 8; i++)
            orig[i] = blk[i] = (BYTE)(k * 7 + i * 29);
        RC5SetKey(&ctx, kb);
        RC5EncryptECB(&ctx, blk);
        // Without this check, an encryption and decryption that both did nothing would pass the
        // round trip.
        EXPECT_NE(0, memcmp(orig, blk, 8));
        RC5DecryptECB(&ctx, blk);
        EXPECT_EQ(0, memcmp(orig, blk, 8));
    }
}

TEST(Rc5, NullPointersAreRefused)
{
    // The context can stay uninitialised because each call that gets it has a null second argument
    // and must refuse. The codes tell the arguments apart: -1 for the context, -3 for the key, -4
    // for the IV.
    RC5_CTX ctx;
    BYTE b[16] = {0};
    EXPECT_EQ(-1, RC5Init(nullptr));
    EXPECT_EQ(-1, RC5SetKey(nullptr, b));
    EXPECT_EQ(-3, RC5SetKey(&ctx, nullptr));
    EXPECT_EQ(-1, RC5SetIV(nullptr, b));
    EXPECT_EQ(-4, RC5SetIV(&ctx, nullptr));
}

} // namespace
