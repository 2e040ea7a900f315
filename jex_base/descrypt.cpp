/* DES on single blocks: tables built once per process, key schedule and rounds. */
#include "descrypt.h"

#include "jex_bytes.h"
#include "jex_secret.h"

#include <stdint.h>
#include <string.h>

namespace {

/* Published tables, bit numbers counted from 1 at the most significant bit. */
const unsigned char ip[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7,
};

const unsigned char fp[64] = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
    38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
    36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25,
};

const unsigned char pc1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4,
};

const unsigned char totrot[16] = {1, 2, 4, 6, 8, 10, 12, 14, 15, 17, 19, 21, 23, 25, 27, 28};

const unsigned char pc2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
    23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
    44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};

const unsigned char si[8][64] = {
    {14, 4,  13, 1,  2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0,  7,
     0,  15, 7,  4,  14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3,  8,
     4,  1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5,  0,
     15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7,  2,  13, 12, 0,  5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0,  1,  10, 6,  9,  11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8,  12, 6,  9,  3,  2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3,  4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2,  8,  5,  11, 12, 4,  15,
     13, 8,  11, 5,  6,  15, 0,  3,  4,  7,  2,  12, 1,  10, 14, 9,
     10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14, 5,  2,  8,  4,
     3,  15, 0,  6,  10, 1,  13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0,  14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9,  8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3,  0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7,  12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,
     13, 0,  11, 7,  4,  9,  1,  10, 14, 3,  5,  12, 2,  15, 8,  6,
     1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,  0,  5,  9,  2,
     6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8,  10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
};

const unsigned char p32i[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25,
};

const unsigned char bytebit[8] = {128, 64, 32, 16, 8, 4, 2, 1};
const unsigned char nibblebit[4] = {8, 4, 2, 1};

/* Built once per process by des_init.  The permutation tables are aligned so
 * that each 8-byte entry can be OR-ed in as one word. */
uint32_t sp[8][64];
alignas(8) unsigned char iperm[16][16][8];
alignas(8) unsigned char fperm[16][16][8];
int AlreadyInited = 0;

/* sp[s][x]: output of S-box s for the 6-bit input x, passed through P. */
void spinit()
{
    unsigned char pbox[32]; /* pbox[k]: bit of the S-box output that P moves to bit k */
    for (int p = 0; p < 32; p++)
        for (int k = 0; k < 32; k++)
            if (p32i[k] - 1 == p) {
                pbox[p] = (unsigned char)k;
                break;
            }

    for (int s = 0; s < 8; s++) {
        for (int x = 0; x < 64; x++) {
            /* Row from the outer bits, column from the inner four. */
            int row = ((x >> 4) & 2) | (x & 1);
            int col = (x >> 1) & 15;
            int val = si[s][16 * row + col];
            uint32_t w = 0;
            for (int b = 0; b < 4; b++)
                if (val & nibblebit[b])
                    w |= (uint32_t)1 << (31 - pbox[4 * s + b]);
            sp[s][x] = w;
        }
    }
}

/* For each input nibble position and value, the bits it contributes to the
 * permuted block. */
void perminit(unsigned char perm[16][16][8], const unsigned char p[64])
{
    memset(perm, 0, 16 * 16 * 8);
    for (int i = 0; i < 16; i++)
        for (int j = 0; j < 16; j++)
            for (int k = 0; k < 64; k++) {
                int l = p[k] - 1;
                if ((l >> 2) != i)
                    continue;
                if (j & nibblebit[l & 3])
                    perm[i][j][k >> 3] |= bytebit[k & 7];
            }
}

/* Key schedule tables.  The 56 bits chosen by pc1 are kept as one number CD,
 * the first chosen bit in bit 55: C (the first half) is CD >> 28, D the low
 * 28 bits.  pc1tab gives the CD bits that each key nibble contributes;
 * pc2tab, for each 7-bit slice of a rotated CD (first slice at the top), the
 * round-key bytes it sets in the 6-bit-group layout. */
uint64_t pc1tab[16][16];
alignas(8) unsigned char pc2tab[8][128][8];

void ksinit()
{
    memset(pc1tab, 0, sizeof pc1tab);
    for (int j = 0; j < 56; j++) {
        int l = pc1[j] - 1;
        for (int v = 0; v < 16; v++)
            if (v & nibblebit[l & 3])
                pc1tab[l >> 2][v] |= (uint64_t)1 << (55 - j);
    }
    memset(pc2tab, 0, sizeof pc2tab);
    for (int j = 0; j < 48; j++) {
        int l = pc2[j] - 1;
        for (int v = 0; v < 128; v++)
            if (v & (64 >> (l % 7)))
                pc2tab[l / 7][v][j / 6] |= (unsigned char)(bytebit[j % 6] >> 2);
    }
}

inline uint32_t rotl28(uint32_t h, int r)
{
    return ((h << r) | (h >> (28 - r))) & 0x0FFFFFFFu;
}

void des_init()
{
    if (AlreadyInited == 1)
        return;
    spinit();
    ksinit();
    perminit(iperm, ip);
    perminit(fperm, fp);
    AlreadyInited = 1;
}

/* An 8-byte table entry as one word, for OR-ing whole entries together. */
inline uint64_t perm_word(const unsigned char *entry)
{
    uint64_t w;
    memcpy(&w, entry, 8);
    return w;
}

inline uint64_t perm_entry(const unsigned char perm[16][16][8], int pos, int nib)
{
    return perm_word(perm[pos][nib]);
}

/* Permutes the 8 bytes at inblock into outblock through a nibble table.  The
 * entries are OR-ed as whole words; byte order does not matter because every
 * entry is read and written the same way. */
void permute(const unsigned char *inblock, const unsigned char perm[16][16][8],
             unsigned char *outblock)
{
    uint64_t acc = 0;
    for (int i = 0; i < 8; i++) {
        acc |= perm_entry(perm, 2 * i, inblock[i] >> 4);
        acc |= perm_entry(perm, 2 * i + 1, inblock[i] & 15);
    }
    memcpy(outblock, &acc, 8);
}

/* A 4-byte big-endian half as a host word and back. */
inline uint32_t byteswap(const unsigned char *p) { return jex_load_be32(p); }

/* Round function: the expansion E is had by taking overlapping 6-bit windows
 * of the half rotated by one bit. */
inline uint32_t fdes(uint32_t r, const unsigned char *k)
{
    uint32_t rt = (r >> 1) | (r << 31);
    uint32_t v = sp[0][((rt >> 26) ^ k[0]) & 0x3F]
               | sp[1][((rt >> 22) ^ k[1]) & 0x3F]
               | sp[2][((rt >> 18) ^ k[2]) & 0x3F]
               | sp[3][((rt >> 14) ^ k[3]) & 0x3F]
               | sp[4][((rt >> 10) ^ k[4]) & 0x3F]
               | sp[5][((rt >> 6) ^ k[5]) & 0x3F]
               | sp[6][((rt >> 2) ^ k[6]) & 0x3F];
    rt = (r << 1) | (r >> 31);
    return v | sp[7][(rt ^ k[7]) & 0x3F];
}

inline void des_round(uint32_t *upd, uint32_t from, const unsigned char *k)
{
    *upd ^= fdes(from, k);
}

} // namespace

