/* Ciphersuite layer: protects a data window in place inside a caller's
 * buffer and checks and removes that protection again.
 *
 * Suite 1 puts an 8-byte header (suite, 0, 0, 0, length) in front of the
 * data.  Suite 2 puts a 16-byte header in front and 1 to 8 padding bytes
 * behind, enciphers from offset 4 to the end of the padding with RC5-CBC,
 * writes the length over the first 4 bytes of cipher text and appends the
 * first 10 bytes of an HMAC-SHA-1 over everything from the buffer's start
 * (so clear bytes in front of the window are authenticated too). */
#ifndef J5_CRYPTLIB_H
#define J5_CRYPTLIB_H

#include <stddef.h>
#include <stdint.h>

#include "prng.h"
#include "rc5.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct JEX5_Buffer_Descriptor {
    unsigned char *buffer_start; /* first byte of the caller's buffer */
    uint32_t buffer_len;         /* its length */
    unsigned char *data_start;   /* first byte of the window */
    uint32_t data_len;           /* the window's length */
} JEX5_BUFFER_DESCRIPTOR;

#define JEX5_SUITE_NULL              1u
#define JEX5_SUITE_RC5_CBC_SHA1_HMAC 2u

#define JEX5_OK                       0
#define JEX5_ERR_BAD_CIPHERSUITE      1
#define JEX5_ERR_NO_ROOM              3
#define JEX5_ERR_BAD_DESCRIPTOR       7
#define JEX5_ERR_NO_MEMORY            9
#define JEX5_ERR_RC5_KEY             11
#define JEX5_ERR_RC5_IV              13
#define JEX5_ERR_RC5_ENCRYPT         17
#define JEX5_ERR_RC5_DECRYPT         19
#define JEX5_ERR_MAC_MISMATCH        21
#define JEX5_ERR_CIPHERSUITE_MISMATCH 23
#define JEX5_ERR_BAD_LENGTH          25

/* Suite 2 sizes: header, MAC, key bytes used, and the protected length of
 * an empty window (the smallest a valid suite-2 window can be). */
#define JEX5_RC5_HEADER_LEN 16
#define JEX5_RC5_MAC_LEN    10
#define JEX5_RC5_KEY_MAX    16
#define JEX5_RC5_MIN_WINDOW 34
#define JEX5_NULL_HEADER_LEN 8

/* Wire headers; identical on every build. */
typedef struct tagNULL_CIPHER_HEADER {
    unsigned char ciphersuite;
    unsigned char filler[3];
    unsigned char length[4];     /* big-endian */
} NULL_CIPHER_HEADER;

typedef struct tagRC5_CBC_SHA1_HMAC_CIPHER_HEADER {
    unsigned char ciphersuite;
    unsigned char filler[3];
    unsigned char length[4];     /* big-endian, clear */
    unsigned char iv[8];         /* cipher text once protected */
} RC5_CBC_SHA1_HMAC_CIPHER_HEADER;

/* Contexts: opaque to callers, who hold them as void*.  The first field is
 * always the suite number. */
typedef struct tagNULL_CRYPTO_CONTEXT {
    int crypto_context_type;
} NULL_CRYPTO_CONTEXT;

typedef struct tagRC5_CBC_SHA1_HMAC_CRYPTO_CONTEXT {
    int crypto_context_type;
    RC5_CTX rc5_context;
    unsigned char k_ipad[64];
    unsigned char k_opad[64];
} RC5_CBC_SHA1_HMAC_CRYPTO_CONTEXT;

typedef int (*CIPHER_INIT_CONTEXT)(unsigned int ciphersuite, JEX5_BUFFER_DESCRIPTOR *key,
                                   void **crypto_context);
typedef int (*CIPHER_ENCRYPT_PACKET)(void *crypto_context, JEX5_BUFFER_DESCRIPTOR *packet);
typedef int (*CIPHER_DECRYPT_PACKET)(void *crypto_context, JEX5_BUFFER_DESCRIPTOR *packet);
typedef int (*CIPHER_DESTROY_CONTEXT)(void *crypto_context);

typedef struct tagCIPHERVECTOR {
    CIPHER_INIT_CONTEXT cipher_init_context;
    CIPHER_ENCRYPT_PACKET cipher_encrypt_packet;
    CIPHER_DECRYPT_PACKET cipher_decrypt_packet;
    CIPHER_DESTROY_CONTEXT cipher_destroy_context;
} CIPHER_VECTOR;

/* Makes a context for the suite and the key window (at most its first 16
 * bytes are used).  On 0 the context is stored in *crypto_context. */
int JEX5_crypto_init_context(unsigned int ciphersuite, JEX5_BUFFER_DESCRIPTOR *key,
                             void **crypto_context);
/* Protects the window in place; the window grows towards the buffer's end. */
int JEX5_encrypt_packet(void *crypto_context, JEX5_BUFFER_DESCRIPTOR *packet);
/* Checks and unprotects the window in place; it shrinks to the data.  Every
 * refusal leaves the buffer unchanged. */
int JEX5_decrypt_packet(void *crypto_context, JEX5_BUFFER_DESCRIPTOR *packet);
/* Wipes and frees the context. */
int JEX5_crypto_destroy_context(void *crypto_context);

/* One suite-2 protection (protect non-zero) or unprotection of the packet
 * under a key of keylen bytes: makes the context, runs it and destroys it.
 * The result is the set-up's when that fails, else the operation's; a
 * null key or packet is refused with JEX5_ERR_BAD_DESCRIPTOR. */
int JEX5_suite2_once(int protect, const unsigned char *key, uint32_t keylen,
                     JEX5_BUFFER_DESCRIPTOR *packet);

/* Seeds the layer's generator from gathered entropy; 0. */
int JEX5_randomize(void);
/* Fills data_len bytes at data_start from the generator; the buffer fields
 * are not read.  0. */
int JEX5_get_random_bytes(JEX5_BUFFER_DESCRIPTOR *buffer);
/* SHA-1 of the window into hash (20 bytes). */
int JEX5_sha1(JEX5_BUFFER_DESCRIPTOR *input, unsigned char *hash);
int JEX5_crypto_get_ciphersuite(JEX5_BUFFER_DESCRIPTOR *packet, unsigned int *p_ciphersuite);
int JEX5_list_ciphersuites(unsigned int *suites, int max);
int JEX5_crypto_layer_report_version(int *majorVersion, int *minorVersion);

/* Internal, exposed for tests: 0 for a valid descriptor, else 7. */
int buffer_descriptor_validity_check(JEX5_BUFFER_DESCRIPTOR *bd);

#ifdef __cplusplus
}
static_assert(sizeof(NULL_CIPHER_HEADER) == 8, "suite 1 header");
static_assert(sizeof(RC5_CBC_SHA1_HMAC_CIPHER_HEADER) == 16, "suite 2 header");
static_assert(offsetof(RC5_CBC_SHA1_HMAC_CIPHER_HEADER, length) == 4, "length field");
static_assert(offsetof(RC5_CBC_SHA1_HMAC_CIPHER_HEADER, iv) == 8, "iv field");
#endif

#endif
