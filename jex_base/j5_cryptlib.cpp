/* Ciphersuites 1 and 2, their dispatch, and the random bytes of the JEX5_ calls. */
#include "j5_cryptlib.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "jex_bytes.h"
#include "jex_constants.h"
#include "jex_secret.h"
#include "sha1.h"

/* The process's one generator state; all zero until JEX5_randomize. */
/* The library runs on one thread; the generator is per thread so that a
 * second thread of a host (a test peer, say) never shares its state. */
static thread_local PRNG_CTX random_context;

namespace {

/* Room, MAC span and window arithmetic is done in 64 bits so that no sum of
 * 32-bit lengths can wrap. */
inline uint64_t addr(const void *p) { return (uint64_t)(uintptr_t)p; }

/* The bytes from buffer_start up to (not including) end, as the length
 * gen_sha1hmac takes.  Buffers of 2 GiB and more are not protected. */
bool mac_span(const JEX5_BUFFER_DESCRIPTOR *bd, const unsigned char *end, int *len)
{
    uint64_t span = addr(end) - addr(bd->buffer_start);
    if (span > (uint64_t)INT_MAX)
        return false;
    *len = (int)span;
    return true;
}

/* ---- Suite 1 ----------------------------------------------------------- */

int null_init_context(unsigned int ciphersuite, JEX5_BUFFER_DESCRIPTOR *, void **crypto_context)
{
    NULL_CRYPTO_CONTEXT *ctx = (NULL_CRYPTO_CONTEXT *)calloc(1, sizeof *ctx);
    if (ctx == nullptr)
        return JEX5_ERR_NO_MEMORY;
    ctx->crypto_context_type = (int)ciphersuite;
    *crypto_context = ctx;
    return JEX5_OK;
}

int null_encrypt_packet(void *crypto_context, JEX5_BUFFER_DESCRIPTOR *packet)
{
    const NULL_CRYPTO_CONTEXT *ctx = (const NULL_CRYPTO_CONTEXT *)crypto_context;
    if (buffer_descriptor_validity_check(packet) != 0)
        return JEX5_ERR_BAD_DESCRIPTOR;
    unsigned char *W = packet->data_start;
    uint32_t n = packet->data_len;
    uint64_t room = addr(packet->buffer_start) + packet->buffer_len - (addr(W) + n);
    if (room < JEX5_NULL_HEADER_LEN)
        return JEX5_ERR_NO_ROOM;
    memmove(W + JEX5_NULL_HEADER_LEN, W, n);
    W[0] = (unsigned char)ctx->crypto_context_type;
    W[1] = W[2] = W[3] = 0;
    packet->data_len = n + JEX5_NULL_HEADER_LEN;
    jex_store_be32(W + 4, packet->data_len);
    return JEX5_OK;
}

int null_decrypt_packet(void *crypto_context, JEX5_BUFFER_DESCRIPTOR *packet)
{
    const NULL_CRYPTO_CONTEXT *ctx = (const NULL_CRYPTO_CONTEXT *)crypto_context;
    if (buffer_descriptor_validity_check(packet) != 0)
        return JEX5_ERR_BAD_DESCRIPTOR;
    unsigned char *W = packet->data_start;
    if (packet->data_len < JEX5_NULL_HEADER_LEN)
        return JEX5_ERR_BAD_LENGTH;
    if (W[0] != (unsigned char)ctx->crypto_context_type)
        return JEX5_ERR_CIPHERSUITE_MISMATCH;
    uint32_t L = jex_load_be32(W + 4);
    if (L > packet->data_len || L < JEX5_NULL_HEADER_LEN)
        return JEX5_ERR_BAD_LENGTH;
    uint32_t n = L - JEX5_NULL_HEADER_LEN;
    memmove(W, W + JEX5_NULL_HEADER_LEN, n);
    memset(W + n, 0, JEX5_NULL_HEADER_LEN);
    packet->data_len = n;
    return JEX5_OK;
}

int null_destroy_context(void *crypto_context)
{
    if (crypto_context != nullptr) {
        jex_wipe(crypto_context, sizeof(NULL_CRYPTO_CONTEXT));
        free(crypto_context);
    }
    return JEX5_OK;
}

/* ---- Suite 2 ----------------------------------------------------------- */

/* First 16 bytes of SHA-1(K || salt). */
void derive_key(const unsigned char *K, uint32_t klen, const unsigned char *salt,
                unsigned char out[16])
{
    unsigned char in[JEX5_RC5_KEY_MAX + JEX5_KEY_SALT_LEN];
    unsigned char digest[SHA1_DIGEST_LEN];
    jex_wipe_on_exit wipe_in(in);
    jex_wipe_on_exit wipe_digest(digest);
    if (klen > 0)
        memcpy(in, K, klen);
    memcpy(in + klen, salt, JEX5_KEY_SALT_LEN);
    SHA1Compute(in, klen + JEX5_KEY_SALT_LEN, digest);
    memcpy(out, digest, 16);
}

int rc5_cbc_sha1_hmac_init_context(unsigned int ciphersuite, JEX5_BUFFER_DESCRIPTOR *key,
                                   void **crypto_context)
{
    if (buffer_descriptor_validity_check(key) != 0)
        return JEX5_ERR_BAD_DESCRIPTOR;
    RC5_CBC_SHA1_HMAC_CRYPTO_CONTEXT *ctx =
        (RC5_CBC_SHA1_HMAC_CRYPTO_CONTEXT *)calloc(1, sizeof *ctx);
    if (ctx == nullptr)
        return JEX5_ERR_NO_MEMORY;
    ctx->crypto_context_type = (int)ciphersuite;
    RC5Init(&ctx->rc5_context);

    uint32_t klen = key->data_len < JEX5_RC5_KEY_MAX ? key->data_len : JEX5_RC5_KEY_MAX;
    unsigned char k[16];
    jex_wipe_on_exit wipe_k(k);
    derive_key(key->data_start, klen, rc5_key_salt, k);
    int rc = RC5SetKey(&ctx->rc5_context, k);
    if (rc != 0) {
        jex_wipe(ctx, sizeof *ctx);
        free(ctx);
        return JEX5_ERR_RC5_KEY;
    }

    derive_key(key->data_start, klen, hmac_key_salt, k);
    memset(ctx->k_ipad, 0, sizeof ctx->k_ipad);
    memcpy(ctx->k_ipad, k, sizeof k);
    memcpy(ctx->k_opad, ctx->k_ipad, sizeof ctx->k_opad);
    for (int i = 0; i < 64; i++) {
        ctx->k_ipad[i] ^= 0x36;
        ctx->k_opad[i] ^= 0x5C;
    }
    *crypto_context = ctx;
    return JEX5_OK;
}

int rc5_cbc_sha1_hmac_encrypt_packet(void *crypto_context, JEX5_BUFFER_DESCRIPTOR *packet)
{
    RC5_CBC_SHA1_HMAC_CRYPTO_CONTEXT *ctx = (RC5_CBC_SHA1_HMAC_CRYPTO_CONTEXT *)crypto_context;
    if (buffer_descriptor_validity_check(packet) != 0)
        return JEX5_ERR_BAD_DESCRIPTOR;

    unsigned char *W = packet->data_start;
    uint64_t n = packet->data_len;
    uint64_t T = n + JEX5_RC5_HEADER_LEN;
    uint64_t P = (T & ~(uint64_t)7) + 8;
    uint64_t p = P - T;
    uint64_t room = addr(packet->buffer_start) + packet->buffer_len - (addr(W) + n);
    if (room < JEX5_RC5_HEADER_LEN + p + JEX5_RC5_MAC_LEN)
        return JEX5_ERR_NO_ROOM;
    int span;
    if (!mac_span(packet, W + P, &span))
        return JEX5_ERR_NO_ROOM;
    uint32_t L = (uint32_t)(P + JEX5_RC5_MAC_LEN);

    memmove(W + JEX5_RC5_HEADER_LEN, W, (size_t)n);
    W[0] = (unsigned char)ctx->crypto_context_type;
    W[1] = W[2] = W[3] = 0;

    JEX5_BUFFER_DESCRIPTOR ivd = {nullptr, 0, W + 8, 8};
    JEX5_get_random_bytes(&ivd);
    if (RC5SetIV(&ctx->rc5_context, W + 8) != 0)
        return JEX5_ERR_RC5_IV;

    memset(W + T, (int)p, (size_t)p);

    /* The pass starts at offset 4, so the IV field is enciphered with the
     * data and P - 4 ends in a 4-byte tail; the length then goes over the
     * first 4 bytes of cipher text, which the receiver never needs. */
    if (RC5EncryptCBC(&ctx->rc5_context, W + 4, (int)(P - 4)) != 0)
        return JEX5_ERR_RC5_ENCRYPT;
    jex_store_be32(W + 4, L);

    unsigned char mac[SHA1_DIGEST_LEN];
    jex_wipe_on_exit wipe_mac(mac);
    gen_sha1hmac(ctx->k_ipad, ctx->k_opad, packet->buffer_start, span, mac);
    memcpy(W + P, mac, JEX5_RC5_MAC_LEN);

    packet->data_len = L;
    return JEX5_OK;
}

/* The last byte that deciphering m bytes at R (m >= 9) would yield, worked
 * out without touching R, so that a bad padding count can be refused before
 * the buffer changes.  The context's abIV is the chaining value. */
unsigned char last_plain_byte(RC5_CTX *rc5, const unsigned char *R, uint32_t m)
{
    uint32_t blocks = m / 8, rest = m % 8;
    unsigned char blk[8];
    jex_wipe_on_exit wipe_blk(blk);
    unsigned char out;
    if (rest > 0) {
        memcpy(blk, R + 8 * (blocks - 1), 8);
        RC5EncryptECB(rc5, blk);
        out = (unsigned char)(R[m - 1] ^ blk[rest - 1]);
    } else {
        const unsigned char *prev = blocks >= 2 ? R + 8 * (blocks - 2) : rc5->abIV;
        memcpy(blk, R + 8 * (blocks - 1), 8);
        RC5DecryptECB(rc5, blk);
        out = (unsigned char)(blk[7] ^ prev[7]);
    }
    return out;
}

int rc5_cbc_sha1_hmac_decrypt_packet(void *crypto_context, JEX5_BUFFER_DESCRIPTOR *packet)
{
    RC5_CBC_SHA1_HMAC_CRYPTO_CONTEXT *ctx = (RC5_CBC_SHA1_HMAC_CRYPTO_CONTEXT *)crypto_context;
    if (buffer_descriptor_validity_check(packet) != 0)
        return JEX5_ERR_BAD_DESCRIPTOR;
    unsigned char *W = packet->data_start;
    if (packet->data_len < 8)
        return JEX5_ERR_BAD_LENGTH;
    if (W[0] != (unsigned char)ctx->crypto_context_type)
        return JEX5_ERR_CIPHERSUITE_MISMATCH;

    /* A length below that of a protected empty window cannot hold header,
     * padding and MAC; refusing it here keeps every length below positive. */
    uint32_t L = jex_load_be32(W + 4);
    if (L > packet->data_len || L < JEX5_RC5_MIN_WINDOW)
        return JEX5_ERR_BAD_LENGTH;

    int span;
    if (!mac_span(packet, W + L - JEX5_RC5_MAC_LEN, &span))
        return JEX5_ERR_BAD_LENGTH;
    unsigned char mac[SHA1_DIGEST_LEN];
    jex_wipe_on_exit wipe_mac(mac);
    gen_sha1hmac(ctx->k_ipad, ctx->k_opad, packet->buffer_start, span, mac);
    if (!jex_ct_equal(mac, W + L - JEX5_RC5_MAC_LEN, JEX5_RC5_MAC_LEN))
        return JEX5_ERR_MAC_MISMATCH;

    if (RC5SetIV(&ctx->rc5_context, W + 8) != 0)
        return JEX5_ERR_RC5_IV;

    /* A sender that padded wrongly could name more padding than the window
     * holds; such a window is refused before anything is deciphered. */
    uint32_t m = L - 14;
    uint32_t p = last_plain_byte(&ctx->rc5_context, W + 4, m);
    if (p > L - 26)
        return JEX5_ERR_BAD_LENGTH;

    if (RC5DecryptCBC(&ctx->rc5_context, W + 4, (int)m) != 0)
        return JEX5_ERR_RC5_DECRYPT;
    uint32_t n = L - 26 - p;
    memmove(W, W + JEX5_RC5_HEADER_LEN, n);
    memset(W + n, 0, JEX5_RC5_HEADER_LEN);
    packet->data_len = n;
    return JEX5_OK;
}

int rc5_cbc_sha1_hmac_destroy_context(void *crypto_context)
{
    if (crypto_context != nullptr) {
        jex_wipe(crypto_context, sizeof(RC5_CBC_SHA1_HMAC_CRYPTO_CONTEXT));
        free(crypto_context);
    }
    return JEX5_OK;
}

const CIPHER_VECTOR cipher[2] = {
    {null_init_context, null_encrypt_packet, null_decrypt_packet, null_destroy_context},
    {rc5_cbc_sha1_hmac_init_context, rc5_cbc_sha1_hmac_encrypt_packet,
     rc5_cbc_sha1_hmac_decrypt_packet, rc5_cbc_sha1_hmac_destroy_context},
};

/* The row of the suite a context was made for, or null. */
const CIPHER_VECTOR *row_of(const void *crypto_context)
{
    if (crypto_context == nullptr)
        return nullptr;
    int type = *(const int *)crypto_context;
    if (type != 1 && type != 2)
        return nullptr;
    return &cipher[type - 1];
}

} // namespace