extern "C" {

void qvDesSetKey(unsigned char *key, KN kn)
{
    des_init();

    uint64_t cd = 0;
    for (int i = 0; i < 8; i++)
        cd |= pc1tab[2 * i][key[i] >> 4] | pc1tab[2 * i + 1][key[i] & 15];
    const uint32_t c = (uint32_t)(cd >> 28), d = (uint32_t)cd & 0x0FFFFFFFu;

    for (int i = 0; i < 16; i++) {
        /* Both halves rotated by the cumulative count, straight from the
         * chosen bits. */
        uint64_t r = ((uint64_t)rotl28(c, totrot[i]) << 28) | rotl28(d, totrot[i]);
        uint64_t acc = 0;
        for (int s7 = 0; s7 < 8; s7++)
            acc |= perm_word(pc2tab[s7][(r >> (49 - 7 * s7)) & 0x7F]);
        memcpy(kn[i], &acc, 8);
    }
}

void des_encr(unsigned char *block, KN kn)
{
    unsigned char work[8];
    jex_wipe_on_exit wipe_work(work);
    permute(block, iperm, work);
    uint32_t left = byteswap(work);
    uint32_t right = byteswap(work + 4);

    for (int i = 0; i < 16; i += 2) {
        des_round(&left, right, kn[i]);
        des_round(&right, left, kn[i + 1]);
    }

    jex_store_be32(work, right);
    jex_store_be32(work + 4, left);
    permute(work, fperm, block);
}

void des_decr(unsigned char *block, KN kn)
{
    unsigned char work[8];
    jex_wipe_on_exit wipe_work(work);
    permute(block, iperm, work);
    /* Swapped on the way in, so the rounds run as in encryption but with the
     * round keys from the last to the first. */
    uint32_t right = byteswap(work);
    uint32_t left = byteswap(work + 4);

    for (int i = 15; i > 0; i -= 2) {
        des_round(&right, left, kn[i]);
        des_round(&left, right, kn[i - 1]);
    }

    jex_store_be32(work, left);
    jex_store_be32(work + 4, right);
    permute(work, fperm, block);
}

} /* extern "C" */
