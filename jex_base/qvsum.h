/* 8-bit additive checksum that closes each part of a legacy datagram: the
 * part's last byte carries the sum, modulo 256, of the bytes before it. */
#ifndef QVSUM_H
#define QVSUM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Clears msg[length - 1] and returns the sum of all `length` bytes; the
 * caller stores the result into that last byte.  length >= 1. */
unsigned char compute_checksum(char *msg, int length);

/* 1 when msg[length - 1] held the sum of the bytes before it, else 0; the
 * last byte is 0 afterwards either way.  length >= 1. */
int checksum(char *msg, int length);

#ifdef __cplusplus
}
#endif

#endif