extern "C" int buffer_descriptor_validity_check(JEX5_BUFFER_DESCRIPTOR *bd)
{
    if (bd == nullptr)
        return JEX5_ERR_BAD_DESCRIPTOR;
    uint64_t bs = addr(bd->buffer_start), ds = addr(bd->data_start);
    if (ds < bs || ds + bd->data_len > bs + bd->buffer_len)
        return JEX5_ERR_BAD_DESCRIPTOR;
    return JEX5_OK;
}

extern "C" int JEX5_crypto_init_context(unsigned int ciphersuite, JEX5_BUFFER_DESCRIPTOR *key,
                                        void **crypto_context)
{
    if (ciphersuite == 0 || ciphersuite > 2)
        return JEX5_ERR_BAD_CIPHERSUITE;
    void *made = nullptr;
    int rc = cipher[ciphersuite - 1].cipher_init_context(ciphersuite, key, &made);
    if (rc == JEX5_OK)
        *crypto_context = made;
    return rc;
}

extern "C" int JEX5_encrypt_packet(void *crypto_context, JEX5_BUFFER_DESCRIPTOR *packet)
{
    const CIPHER_VECTOR *row = row_of(crypto_context);
    if (row == nullptr)
        return JEX5_ERR_BAD_CIPHERSUITE;
    return row->cipher_encrypt_packet(crypto_context, packet);
}

