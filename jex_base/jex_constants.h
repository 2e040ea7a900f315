/* Fixed values that this library shares with every peer that reads what it
 * produces: the tables and step counts of the keyless table hash and the two
 * tables of the QVI block cipher.  They are part of the wire and file formats:
 * changing any of them makes legacy datagrams, suspect records and QVI-
 * enciphered files unreadable to the other side. */
#ifndef JEX_CONSTANTS_H
#define JEX_CONSTANTS_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Table hash (utlhash) ------------------------------------------------ */

/* Two different permutations of the 256 byte values, neither the inverse of
 * the other. */
extern const unsigned char tab1[256];
extern const unsigned char tab2[256];

/* Mixing steps of the two hash entry points; both well above the longest
 * output (64 bytes), so each output byte is rewritten many times. */
#define QVI_UTL_HASH_STEPS    384u
#define QVI_INT_F2HASH_STEPS 1536u

/* The step counter j of the hash runs 0 .. F2_CYCLE_LEN - 1 over and over. */
#define F2_CYCLE_LEN 251u

/* ---- QVI block cipher (qvicrypt) ----------------------------------------- */

/* Every byte value occurs exactly once. */
extern const int e_matrix[16][16];

/* Indexed [data nibble][key nibble]; entries 0..3, each value four times in
 * every row. */
extern const int c_matrix[16][16];

/* ---- Ciphersuite 2 (j5_cryptlib) ----------------------------------------- */

/* Appended to the shared key before it is hashed into the RC5 key and into
 * the HMAC key.  The two differ, so the cipher key and the MAC key of one
 * shared key are unrelated.  Every server and every stored status file uses
 * this pair. */
#define JEX5_KEY_SALT_LEN 8
extern const unsigned char rc5_key_salt[JEX5_KEY_SALT_LEN];
extern const unsigned char hmac_key_salt[JEX5_KEY_SALT_LEN];

/* ---- Passcode wrapping (j5_crc_algor) ------------------------------------ */

/* The four salts of algor5, 4 printable characters each (no terminator),
 * hashed into the digests D1..D4 in this order.  The servers hold the same
 * four. */
#define ALGOR5_SALT_COUNT 4
#define ALGOR5_SALT_LEN   4
extern const char algor5_salts[ALGOR5_SALT_COUNT][ALGOR5_SALT_LEN];

#ifdef __cplusplus
}
#endif

#endif
