/* SHA-1: block compression, streaming and one-shot digests, caller-held schedule. */
#include "sha1.h"

#include <string.h>

#include "WordBytes.h"
#include "jex_bytes.h"
#include "jex_secret.h"
#include "sha1_internal.h"

namespace {

inline DWORD rol(DWORD x, int n) { return (x << n) | (x >> (32 - n)); }

/* Message schedule, written out: x[t] = (x[t-3]^x[t-8]^x[t-14]^x[t-16]) <<< 1. */
#define SHA1_X(t) x[t] = rol(x[(t) - 3] ^ x[(t) - 8] ^ x[(t) - 14] ^ x[(t) - 16], 1)
#define SHA1_X4(t) SHA1_X(t); SHA1_X((t) + 1); SHA1_X((t) + 2); SHA1_X((t) + 3)
#define SHA1_X16(t) SHA1_X4(t); SHA1_X4((t) + 4); SHA1_X4((t) + 8); SHA1_X4((t) + 12)

inline void expand(DWORD *x)
{
    SHA1_X16(16); SHA1_X16(32); SHA1_X16(48); SHA1_X16(64);
}

#define F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define F2(b, c, d) ((b) ^ (c) ^ (d))
#define F3(b, c, d) (((b) & (c)) + ((d) & ((b) ^ (c))))
#define F4(b, c, d) ((b) ^ (c) ^ (d))
#define K1 0x5A827999u
#define K2 0x6ED9EBA1u
#define K3 0x8F1BBCDCu
#define K4 0xCA62C1D6u

/* One step; the caller rotates the roles of a..e instead of moving values.
 * From step 16 on, the step first makes its schedule word, so that the
 * schedule is computed alongside the steps rather than in a pass of its own. */
#define STEP(a, b, c, d, e, F, K, t) \
    e += rol(a, 5) + F(b, c, d) + K + x[t]; b = rol(b, 30)
#define STEPX(a, b, c, d, e, F, K, t) \
    SHA1_X(t); STEP(a, b, c, d, e, F, K, t)
#define STEP5(S, F, K, t) \
    S(a, b, c, d, e, F, K, t); S(e, a, b, c, d, F, K, (t) + 1); \
    S(d, e, a, b, c, F, K, (t) + 2); S(c, d, e, a, b, F, K, (t) + 3); \
    S(b, c, d, e, a, F, K, (t) + 4)
#define STEP20(S, F, K, t) \
    STEP5(S, F, K, t); STEP5(S, F, K, (t) + 5); STEP5(S, F, K, (t) + 10); STEP5(S, F, K, (t) + 15)

/* One block whose 16 words are already in x[0..15]; the steps make the
 * rest of the schedule. */
inline void compress_words(DWORD *state, DWORD *x)
{
    DWORD a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    STEP5(STEP, F1, K1, 0);
    STEP5(STEP, F1, K1, 5);
    STEP5(STEP, F1, K1, 10);
    STEP(a, b, c, d, e, F1, K1, 15);
    STEPX(e, a, b, c, d, F1, K1, 16);
    STEPX(d, e, a, b, c, F1, K1, 17);
    STEPX(c, d, e, a, b, F1, K1, 18);
    STEPX(b, c, d, e, a, F1, K1, 19);
    STEP20(STEPX, F2, K2, 20);
    STEP20(STEPX, F3, K3, 40);
    STEP20(STEPX, F4, K4, 60);
    state[0] += a; state[1] += b; state[2] += c; state[3] += d; state[4] += e;
}

/* Compresses nblocks whole blocks straight from the caller's bytes.  The
 * schedule x is the caller's: every block rewrites all 80 words, and the
 * caller wipes it once the last block is done.  Words are loaded most
 * significant byte first, as WordsFromBytes does, but inline. */
void compress(DWORD *state, const BYTE *p, size_t nblocks, DWORD *x)
{
    for (; nblocks > 0; nblocks--, p += 64) {
        for (int k = 0; k < 16; k++)
            x[k] = jex_load_be32(p + 4 * k);
        compress_words(state, x);
    }
}

void init_state(DWORD *state)
{
    state[0] = 0x67452301u;
    state[1] = 0xEFCDAB89u;
    state[2] = 0x98BADCFEu;
    state[3] = 0x10325476u;
    state[4] = 0xC3D2E1F0u;
}

/* Longest message that fits one block together with its padding: the 0x80
 * byte and the 8-byte bit count. */
constexpr DWORD kOneBlockMax = 64 - 1 - 8;

/* The digest of a message of at most kOneBlockMax bytes (the generator's
 * 20-byte blocks, the 24-byte key derivation inputs): the one padded block
 * is laid out in the schedule words straight from the caller's bytes and
 * the digest stored from the chaining words, with no block buffer, padding
 * buffer or separate conversion pass. */
void digest_one_block(const BYTE *p, DWORD n, BYTE *abHash, DWORD *x)
{
    const DWORD whole = n / 4;
    for (DWORD k = 0; k < whole; k++)
        x[k] = jex_load_be32(p + 4 * k);
    /* The word of the 0x80 byte, behind the 0 to 3 message bytes left. */
    DWORD w = 0;
    const DWORD rest = n % 4;
    for (DWORD i = 0; i < rest; i++)
        w |= (DWORD)p[4 * whole + i] << (24 - 8 * i);
    x[whole] = w | (0x80u << (24 - 8 * rest));
    for (DWORD k = whole + 1; k < 15; k++)
        x[k] = 0;
    x[15] = n << 3; /* the bit count's high word, x[14], is 0 */

    DWORD state[5];
    jex_wipe_on_exit wipe_state(state);
    init_state(state);
    compress_words(state, x);
    for (int k = 0; k < 5; k++)
        jex_store_be32(abHash + 4 * k, state[k]);
}

} // namespace

