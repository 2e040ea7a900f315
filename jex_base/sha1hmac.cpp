#include "sha1.h"

#include "jex_bytes.h"

/* The pads already hold the key, so no key is hashed per message. */
extern "C" int gen_sha1hmac(const unsigned char *k_ipad, const unsigned char *k_opad,
                            const unsigned char *data, int data_length, unsigned char *hmac)
{
    SHA1_CTX ctx;
    unsigned char inner[SHA1_DIGEST_LEN];

    SHA1Init(&ctx);
    SHA1Update(&ctx, k_ipad, 64);
    if (data_length > 0)
        SHA1Update(&ctx, data, (DWORD)data_length);
    SHA1Final(&ctx, inner);
    SHA1Update(&ctx, k_opad, 64);
    SHA1Update(&ctx, inner, SHA1_DIGEST_LEN);
    SHA1Final(&ctx, hmac);

    jex_wipe(inner, sizeof inner);
    jex_wipe(&ctx, sizeof ctx);
    return 0;
}
