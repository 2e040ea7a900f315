/* Keyless table hash of any input length into any output length.  The two
 * entry points differ only in their fixed number of mixing steps. */
#ifndef UTLHASH_H
#define UTLHASH_H

#ifdef __cplusplus
extern "C" {
#endif

/* Result of the entry points when an output or input pointer is null. */
#define QVI_HASH_NULL_ARG 105

/* Both return QVI_HASH_NULL_ARG for a null pointer, else 1; with a length of
 * 0 or below they write nothing at all. */
int qvi_utl_hash(unsigned char *outstr, int outlen, unsigned char *inpstr, int inplen);
int qvi_int_f2hash(unsigned char *outstr, int outlen, unsigned char *inpstr, int inplen);

/* The mixing itself: `count` steps, output cleared first. */
void f2(unsigned char *out, unsigned int outlen, unsigned char *in, unsigned int inlen,
        unsigned int count);

#ifdef __cplusplus
}
#endif

#endif
