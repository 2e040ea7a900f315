/* The RC5-32 core with the round count as a compile-time parameter.  The
 * library instantiates it with 16 rounds only; other counts exist so that the
 * core can be held against the published vectors of other round counts.
 * C++ only, internal to the library and its tests. */
#ifndef RC5_CORE_H
#define RC5_CORE_H

#include <string.h>

#include "jex_bytes.h"
#include "jex_secret.h"
#include "qvi_type.h"

namespace rc5core {

constexpr DWORD P32 = 0xB7E15163u;
constexpr DWORD Q32 = 0x9E3779B9u;

inline DWORD rotl(DWORD x, DWORD n)
{
    n &= 31u;
    return (x << n) | (x >> ((32u - n) & 31u));
}

inline DWORD rotr(DWORD x, DWORD n)
{
    n &= 31u;
    return (x >> n) | (x << ((32u - n) & 31u));
}

/* Key schedule for a key of keylen bytes (0 to 255).  The indexes into S
 * and L run round with counters that wrap instead of a division per step. */
template <int R>
void expand_key(DWORD *S, const BYTE *key, int keylen)
{
    constexpr int t = 2 * R + 2;
    DWORD L[64];
    int c = (keylen + 3) / 4;
    if (c == 0)
        c = 1;
    const size_t lbytes = (size_t)c * sizeof L[0];
    jex_wipe_on_exit wipe_L(L, lbytes);
    memset(L, 0, lbytes);
    int whole = keylen / 4;
    for (int w = 0; w < whole; w++)
        L[w] = jex_load_le32(key + 4 * w);
    for (int i = 4 * whole; i < keylen; i++)
        L[i / 4] += (DWORD)key[i] << (8 * (i % 4));

    S[0] = P32;
    for (int i = 1; i < t; i++)
        S[i] = S[i - 1] + Q32;

    DWORD A = 0, B = 0;
    jex_wipe_on_exit wipe_A(A);
    jex_wipe_on_exit wipe_B(B);
    int i = 0, j = 0;
    const int n = 3 * (t > c ? t : c);
    for (int k = 0; k < n; k++) {
        A = S[i] = rotl(S[i] + A + B, 3);
        B = L[j] = rotl(L[j] + A + B, A + B);
        if (++i == t)
            i = 0;
        if (++j == c)
            j = 0;
    }
}

/* The rounds on the two block halves, words already loaded. */
template <int R>
inline void encrypt_words(const DWORD *S, DWORD &A, DWORD &B)
{
    A += S[0];
    B += S[1];
    for (int k = 1; k <= R; k++) {
        A = rotl(A ^ B, B) + S[2 * k];
        B = rotl(B ^ A, A) + S[2 * k + 1];
    }
}

template <int R>
inline void decrypt_words(const DWORD *S, DWORD &A, DWORD &B)
{
    for (int k = R; k >= 1; k--) {
        B = rotr(B - S[2 * k + 1], A) ^ A;
        A = rotr(A - S[2 * k], B) ^ B;
    }
    B -= S[1];
    A -= S[0];
}

/* Blocks are two words, each read and written least significant byte first. */
template <int R>
inline void encrypt_block(const DWORD *S, BYTE *block)
{
    DWORD A = jex_load_le32(block), B = jex_load_le32(block + 4);
    encrypt_words<R>(S, A, B);
    jex_store_le32(block, A);
    jex_store_le32(block + 4, B);
}

template <int R>
inline void decrypt_block(const DWORD *S, BYTE *block)
{
    DWORD A = jex_load_le32(block), B = jex_load_le32(block + 4);
    decrypt_words<R>(S, A, B);
    jex_store_le32(block, A);
    jex_store_le32(block + 4, B);
}

/* The tail rule: the rest bytes behind the last full block are XORed with
 * the encryption of the chaining value (the last cipher block, or the IV
 * when there is none); the same step undoes itself on deciphering. */
template <int R>
inline void cbc_tail(const DWORD *S, DWORD vA, DWORD vB, BYTE *data, int rest)
{
    BYTE k[8];
    jex_wipe_on_exit wipe_k(k);
    encrypt_words<R>(S, vA, vB);
    jex_store_le32(k, vA);
    jex_store_le32(k + 4, vB);
    for (int i = 0; i < rest; i++)
        data[i] ^= k[i];
}

template <int R>
void cbc_encrypt(const DWORD *S, const BYTE *iv, BYTE *data, int len)
{
    if (len <= 0)
        return;
    DWORD vA = jex_load_le32(iv), vB = jex_load_le32(iv + 4);
    for (int b = len / 8; b > 0; b--, data += 8) {
        vA ^= jex_load_le32(data);
        vB ^= jex_load_le32(data + 4);
        encrypt_words<R>(S, vA, vB);
        jex_store_le32(data, vA);
        jex_store_le32(data + 4, vB);
    }
    if (len % 8)
        cbc_tail<R>(S, vA, vB, data, len % 8);
}

template <int R>
void cbc_decrypt(const DWORD *S, const BYTE *iv, BYTE *data, int len)
{
    if (len <= 0)
        return;
    DWORD vA = jex_load_le32(iv), vB = jex_load_le32(iv + 4);
    for (int b = len / 8; b > 0; b--, data += 8) {
        DWORD cA = jex_load_le32(data), cB = jex_load_le32(data + 4);
        DWORD A = cA, B = cB;
        decrypt_words<R>(S, A, B);
        jex_store_le32(data, A ^ vA);
        jex_store_le32(data + 4, B ^ vB);
        vA = cA;
        vB = cB;
    }
    if (len % 8)
        cbc_tail<R>(S, vA, vB, data, len % 8);
}

} // namespace rc5core

#endif
