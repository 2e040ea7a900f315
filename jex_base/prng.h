/* SHA-1 based random generator.
 *
 * A 20-byte secret state yields 20-byte output blocks: Output = SHA-1(State),
 * then State = State + SHA-1(Output) (160-bit big-endian addition).  Blocks
 * are handed out front to back, each byte once; what one draw leaves unread
 * is handed out first by the next draw. */
#ifndef PRNG_H
#define PRNG_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PRNGContext {
    unsigned char State[20];  /* secret state, a big-endian 160-bit number */
    unsigned char Output[20]; /* current output block */
    int iBytesLeft;           /* unread bytes at the end of Output, 0..20 */
    int iSeeded;              /* non-zero once PRNGInit has succeeded */
} PRNG_CTX;

/* Seeds the context: from the first 20 bytes of aucData, or, with a null
 * aucData, from gathered system entropy mixed with 20 bytes of the kernel's
 * random source.  0; -2 for a null context; -4 when gathering failed. */
int PRNGInit(PRNG_CTX *pctx, unsigned char *aucData);

/* Fills iNumBytes bytes of aucBytes.  aucEntropy (20 bytes, or null) is
 * additional input to every update this call runs.  A context that was never
 * seeded is seeded from gathered entropy first, so an unseeded context never
 * yields the fixed stream of an all-zero state.  0; -2 null context; -3 null
 * output; -1 when iNumBytes is below 1.  A failed check changes nothing. */
int PRNGGenerateBytes(PRNG_CTX *pctx, unsigned char *aucBytes, int iNumBytes,
                      unsigned char *aucEntropy);

/* Internal, exposed for tests: makes the next output block; always 0. */
int PRNGUpdate(PRNG_CTX *pctx, unsigned char *aucEntropy);

/* Internal, exposed for tests: adds the 20-byte big-endian value aucHash into
 * the last 20 bytes of aucTarget modulo 2^160.  A target shorter than 20
 * bytes is left alone. */
void AddHash(unsigned char *aucTarget, int iTargetLen, unsigned char *aucHash);

#ifdef __cplusplus
}
#endif

#endif