extern "C" void SHA1Expand(DWORD x[80])
{
    expand(x);
}

extern "C" void SHA1Transform(DWORD state[5], const BYTE block[64])
{
    DWORD x[80];
    jex_wipe_on_exit wipe_x(x);
    compress(state, block, 1, x);
}

extern "C" int SHA1Init(SHA1_CTX *pctx)
{
    if (pctx == nullptr)
        return -1;
    init_state(pctx->state);
    pctx->count[0] = 0;
    pctx->count[1] = 0;
    return 0;
}

/* Update and final with the caller's 80-word schedule, so that a caller
 * hashing several pieces (the HMAC) wipes the schedule once at its end.
 * Returns 1 when any block was compressed into x. */
extern "C" int jex_sha1_update_x(SHA1_CTX *pctx, const BYTE *abData, DWORD dwNumBytes, DWORD *x)
{
    if (dwNumBytes == 0)
        return 0;

    DWORD used = pctx->count[1] & 63u;
    pctx->count[1] += dwNumBytes;
    if (pctx->count[1] < dwNumBytes)
        pctx->count[0]++;

    int compressed = 0;
    if (used > 0) {
        DWORD room = 64u - used;
        if (dwNumBytes < room) {
            memcpy(pctx->buffer + used, abData, dwNumBytes);
            return 0;
        }
        memcpy(pctx->buffer + used, abData, room);
        compress(pctx->state, pctx->buffer, 1, x);
        compressed = 1;
        abData += room;
        dwNumBytes -= room;
    }
    if (dwNumBytes >= 64u) {
        compress(pctx->state, abData, dwNumBytes / 64u, x);
        compressed = 1;
        abData += dwNumBytes & ~(DWORD)63u;
        dwNumBytes &= 63u;
    }
    if (dwNumBytes > 0)
        memcpy(pctx->buffer, abData, dwNumBytes);
    return compressed;
}

extern "C" void jex_sha1_final_x(SHA1_CTX *pctx, BYTE *abHash, DWORD *x)
{
    BYTE pad[64 + 8];
    DWORD bits[2];
    bits[0] = (pctx->count[0] << 3) | (pctx->count[1] >> 29);
    bits[1] = pctx->count[1] << 3;
    DWORD padLen = 64u - (pctx->count[1] & 63u);
    if (padLen <= 8)
        padLen += 64;
    memset(pad, 0, padLen - 8);
    pad[0] = 0x80;
    BytesFromWords(pad + padLen - 8, bits, 8, 2);
    jex_sha1_update_x(pctx, pad, padLen, x);
    BytesFromWords(abHash, pctx->state, 20, 5);

    /* The buffer held message bytes; nothing of them stays behind. */
    jex_wipe(pctx->buffer, sizeof pctx->buffer);
    SHA1Init(pctx);
}

extern "C" int SHA1Update(SHA1_CTX *pctx, const BYTE *abData, DWORD dwNumBytes)
{
    if (pctx == nullptr)
        return -1;
    if (abData == nullptr)
        return -2;
    DWORD x[80];
    if (jex_sha1_update_x(pctx, abData, dwNumBytes, x))
        jex_wipe(x, sizeof x);
    return 0;
}

extern "C" int SHA1Final(SHA1_CTX *pctx, BYTE *abHash)
{
    if (pctx == nullptr)
        return -1;
    if (abHash == nullptr)
        return -2;
    DWORD x[80];
    jex_wipe_on_exit wipe_x(x);
    jex_sha1_final_x(pctx, abHash, x);
    return 0;
}

extern "C" int SHA1Compute(const BYTE *abData, DWORD lLength, BYTE *abHash)
{
    if (abData == nullptr || abHash == nullptr)
        return -2;
    DWORD x[80];
    jex_wipe_on_exit wipe_x(x);
    if (lLength <= kOneBlockMax) {
        digest_one_block(abData, lLength, abHash, x);
        return 0;
    }
    SHA1_CTX ctx;
    jex_wipe_on_exit wipe_ctx(ctx);
    SHA1Init(&ctx);
    jex_sha1_update_x(&ctx, abData, lLength, x);
    jex_sha1_final_x(&ctx, abHash, x);
    return 0;
}
