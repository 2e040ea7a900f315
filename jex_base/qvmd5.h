/* MD5 message digest (RFC 1321). */
#ifndef QVMD5_H
#define QVMD5_H

#include "qvi_type.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    UINT4 i[2];              /* bits hashed so far: [0] low word, [1] high word */
    UINT4 buf[4];            /* chaining words */
    unsigned char in[64];    /* bytes of the block not yet compressed */
} MD5_CTX;

void MD5Init(MD5_CTX *mdContext);
void MD5Update(MD5_CTX *mdContext, const unsigned char *inBuf, unsigned inLen);
/* Writes the 16-byte digest.  The context is spent: MD5Init it again before
 * hashing another message. */
void MD5Final(MD5_CTX *mdContext, unsigned char *digest);
/* Compresses the 16 message words in into the four chaining words. */
void Transform(UINT4 *buf, const UINT4 *in);
/* One-shot digest of iLength bytes into aucHash (16 bytes). */
void QVMD5Hash(unsigned char *aucHash, const unsigned char *aucBuf, int iLength);

#ifdef __cplusplus
}
static_assert(sizeof(MD5_CTX) == 88, "MD5_CTX layout");
#endif

#endif