extern "C" int JEX5_decrypt_packet(void *crypto_context, JEX5_BUFFER_DESCRIPTOR *packet)
{
    const CIPHER_VECTOR *row = row_of(crypto_context);
    if (row == nullptr)
        return JEX5_ERR_BAD_CIPHERSUITE;
    return row->cipher_decrypt_packet(crypto_context, packet);
}

extern "C" int JEX5_crypto_destroy_context(void *crypto_context)
{
    const CIPHER_VECTOR *row = row_of(crypto_context);
    if (row == nullptr)
        return JEX5_ERR_BAD_CIPHERSUITE;
    return row->cipher_destroy_context(crypto_context);
}

extern "C" int JEX5_suite2_once(int protect, const unsigned char *key, uint32_t keylen,
                                JEX5_BUFFER_DESCRIPTOR *packet)
{
    if (key == nullptr || packet == nullptr)
        return JEX5_ERR_BAD_DESCRIPTOR;
    /* The set-up only reads the key window. */
    JEX5_BUFFER_DESCRIPTOR kd = {(unsigned char *)key, keylen, (unsigned char *)key, keylen};
    void *ctx = nullptr;
    int rc = JEX5_crypto_init_context(JEX5_SUITE_RC5_CBC_SHA1_HMAC, &kd, &ctx);
    if (rc != JEX5_OK)
        return rc;
    rc = protect ? JEX5_encrypt_packet(ctx, packet) : JEX5_decrypt_packet(ctx, packet);
    JEX5_crypto_destroy_context(ctx);
    return rc;
}

