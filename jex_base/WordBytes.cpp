/* 32-bit words to bytes and back, most significant byte first. */
#include "WordBytes.h"

#include "jex_bytes.h"

/* A byte count that is not a multiple of 4 never reaches these in the
 * library; should one arrive, the odd word is treated as a word whose
 * missing low bytes are 0, and only the bytes that exist are read or written. */

extern "C" DWORD wWordFromBytes(const BYTE *ab, int iNumBytes)
{
    if (iNumBytes >= 4)
        return jex_load_be32(ab);
    DWORD w = 0;
    for (int i = 0; i < iNumBytes; i++)
        w |= (DWORD)ab[i] << (24 - 8 * i);
    return w;
}

extern "C" void BytesFromWord(BYTE *ab, DWORD w, int iNumBytes)
{
    if (iNumBytes >= 4) {
        jex_store_be32(ab, w);
        return;
    }
    for (int i = 0; i < iNumBytes; i++)
        ab[i] = (BYTE)(w >> (24 - 8 * i));
}

extern "C" void WordsFromBytes(DWORD *aw, const BYTE *ab, int iNumWords, int iNumBytes)
{
    if (iNumWords <= 0)
        return;
    if (iNumBytes < 0)
        iNumBytes = 0;
    if (iNumBytes > 4 * iNumWords) {
        ab += iNumBytes - 4 * iNumWords;
        iNumBytes = 4 * iNumWords;
    }
    for (int k = 0; k < iNumWords; k++) {
        int left = iNumBytes - 4 * k;
        aw[k] = left > 0 ? wWordFromBytes(ab + 4 * k, left) : 0;
    }
}

extern "C" void BytesFromWords(BYTE *ab, const DWORD *aw, int iNumBytes, int iNumWords)
{
    for (int k = 0; 4 * k < iNumBytes; k++) {
        int left = iNumBytes - 4 * k;
        BytesFromWord(ab + 4 * k, k < iNumWords ? aw[k] : 0, left);
    }
}
