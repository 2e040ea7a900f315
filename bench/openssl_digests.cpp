/* OpenSSL's low-level digest calls: a context on the stack and the digest
 * code itself, with none of the algorithm look-up and context set-up that
 * its EVP calls spend a few hundred nanoseconds on per call.  OpenSSL 3
 * marks them deprecated. */
#include "openssl_digests.h"

#include <openssl/md5.h>
#include <openssl/sha.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

void ssl_sha1(const unsigned char *in, size_t n, unsigned char h[20])
{
    SHA_CTX c;
    SHA1_Init(&c);
    SHA1_Update(&c, in, n);
    SHA1_Final(h, &c);
}

void ssl_md5(const unsigned char *in, size_t n, unsigned char h[16])
{
    MD5_CTX c;
    MD5_Init(&c);
    MD5_Update(&c, in, n);
    MD5_Final(h, &c);
}

void ssl_hmac_sha1(const unsigned char ipad[64], const unsigned char opad[64], const unsigned char *in, size_t n,
                   unsigned char h[20])
{
    SHA_CTX c;
    SHA1_Init(&c);
    SHA1_Update(&c, ipad, 64);
    SHA1_Update(&c, in, n);
    SHA1_Final(h, &c);
    SHA1_Init(&c);
    SHA1_Update(&c, opad, 64);
    SHA1_Update(&c, h, 20);
    SHA1_Final(h, &c);
}

#pragma GCC diagnostic pop
