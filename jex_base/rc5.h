/* RC5-32/16/16 block cipher and its in-place CBC mode.  Words are read and
 * written little-endian on every build. */
#ifndef RC5_H
#define RC5_H

#include "qvi_type.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RC5_ROUNDS    16
#define RC5_KEY_LEN   16
#define RC5_BLOCK_LEN 8
#define RC5_SUBKEYS   (2 * RC5_ROUNDS + 2)

typedef struct {
    unsigned char abKey[RC5_KEY_LEN];  /* the key last set */
    unsigned char abIV[RC5_BLOCK_LEN]; /* chaining value every CBC call starts from */
    DWORD awSubkey[RC5_SUBKEYS];       /* expanded key S[0] .. S[33] */
    int bKeySet;                       /* 0 after RC5Init; never set */
} RC5_CTX;

/* 0 on success; -1 null context, -3 null key, -4 null IV. */
int RC5Init(RC5_CTX *pctx);
int RC5SetKey(RC5_CTX *pctx, const BYTE *abKey);
int RC5SetIV(RC5_CTX *pctx, const BYTE *abIV);

/* These check nothing and return 0; the context must be keyed (and, for
 * CBC, given an IV).  CBC works in place on any length: a final partial
 * block is XORed with the encryption of the last cipher block (or of the IV
 * when there is no full block).  A length of 0 or below changes nothing.
 * Every CBC call starts again from abIV. */
int RC5EncryptECB(RC5_CTX *pctx, BYTE *abBlock);
int RC5DecryptECB(RC5_CTX *pctx, BYTE *abBlock);
int RC5EncryptCBC(RC5_CTX *pctx, BYTE *abData, int iLen);
int RC5DecryptCBC(RC5_CTX *pctx, BYTE *abData, int iLen);

#ifdef __cplusplus
}
static_assert(sizeof(RC5_CTX) == 16 + 8 + 4 * 34 + 4, "RC5_CTX layout");
#endif

#endif
