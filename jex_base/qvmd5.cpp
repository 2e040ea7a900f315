/* MD5 message digest: block transform, streaming calls and one-shot QVMD5Hash. */
#include "qvmd5.h"

#include <string.h>

#include "jex_bytes.h"
#include "jex_secret.h"

namespace {

// The initializer sets the first byte and leaves the other 63 zero: the single one bit and the
// zeros of MD5 padding. MD5Final takes between 1 and 64 bytes of it.
const unsigned char PADDING[64] = {0x80};

// n must lie between 1 and 31, since a shift by 32 would be undefined. The MD5 steps use 4 to 23.
inline UINT4 rol(UINT4 x, int n) { return (x << n) | (x >> (32 - n)); }

// Bitwise choice: where a bit of x is 1 the result is z ^ (y ^ z) = y, and where it is 0 the
// result is z.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// The same choice with z as the selector: x where z is 1, y where it is 0.
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Computes a = b + rol(a + f(b, c, d) + x + ac, s), with sums wrapping modulo 2^32. It expands to
// two statements and evaluates a several times, so it must not be the body of an unbraced if and a
// must be a plain variable.
#define MD5_STEP(f, a, b, c, d, x, s, ac) \
    (a) += f((b), (c), (d)) + (x) + (UINT4)(ac); (a) = rol((a), (s)) + (b)

// MD5 defines its message words as little-endian, so the bytes 01 00 00 00 load as 1. All 64 bytes
// at p must be readable.
void load_block(UINT4 *w, const unsigned char *p)
{
    for (int k = 0; k < 16; k++)
        w[k] = jex_load_le32(p + 4 * k);
}

} // namespace

