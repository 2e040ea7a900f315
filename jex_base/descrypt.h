/* DES (FIPS 46) on single 64-bit blocks, in the table-driven form: nibble
 * tables for the initial and final permutations, S-boxes combined with P. */
#ifndef DESCRYPT_H
#define DESCRYPT_H

#ifdef __cplusplus
extern "C" {
#endif

/* The 16 round keys in encryption order.  Byte g of round key i holds
 * subkey bits 6g+1 .. 6g+6 right-aligned, the first of them in bit 5. */
typedef unsigned char KN[16][8];

/* Builds the round keys from the 8 key bytes (parity bits ignored).  Builds
 * the process-wide permutation and S-box tables on first use. */
void qvDesSetKey(unsigned char *key, KN kn);

/* One 8-byte block in place; byte 0 holds bits 1..8, most significant first.
 * Both need a prior qvDesSetKey in the process. */
void des_encr(unsigned char *block, KN kn);
void des_decr(unsigned char *block, KN kn);

#ifdef __cplusplus
}
#endif

#endif