extern "C" int JEX5_randomize(void)
{
    PRNGInit(&random_context, nullptr);
    return JEX5_OK;
}

extern "C" int JEX5_get_random_bytes(JEX5_BUFFER_DESCRIPTOR *buffer)
{
    if (buffer != nullptr && buffer->data_len > 0 && buffer->data_len <= (uint32_t)INT_MAX)
        PRNGGenerateBytes(&random_context, buffer->data_start, (int)buffer->data_len, nullptr);
    return JEX5_OK;
}

extern "C" int JEX5_sha1(JEX5_BUFFER_DESCRIPTOR *input, unsigned char *hash)
{
    if (buffer_descriptor_validity_check(input) != 0)
        return JEX5_ERR_BAD_DESCRIPTOR;
    /* An empty window may have a null start; its digest is that of the
     * empty message all the same. */
    static const BYTE empty = 0;
    SHA1Compute(input->data_len > 0 ? input->data_start : &empty, input->data_len, hash);
    return JEX5_OK;
}

extern "C" int JEX5_crypto_get_ciphersuite(JEX5_BUFFER_DESCRIPTOR *packet,
                                           unsigned int *p_ciphersuite)
{
    if (buffer_descriptor_validity_check(packet) != 0)
        return JEX5_ERR_BAD_DESCRIPTOR;
    if (packet->data_len == 0)
        return JEX5_ERR_CIPHERSUITE_MISMATCH;
    unsigned int s = packet->data_start[0];
    if (s == 0 || s > 2)
        return JEX5_ERR_CIPHERSUITE_MISMATCH;
    *p_ciphersuite = s;
    return JEX5_OK;
}

extern "C" int JEX5_list_ciphersuites(unsigned int *suites, int max)
{
    if (max < 1)
        return JEX5_ERR_NO_ROOM;
    for (int i = 0; i < max; i++)
        suites[i] = 0;
    suites[0] = JEX5_SUITE_RC5_CBC_SHA1_HMAC;
    if (max >= 2)
        suites[1] = JEX5_SUITE_NULL;
    return JEX5_OK;
}

extern "C" int JEX5_crypto_layer_report_version(int *majorVersion, int *minorVersion)
{
    *majorVersion = 0;
    *minorVersion = 2;
    return JEX5_OK;
}
