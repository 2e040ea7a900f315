/* The library's 32-bit CRC (damage detection only: the status-file record and
 * the trailer of every current-protocol datagram), and the passcode wrapping
 * that turns PIN, tokencode, time and address into the 80-byte passcode
 * block. */
#ifndef J5_CRC_ALGOR_H
#define J5_CRC_ALGOR_H

#include <netinet/in.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One 16-byte code of the passcode block. */
#ifndef JEX_PASSKEY_DEFINED
#define JEX_PASSKEY_DEFINED
typedef char passkey[16];
#endif

/* Longest PIN plus tokencode that the wrapping input holds (a NUL follows). */
#define ALGOR5_PINPRN_MAX 31

/* Entry i is i << 24 shifted through eight steps of the polynomial
 * 0x609FA32D, most significant bit first. */
extern const unsigned int crctable[256];

/* Non-reflected CRC, polynomial 0x609FA32D, preset 0xFFFFFFFF, result
 * complemented.  crc_normal("abc", 3) == 0xA7E6ED89. */
unsigned int crc_normal(unsigned char *blk_adr, unsigned long blk_len);

/* Fills the 80-byte passcode block wpcode[0..4] from four salted SHA-1
 * digests of (PIN followed by tokencode, low 32 bits of timeval big-endian,
 * the address as stored, salt).  Bytes 16k..16k+15 hold digest k+1's first
 * 16 bytes, bytes 64+4k..67+4k its last 4; bits 0 and 1 of byte 0 are those
 * of timeval.  PIN and tokencode together are cut to ALGOR5_PINPRN_MAX
 * characters, which valid passcodes never exceed. */
void algor5(char *pin, char *prn, struct in_addr *naddr, time_t timeval, passkey *wpcode);

#ifdef __cplusplus
}
#endif

#endif
