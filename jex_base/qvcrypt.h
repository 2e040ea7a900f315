/* The legacy block ciphers (the QVI cipher and DES, 64-bit blocks, 8-byte
 * keys) and the zero-IV CBC wrapper that runs either over a byte string of
 * any length in place. */
#ifndef QVCRYPT_H
#define QVCRYPT_H

#include "descrypt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Block algorithm selectors; any other value is unknown: the wrapper then
 * runs its chaining with a block step that changes nothing and raises
 * EncryptionError. */
#define ALG_QVI 0
#define ALG_DES 1

/* Expanded QVI key. */
typedef struct QVKeyArray {
    unsigned char keynibbles[16]; /* key byte i: low nibble at 2i, high at 2i+1 */
    unsigned char key_trans[8];   /* bit transposition of key bytes 0..3 */
} QVKEY;

/* Key area of one wrapper call. */
typedef union KeyUnion {
    QVKEY qvkey;
    KN kn;
} BOTHKEYS;

/* 0 at start; 1 once an unknown selector was met.  Never cleared. */
extern int EncryptionError;

/* CBC with an all-zero IV over data[0 .. len-1], in place.  A final partial
 * block is XOR-ed with the encryption of the last cipher block (of the IV
 * when len < 8).  The first 8 key bytes are used; len <= 0 changes nothing. */
void qv_encipher(unsigned char *data, unsigned char *key, int len, int algorithm);
void qv_decipher(unsigned char *data, unsigned char *key, int len, int algorithm);

/* Selector dispatch. */
void Setkey(unsigned char *key, int algnum, BOTHKEYS *keydata);
void encr(unsigned char *data, int algorithm, BOTHKEYS *keydata);
void decr(unsigned char *data, int algorithm, BOTHKEYS *keydata);

/* The QVI cipher: eight Feistel rounds on 4-byte halves, table look-ups on
 * nibbles only. */
void qvi_setkey(unsigned char *key, QVKEY *keydata);
void qvi_encr(unsigned char *data, QVKEY *keydata);
void qvi_decr(unsigned char *data, QVKEY *keydata);
void f_qvi(unsigned char *input, unsigned char *output, QVKEY *keydata);
void f_make_nibbles(unsigned char *data, unsigned char *nibarray);
void f_bit_trans(unsigned char *data, unsigned char *transpose);

/* Records an unknown selector in EncryptionError. */
void bad_encr(void);

#ifdef __cplusplus
}
#endif

#endif