extern "C" void Transform(UINT4 *buf, const UINT4 *in)
{
    // The rounds work on copies because the old chaining words are needed again for the final
    // addition.
    UINT4 a = buf[0], b = buf[1], c = buf[2], d = buf[3];

    // The four variables change roles through the argument order instead of being moved, and are
    // back in place after four steps. This round takes the message words in order.
    MD5_STEP(MD5_F, a, b, c, d, in[0], 7, 0xd76aa478);
    MD5_STEP(MD5_F, d, a, b, c, in[1], 12, 0xe8c7b756);
    MD5_STEP(MD5_F, c, d, a, b, in[2], 17, 0x242070db);
    MD5_STEP(MD5_F, b, c, d, a, in[3], 22, 0xc1bdceee);
    MD5_STEP(MD5_F, a, b, c, d, in[4], 7, 0xf57c0faf);
    MD5_STEP(MD5_F, d, a, b, c, in[5], 12, 0x4787c62a);
    MD5_STEP(MD5_F, c, d, a, b, in[6], 17, 0xa8304613);
    MD5_STEP(MD5_F, b, c, d, a, in[7], 22, 0xfd469501);
    MD5_STEP(MD5_F, a, b, c, d, in[8], 7, 0x698098d8);
    MD5_STEP(MD5_F, d, a, b, c, in[9], 12, 0x8b44f7af);
    MD5_STEP(MD5_F, c, d, a, b, in[10], 17, 0xffff5bb1);
    MD5_STEP(MD5_F, b, c, d, a, in[11], 22, 0x895cd7be);
    MD5_STEP(MD5_F, a, b, c, d, in[12], 7, 0x6b901122);
    MD5_STEP(MD5_F, d, a, b, c, in[13], 12, 0xfd987193);
    MD5_STEP(MD5_F, c, d, a, b, in[14], 17, 0xa679438e);
    MD5_STEP(MD5_F, b, c, d, a, in[15], 22, 0x49b40821);

    // The word index now starts at 1 and advances by 5 modulo 16: 1, 6, 11, 0 and so on.
    MD5_STEP(MD5_G, a, b, c, d, in[1], 5, 0xf61e2562);
    MD5_STEP(MD5_G, d, a, b, c, in[6], 9, 0xc040b340);
    MD5_STEP(MD5_G, c, d, a, b, in[11], 14, 0x265e5a51);
    MD5_STEP(MD5_G, b, c, d, a, in[0], 20, 0xe9b6c7aa);
    MD5_STEP(MD5_G, a, b, c, d, in[5], 5, 0xd62f105d);
    MD5_STEP(MD5_G, d, a, b, c, in[10], 9, 0x02441453);
    MD5_STEP(MD5_G, c, d, a, b, in[15], 14, 0xd8a1e681);
    MD5_STEP(MD5_G, b, c, d, a, in[4], 20, 0xe7d3fbc8);
    MD5_STEP(MD5_G, a, b, c, d, in[9], 5, 0x21e1cde6);
    MD5_STEP(MD5_G, d, a, b, c, in[14], 9, 0xc33707d6);
    MD5_STEP(MD5_G, c, d, a, b, in[3], 14, 0xf4d50d87);
    MD5_STEP(MD5_G, b, c, d, a, in[8], 20, 0x455a14ed);
    MD5_STEP(MD5_G, a, b, c, d, in[13], 5, 0xa9e3e905);
    MD5_STEP(MD5_G, d, a, b, c, in[2], 9, 0xfcefa3f8);
    MD5_STEP(MD5_G, c, d, a, b, in[7], 14, 0x676f02d9);
    MD5_STEP(MD5_G, b, c, d, a, in[12], 20, 0x8d2a4c8a);

    // The word index starts at 5 and advances by 3 modulo 16: 5, 8, 11, 14, 1.
    MD5_STEP(MD5_H, a, b, c, d, in[5], 4, 0xfffa3942);
    MD5_STEP(MD5_H, d, a, b, c, in[8], 11, 0x8771f681);
    MD5_STEP(MD5_H, c, d, a, b, in[11], 16, 0x6d9d6122);
    MD5_STEP(MD5_H, b, c, d, a, in[14], 23, 0xfde5380c);
    MD5_STEP(MD5_H, a, b, c, d, in[1], 4, 0xa4beea44);
    MD5_STEP(MD5_H, d, a, b, c, in[4], 11, 0x4bdecfa9);
    MD5_STEP(MD5_H, c, d, a, b, in[7], 16, 0xf6bb4b60);
    MD5_STEP(MD5_H, b, c, d, a, in[10], 23, 0xbebfbc70);
    MD5_STEP(MD5_H, a, b, c, d, in[13], 4, 0x289b7ec6);
    MD5_STEP(MD5_H, d, a, b, c, in[0], 11, 0xeaa127fa);
    MD5_STEP(MD5_H, c, d, a, b, in[3], 16, 0xd4ef3085);
    MD5_STEP(MD5_H, b, c, d, a, in[6], 23, 0x04881d05);
    MD5_STEP(MD5_H, a, b, c, d, in[9], 4, 0xd9d4d039);
    MD5_STEP(MD5_H, d, a, b, c, in[12], 11, 0xe6db99e5);
    MD5_STEP(MD5_H, c, d, a, b, in[15], 16, 0x1fa27cf8);
    MD5_STEP(MD5_H, b, c, d, a, in[2], 23, 0xc4ac5665);

    // The word index starts at 0 and advances by 7 modulo 16: 0, 7, 14, 5.
    MD5_STEP(MD5_I, a, b, c, d, in[0], 6, 0xf4292244);
    MD5_STEP(MD5_I, d, a, b, c, in[7], 10, 0x432aff97);
    MD5_STEP(MD5_I, c, d, a, b, in[14], 15, 0xab9423a7);
    MD5_STEP(MD5_I, b, c, d, a, in[5], 21, 0xfc93a039);
    MD5_STEP(MD5_I, a, b, c, d, in[12], 6, 0x655b59c3);
    MD5_STEP(MD5_I, d, a, b, c, in[3], 10, 0x8f0ccc92);
    MD5_STEP(MD5_I, c, d, a, b, in[10], 15, 0xffeff47d);
    MD5_STEP(MD5_I, b, c, d, a, in[1], 21, 0x85845dd1);
    MD5_STEP(MD5_I, a, b, c, d, in[8], 6, 0x6fa87e4f);
    MD5_STEP(MD5_I, d, a, b, c, in[15], 10, 0xfe2ce6e0);
    MD5_STEP(MD5_I, c, d, a, b, in[6], 15, 0xa3014314);
    MD5_STEP(MD5_I, b, c, d, a, in[13], 21, 0x4e0811a1);
    MD5_STEP(MD5_I, a, b, c, d, in[4], 6, 0xf7537e82);
    MD5_STEP(MD5_I, d, a, b, c, in[11], 10, 0xbd3af235);
    MD5_STEP(MD5_I, c, d, a, b, in[2], 15, 0x2ad7d2bb);
    MD5_STEP(MD5_I, b, c, d, a, in[9], 21, 0xeb86d391);

    buf[0] += a; buf[1] += b; buf[2] += c; buf[3] += d;
}

