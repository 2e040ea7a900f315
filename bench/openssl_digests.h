/* OpenSSL's SHA-1, MD5 and an HMAC-SHA-1 over prepared pads, through its
 * low-level digest calls, for the benchmarks' comparisons.  Kept apart from
 * the library's headers, which name their own MD5 context MD5_CTX. */
#ifndef OPENSSL_DIGESTS_H
#define OPENSSL_DIGESTS_H

#include <stddef.h>

void ssl_sha1(const unsigned char *in, size_t n, unsigned char h[20]);
void ssl_md5(const unsigned char *in, size_t n, unsigned char h[16]);
/* The HMAC as the library computes it: the 64-byte pads hashed on every call. */
void ssl_hmac_sha1(const unsigned char ipad[64], const unsigned char opad[64], const unsigned char *in, size_t n,
                   unsigned char h[20]);

#endif
