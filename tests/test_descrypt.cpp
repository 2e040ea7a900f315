/* DES: known answers both ways, parity bits, round keys and random round trips. */
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "descrypt.h"

namespace {

// s must hold at least 16 hex digits: pass i reads the two at offset 2 * i, so for "95F8..." pass
// 1 stores 0xF8. Digits that do not scan leave v at 0.
void hex8(const char *s, unsigned char out[8])
{
    for (int i = 0; i < 8; i++) {
        unsigned v = 0;
        sscanf(s + 2 * i, "%2x", &v);
        out[i] = (unsigned char)v;
    }
}

struct Kat {
    const char *key, *plain, *cipher;
};

// Known answers of the DES validation tables: variable plaintext, variable
// key, permutation operation and substitution tables, and the FIPS 81 ECB
// example.
const Kat kKats[] = {
    // variable plaintext, key 01..01
    {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
    {"0101010101010101", "2000000000000000", "2E8653104F3834EA"},
    {"0101010101010101", "1000000000000000", "4BD388FF6CD81D4F"},
    {"0101010101010101", "0100000000000000", "0D9F279BA5D87260"},
    {"0101010101010101", "0080000000000000", "D9031B0271BD5A0A"},
    {"0101010101010101", "0000000000000001", "166B40B44ABA4BD6"},
    // variable key, plaintext 0
    {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
    {"4001010101010101", "0000000000000000", "0EEC1487DD8C26D5"},
    {"2001010101010101", "0000000000000000", "7AD16FFB79C45926"},
    {"0180010101010101", "0000000000000000", "2055123350C00858"},
    {"0101010101010102", "0000000000000000", "869EFD7F9F265A09"},
    // permutation operation, plaintext 0
    {"1046913489980131", "0000000000000000", "88D55E54F54C97B4"},
    {"1007103489988020", "0000000000000000", "0C0CC00C83EA48FD"},
    {"5107B01519580101", "0000000000000000", "0F04CE393DB926D5"},
    {"1004801598190101", "0000000000000000", "ABD88E8B1B7716F1"},
    {"1002911698100101", "0000000000000000", "1AEAC39A61F0A464"},
    // substitution tables
    {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "7A389D10354BD271"},
    {"07A1133E4A0B2686", "0248D43806F67172", "868EBB51CAB4599A"},
    {"3849674C2602319E", "51454B582DDF440A", "7178876E01F19B2A"},
    // FIPS 81 ECB example, key 0123456789ABCDEF
    {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    {"0123456789ABCDEF", "68652074696D6520", "6A271787AB8883F9"},
    {"0123456789ABCDEF", "666F7220616C6C20", "893D51EC4B563B53"},
};

TEST(Des, KnownAnswersBothDirections)
{
    for (const Kat &k : kKats) {
        unsigned char key[8], plain[8], cipher[8], block[8];
        KN kn;
        hex8(k.key, key);
        hex8(k.plain, plain);
        hex8(k.cipher, cipher);
        qvDesSetKey(key, kn);
        memcpy(block, plain, 8);
        des_encr(block, kn);
        EXPECT_EQ(0, memcmp(block, cipher, 8)) << k.key << " " << k.plain;
        // Deciphers the block just produced, under the same round keys. des_decr must reverse
        // their order by itself, since qvDesSetKey is not told a direction.
        des_decr(block, kn);
        EXPECT_EQ(0, memcmp(block, plain, 8)) << k.key << " " << k.cipher;
    }
}

TEST(Des, ParityBitsIgnored)
{
    unsigned char key[8], flipped[8], a[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b[8];
    hex8("0123456789ABCDEF", key);
    // The lowest bit of each key byte is the parity bit, which DES does not use. Flipping it in
    // all eight turns 0x01 into 0x00 and 0xCD into 0xCC without changing the 56 effective bits.
    for (int i = 0; i < 8; i++)
        flipped[i] = (unsigned char)(key[i] ^ 1);
    memcpy(b, a, 8);
    KN k1, k2;
    qvDesSetKey(key, k1);
    qvDesSetKey(flipped, k2);
    // Equal round keys show that parity is already dropped in the key setup; the two encryptions
    // that follow confirm it in the output.
    EXPECT_EQ(0, memcmp(k1, k2, sizeof(KN)));
    des_encr(a, k1);
    des_encr(b, k2);
    EXPECT_EQ(0, memcmp(a, b, 8));
}

TEST(Des, RoundKeysAreSixBitGroups)
{
    unsigned char key[8];
    // 0xFE leaves only the parity bit clear. Each of the 16 subkeys picks 48 key bits, here all
    // ones, so each of its eight groups of six is 0x3F; a stray higher bit in an element would
    // also fail.
    hex8("FEFEFEFEFEFEFEFE", key); // every key bit set: every subkey bit set
    KN kn;
    qvDesSetKey(key, kn);
    for (int r = 0; r < 16; r++)
        for (int g = 0; g < 8; g++)
            EXPECT_EQ(0x3F, kn[r][g]) << r << "/" << g;
}

// Encryption and decryption are inverse for blocks that are not in the tables.
TEST(Des, RandomRoundTrip)
{
    // A fixed seed makes the xorshift sequence the same in every run. It must not be 0, because
    // shifts and XORs would then yield 0 for ever.
    uint32_t x = 0x12345678u;
    auto next = [&x]() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return (unsigned char)x;
    };
    for (int n = 0; n < 64; n++) {
        unsigned char key[8], p[8], c[8];
        for (int i = 0; i < 8; i++) {
            key[i] = next();
            p[i] = next();
        }
        KN kn;
        qvDesSetKey(key, kn);
        memcpy(c, p, 8);
        des_encr(c, kn);
        // Without this check, a pair of functions that left the block alone would pass the round
        // trip.
        EXPECT_NE(0, memcmp(c, p, 8));
        des_decr(c, kn);
        EXPECT_EQ(0, memcmp(c, p, 8));
    }
}

} // namespace
