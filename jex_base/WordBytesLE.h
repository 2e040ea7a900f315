/* Conversions between 32-bit words and bytes, least significant byte first. */
#ifndef WORDBYTESLE_H
#define WORDBYTESLE_H

#include "qvi_type.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fills iNumWords words from the bytes.  When there are more than
 * 4 * iNumWords bytes, the leading surplus is skipped so that the last
 * 4 * iNumWords bytes are used; words left without bytes become 0. */
void WordsFromBytesLE(DWORD *aw, const BYTE *ab, int iNumWords, int iNumBytes);

/* The first iNumBytes (at most 4) bytes as one word, the first byte least
 * significant. */
DWORD wWordFromBytesLE(const BYTE *ab, int iNumBytes);

/* Stores the words into iNumBytes bytes; bytes left without a word become 0. */
void BytesFromWordsLE(BYTE *ab, const DWORD *aw, int iNumBytes, int iNumWords);

/* Stores one word into iNumBytes (at most 4) bytes. */
void BytesFromWordLE(BYTE *ab, DWORD w, int iNumBytes);

#ifdef __cplusplus
}
#endif

#endif
