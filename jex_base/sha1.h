/* SHA-1 (FIPS 180-1) and HMAC-SHA-1 over caller-prepared pads. */
#ifndef SHA1_H
#define SHA1_H

#include <stddef.h>

#include "qvi_type.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SHA1_DIGEST_LEN 20
#define SHA1_BLOCK_LEN  64

typedef struct {
    DWORD state[5];          /* chaining words */
    DWORD count[2];          /* bytes hashed so far: [0] high word, [1] low word */
    unsigned char buffer[64];/* bytes of the block not yet compressed */
} SHA1_CTX;

/* All return 0 on success, -1 for a null context, -2 for a null data or
 * digest pointer. */
int SHA1Init(SHA1_CTX *pctx);
int SHA1Update(SHA1_CTX *pctx, const BYTE *abData, DWORD dwNumBytes);
/* Writes the 20-byte digest and makes the context ready for a new message. */
int SHA1Final(SHA1_CTX *pctx, BYTE *abHash);
int SHA1Compute(const BYTE *abData, DWORD lLength, BYTE *abHash);

/* Compresses one 64-byte block into the five chaining words. */
void SHA1Transform(DWORD state[5], const BYTE block[64]);
/* Fills words 16 to 79 of the message schedule from words 0 to 15. */
void SHA1Expand(DWORD x[80]);

/* HMAC-SHA-1 from pads made once per key: k_ipad and k_opad are the key,
 * zero-padded to 64 bytes, XORed with 0x36 and 0x5C.  Writes all 20 bytes;
 * always 0. */
int gen_sha1hmac(const unsigned char *k_ipad, const unsigned char *k_opad,
                 const unsigned char *data, int data_length, unsigned char *hmac);

#ifdef __cplusplus
}
static_assert(sizeof(SHA1_CTX) == 92, "SHA1_CTX layout");
#endif

#endif
