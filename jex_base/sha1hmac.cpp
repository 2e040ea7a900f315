/* HMAC-SHA-1 over caller-prepared pads. */
#include "sha1.h"

#include "jex_secret.h"
#include "sha1_internal.h"

/* The pads already hold the key, so no key is hashed per message; the
 * schedule, the inner digest and the context are wiped once at the end. */
extern "C" int gen_sha1hmac(const unsigned char *k_ipad, const unsigned char *k_opad,
                            const unsigned char *data, int data_length, unsigned char *hmac)
{
    SHA1_CTX ctx;
    DWORD x[80];
    unsigned char inner[SHA1_DIGEST_LEN];
    jex_wipe_on_exit wipe_ctx(ctx);
    jex_wipe_on_exit wipe_x(x);
    jex_wipe_on_exit wipe_inner(inner);

    SHA1Init(&ctx);
    jex_sha1_update_x(&ctx, k_ipad, 64, x);
    if (data_length > 0)
        jex_sha1_update_x(&ctx, data, (DWORD)data_length, x);
    jex_sha1_final_x(&ctx, inner, x);
    jex_sha1_update_x(&ctx, k_opad, 64, x);
    jex_sha1_update_x(&ctx, inner, SHA1_DIGEST_LEN, x);
    jex_sha1_final_x(&ctx, hmac, x);
    return 0;
}
