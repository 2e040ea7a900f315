/* SHA-1 steps that leave the 80-word message schedule with the caller, for
 * callers inside the library that hash several pieces and wipe the schedule
 * once when done. */
#ifndef SHA1_INTERNAL_H
#define SHA1_INTERNAL_H

#include "sha1.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The context and data must be valid.  1 when a block went through x. */
int jex_sha1_update_x(SHA1_CTX *pctx, const BYTE *abData, DWORD dwNumBytes, DWORD *x);
/* Writes the digest and re-initialises the context; x is always used. */
void jex_sha1_final_x(SHA1_CTX *pctx, BYTE *abHash, DWORD *x);

#ifdef __cplusplus
}
#endif

#endif
