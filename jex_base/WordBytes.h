/* Conversions between 32-bit words and bytes, most significant byte first. */
#ifndef WORDBYTES_H
#define WORDBYTES_H

#include "qvi_type.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fills iNumWords words from the bytes.  When there are more than
 * 4 * iNumWords bytes, the leading surplus is skipped so that the last
 * 4 * iNumWords bytes are used; words left without bytes become 0. */
void WordsFromBytes(DWORD *aw, const BYTE *ab, int iNumWords, int iNumBytes);

/* The first iNumBytes (at most 4) bytes as one word, the first byte most
 * significant. */
DWORD wWordFromBytes(const BYTE *ab, int iNumBytes);

/* Stores the words into iNumBytes bytes; bytes left without a word become 0. */
void BytesFromWords(BYTE *ab, const DWORD *aw, int iNumBytes, int iNumWords);

/* Stores one word into iNumBytes (at most 4) bytes. */
void BytesFromWord(BYTE *ab, DWORD w, int iNumBytes);

#ifdef __cplusplus
}
#endif

#endif