extern "C" void MD5Init(MD5_CTX *mdContext)
{
    // A zero bit count also means an empty block buffer, because MD5Update and MD5Final derive the
    // fill level from i[0]. The buffer needs no clearing, as its bytes are written before they are
    // read.
    mdContext->i[0] = mdContext->i[1] = 0;
    mdContext->buf[0] = 0x67452301u;
    mdContext->buf[1] = 0xefcdab89u;
    mdContext->buf[2] = 0x98badcfeu;
    mdContext->buf[3] = 0x10325476u;
}

extern "C" void MD5Update(MD5_CTX *mdContext, const unsigned char *inBuf, unsigned inLen)
{
    UINT4 w[16];
    jex_wipe_on_exit wipe_w(w);
    // Bytes already waiting in the buffer, taken from the bit count: after 100 bytes i[0] is 800,
    // and 100 & 63 gives 36.
    unsigned mdi = (unsigned)((mdContext->i[0] >> 3) & 0x3F);

    // Detects the carry out of the low word, so it must run before i[0] is changed.
    if ((UINT4)(mdContext->i[0] + ((UINT4)inLen << 3)) < mdContext->i[0])
        mdContext->i[1]++;
    mdContext->i[0] += (UINT4)inLen << 3;
    // The shift by 3 above loses the top three bits of inLen; they belong in the high word. A
    // length of 0x20000000 adds 0 to the low word and 1 here.
    mdContext->i[1] += (UINT4)inLen >> 29;

    /* Whole blocks are read straight from the input; only a block that
     * straddles two calls is collected in the context first. */
    while (inLen > 0) {
        if (mdi == 0 && inLen >= 64) {
            load_block(w, inBuf);
            Transform(mdContext->buf, w);
            inBuf += 64;
            inLen -= 64;
            continue;
        }
        // Takes only what the current block still lacks. With 36 bytes waiting and 100 arriving,
        // 28 complete the block, 64 are then compressed directly and 8 stay behind.
        unsigned take = 64 - mdi;
        if (take > inLen)
            take = inLen;
        memcpy(mdContext->in + mdi, inBuf, take);
        mdi += take;
        inBuf += take;
        inLen -= take;
        // A full buffer is compressed at once, so between calls it holds at most 63 pending bytes.
        if (mdi == 64) {
            load_block(w, mdContext->in);
            Transform(mdContext->buf, w);
            mdi = 0;
        }
    }
}

extern "C" void MD5Final(MD5_CTX *mdContext, unsigned char *digest)
{
    UINT4 w[16];
    jex_wipe_on_exit wipe_w(w);
    // The length must be saved before padding, because MD5Update counts the padding bytes as well.
    UINT4 bits[2] = {mdContext->i[0], mdContext->i[1]};
    unsigned mdi = (unsigned)((mdContext->i[0] >> 3) & 0x3F);
    // Pads to 56 bytes modulo 64, leaving room for the 8-byte length. 10 waiting bytes take 46
    // more; 60 take 60, which finish this block and fill 56 bytes of another.
    unsigned padLen = (mdi < 56) ? (56 - mdi) : (120 - mdi);
    MD5Update(mdContext, PADDING, padLen);

    // The buffer now holds exactly 56 bytes, or 14 words. The bit count supplies the last two
    // words directly, low word first, and never passes through the buffer.
    for (int k = 0; k < 14; k++)
        w[k] = jex_load_le32(mdContext->in + 4 * k);
    w[14] = bits[0];
    w[15] = bits[1];
    Transform(mdContext->buf, w);
    for (int k = 0; k < 4; k++)
        jex_store_le32(digest + 4 * k, mdContext->buf[k]);
}

extern "C" void QVMD5Hash(unsigned char *aucHash, const unsigned char *aucBuf, int iLength)
{
    MD5_CTX ctx;
    jex_wipe_on_exit wipe_ctx(ctx);
    MD5Init(&ctx);
    // A zero or negative length skips the input, so aucBuf is not read and the result is the
    // digest of the empty message.
    if (iLength > 0)
        MD5Update(&ctx, aucBuf, (unsigned)iLength);
    MD5Final(&ctx, aucHash);
}
