/* The QVI block cipher, the cipher dispatch by selector and the zero-IV CBC wrapper. */
#include "qvcrypt.h"

#include "jex_bytes.h"
#include "jex_constants.h"
#include "jex_secret.h"

#include <string.h>

extern "C" {

/* ---- QVI cipher ----------------------------------------------------------- */

void f_make_nibbles(unsigned char *data, unsigned char *nibarray)
{
    // The low nibble comes first, so byte i fills entries 2i and 2i+1: 0xA7 in byte 0 gives 7,
    // then 10. Eight bytes are read and sixteen values of 0 to 15 are written.
    for (int i = 0; i < 8; i++) {
        nibarray[2 * i] = (unsigned char)(data[i] & 15);
        nibarray[2 * i + 1] = (unsigned char)((data[i] >> 4) & 15);
    }
}

/* transpose[j] gathers bit j of the four bytes, byte 0 in the nibble's top. */
void f_bit_trans(unsigned char *data, unsigned char *transpose)
{
    // Only four input bytes are read, and each result is a nibble. The bytes 01 00 00 01 give
    // transpose[0] = 8 | 1 = 9 and zero in the other seven entries.
    for (int j = 0; j < 8; j++)
        transpose[j] = (unsigned char)((((data[0] >> j) & 1) << 3) | (((data[1] >> j) & 1) << 2) |
                                       (((data[2] >> j) & 1) << 1) | ((data[3] >> j) & 1));
}

// The key enters the schedule twice: all eight bytes as nibbles, and bytes 0 to 3 once more in
// transposed form. There are no per-round subkeys, so every round uses this same schedule and both
// directions share it.
void qvi_setkey(unsigned char *key, QVKEY *keydata)
{
    f_make_nibbles(key, keydata->keynibbles);
    f_bit_trans(key, keydata->key_trans);
}

// Round function of the cipher, from four bytes to four bytes. It need not be invertible, because
// the rounds only XOR its result into the other half.
void f_qvi(unsigned char *input, unsigned char *output, QVKEY *keydata)
{
    unsigned char t[8], w[8], n[16];
    jex_wipe_on_exit wipe_t(t);
    jex_wipe_on_exit wipe_w(w);
    jex_wipe_on_exit wipe_n(n);

    f_bit_trans(input, t);
    for (int i = 0; i < 4; i++) {
        // Both operands are nibbles, so a and b stay within 0 to 15 as table indexes. The pair is
        // looked up a second time with the indexes swapped, which turns two nibbles into two
        // bytes.
        int a = t[2 * i] ^ keydata->key_trans[2 * i];
        int b = t[2 * i + 1] ^ keydata->key_trans[2 * i + 1];
        w[2 * i] = (unsigned char)e_matrix[a][b];
        w[2 * i + 1] = (unsigned char)e_matrix[b][a];
    }
    // The eight looked-up bytes split into sixteen nibbles, one for each key nibble, so both
    // c_matrix indexes stay below 16.
    f_make_nibbles(w, n);
    for (int k = 0; k < 4; k++) {
        int c0 = c_matrix[n[4 * k]][keydata->keynibbles[4 * k]];
        int c1 = c_matrix[n[4 * k + 1]][keydata->keynibbles[4 * k + 1]];
        int c2 = c_matrix[n[4 * k + 2]][keydata->keynibbles[4 * k + 2]];
        int c3 = c_matrix[n[4 * k + 3]][keydata->keynibbles[4 * k + 3]];
        // Each value takes a two-bit slot with c0 at the top: 2, 1, 0, 3 pack to 0x93. This relies
        // on table entries of 0 to 3, as a larger one would spill into its neighbour's slot.
        output[k] = (unsigned char)((c0 << 6) | (c1 << 4) | (c2 << 2) | c3);
    }
}

// Enciphers one 8-byte block in place with eight Feistel rounds. The halves are written back as
// the last round leaves them, without a final swap, and qvi_decr counts on that order.
void qvi_encr(unsigned char *data, QVKEY *keydata)
{
    unsigned char l[4], r[4], f[4];
    jex_wipe_on_exit wipe_l(l);
    jex_wipe_on_exit wipe_r(r);
    jex_wipe_on_exit wipe_f(f);
    memcpy(l, data, 4);
    memcpy(r, data + 4, 4);
    for (int round = 0; round < 8; round++) {
        /* (L, R) -> (R, L ^ f(R)) */
        f_qvi(r, f, keydata);
        for (int i = 0; i < 4; i++) {
            // The new right half is held in nr because the old r[i] must move to l[i] before it is
            // overwritten.
            unsigned char nr = (unsigned char)(l[i] ^ f[i]);
            l[i] = r[i];
            r[i] = nr;
        }
    }
    memcpy(data, l, 4);
    memcpy(data + 4, r, 4);
}

void qvi_decr(unsigned char *data, QVKEY *keydata)
{
    unsigned char l[4], r[4], f[4];
    jex_wipe_on_exit wipe_l(l);
    jex_wipe_on_exit wipe_r(r);
    jex_wipe_on_exit wipe_f(f);
    memcpy(l, data, 4);
    memcpy(r, data + 4, 4);
    for (int round = 0; round < 8; round++) {
        /* (L, R) -> (R ^ f(L), L), the inverse of one encryption round */
        f_qvi(l, f, keydata);
        // f was computed from the whole left half before this loop, so replacing l byte by byte
        // cannot disturb it.
        for (int i = 0; i < 4; i++) {
            unsigned char nl = (unsigned char)(r[i] ^ f[i]);
            r[i] = l[i];
            l[i] = nl;
        }
    }
    memcpy(data, l, 4);
    memcpy(data + 4, r, 4);
}

/* ---- Dispatch ------------------------------------------------------------- */

void Setkey(unsigned char *key, int algnum, BOTHKEYS *keydata)
{
    // The selector decides which member of keydata is filled. encr and decr must be given the same
    // selector, or they read a member that was not set up for them.
    switch (algnum) {
    case ALG_QVI: qvi_setkey(key, &keydata->qvkey); break;
    case ALG_DES: qvDesSetKey(key, keydata->kn); break;
    default: bad_encr(); break;
    }
}

void encr(unsigned char *data, int algorithm, BOTHKEYS *keydata)
{
    switch (algorithm) {
    case ALG_QVI: qvi_encr(data, &keydata->qvkey); break;
    case ALG_DES: des_encr(data, keydata->kn); break;
    default: bad_encr(); break;
    }
}

void decr(unsigned char *data, int algorithm, BOTHKEYS *keydata)
{
    switch (algorithm) {
    case ALG_QVI: qvi_decr(data, &keydata->qvkey); break;
    case ALG_DES: des_decr(data, keydata->kn); break;
    default: bad_encr(); break;
    }
}

/* ---- Zero-IV CBC wrapper ------------------------------------------------- */

void qv_encipher(unsigned char *data, unsigned char *key, int len, int algorithm)
{
    BOTHKEYS keydata;
    unsigned char c[8] = {0};
    jex_wipe_on_exit wipe_keydata(keydata);
    jex_wipe_on_exit wipe_c(c);

    // Gives the schedule defined contents even when Setkey takes its default branch and fills
    // nothing.
    memset(&keydata, 0, sizeof keydata);
    Setkey(key, algorithm, &keydata);
    // c is the chaining value: zero at first, then the previous ciphertext block. With len 20, the
    // blocks at 0 and 8 are chained and the 4 bytes at 16 go through the tail branch. A len of
    // zero or less changes nothing.
    for (int pos = 0; pos < len; pos += 8) {
        if (len - pos >= 8) {
            for (int i = 0; i < 8; i++)
                data[pos + i] ^= c[i];
            encr(data + pos, algorithm, &keydata);
            memcpy(c, data + pos, 8);
        } else {
            // For a tail of 1 to 7 bytes the last ciphertext block, or the zero block if len is
            // below 8, is enciphered once more and used as a key stream. No padding is needed, so
            // the length stays the same.
            encr(c, algorithm, &keydata);
            for (int i = 0; i < len - pos; i++)
                data[pos + i] ^= c[i];
            break;
        }
    }
}

void qv_decipher(unsigned char *data, unsigned char *key, int len, int algorithm)
{
    BOTHKEYS keydata;
    unsigned char c[8] = {0}, kept[8];
    jex_wipe_on_exit wipe_keydata(keydata);
    jex_wipe_on_exit wipe_c(c);
    jex_wipe_on_exit wipe_kept(kept);

    memset(&keydata, 0, sizeof keydata);
    Setkey(key, algorithm, &keydata);
    for (int pos = 0; pos < len; pos += 8) {
        if (len - pos >= 8) {
            // Deciphering in place destroys the ciphertext, which the next block still needs as
            // its chaining value, so it is copied first.
            memcpy(kept, data + pos, 8);
            decr(data + pos, algorithm, &keydata);
            for (int i = 0; i < 8; i++)
                data[pos + i] ^= c[i];
            memcpy(c, kept, 8);
        } else {
            /* The tail is a stream XOR, so it is enciphered here as well. */
            encr(c, algorithm, &keydata);
            for (int i = 0; i < len - pos; i++)
                data[pos + i] ^= c[i];
            break;
        }
    }
}

} /* extern "C" */
