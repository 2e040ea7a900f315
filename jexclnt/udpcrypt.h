/* Protection of the 124-byte legacy datagrams: the checksummed, enciphered
 * message parts and the four legacy passcode codes. */
#ifndef UDPCRYPT_H
#define UDPCRYPT_H

#include <netinet/in.h>
#include <time.h>

#include "qvproto.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Closes msg[0..length-1] with the 8-bit checksum in its last byte, then
 * enciphers the part in place under the first 8 bytes of key. */
void nencrypt(char *msg, char *key, int length, int use_des);

/* Deciphers msg[0..length-1] in place; 1 when the checksum in the last byte
 * is right (that byte is left 0), else 0. */
int decrypt(char *msg, char *key, int length, int use_des);

/* Writes the four legacy codes (64 bytes) at wpcode from the PIN, the
 * tokencode (together at most 31 characters), the client address and the
 * time value. */
void algor2(char *pin, char *prn, struct in_addr *naddr, time_t timeval, passkey *wpcode);

#ifdef __cplusplus
}
#endif

#endif
