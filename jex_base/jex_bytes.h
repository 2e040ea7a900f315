/* Byte-order loads and stores, constant-time compare and secure wipe.
 * Every wire field and every word of the ciphers goes through these, so
 * no code depends on the host's byte order or on the alignment of a buffer. */
#ifndef JEX_BYTES_H
#define JEX_BYTES_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

static inline uint16_t jex_load_be16(const void *p)
{
    const uint8_t *b = (const uint8_t *)p;
    return (uint16_t)(((uint16_t)b[0] << 8) | b[1]);
}

static inline void jex_store_be16(void *p, uint16_t v)
{
    uint8_t *b = (uint8_t *)p;
    b[0] = (uint8_t)(v >> 8);
    b[1] = (uint8_t)v;
}

/* The 32-bit loads and stores are the cipher and digest words: on a
 * little-endian host each is one unaligned access (memcpy), byte-swapped for
 * the big-endian forms; any other host takes the bytes one at a time. */
#ifndef JEX_HOST_LITTLE_ENDIAN /* a test may define it 0 to hold the byte form */
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define JEX_HOST_LITTLE_ENDIAN 1
#else
#define JEX_HOST_LITTLE_ENDIAN 0
#endif
#endif

static inline uint32_t jex_load_be32(const void *p)
{
#if JEX_HOST_LITTLE_ENDIAN
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return __builtin_bswap32(v);
#else
    const uint8_t *b = (const uint8_t *)p;
    return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | (uint32_t)b[3];
#endif
}

static inline void jex_store_be32(void *p, uint32_t v)
{
#if JEX_HOST_LITTLE_ENDIAN
    v = __builtin_bswap32(v);
    memcpy(p, &v, sizeof v);
#else
    uint8_t *b = (uint8_t *)p;
    b[0] = (uint8_t)(v >> 24);
    b[1] = (uint8_t)(v >> 16);
    b[2] = (uint8_t)(v >> 8);
    b[3] = (uint8_t)v;
#endif
}

static inline uint32_t jex_load_le32(const void *p)
{
#if JEX_HOST_LITTLE_ENDIAN
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
#else
    const uint8_t *b = (const uint8_t *)p;
    return ((uint32_t)b[3] << 24) | ((uint32_t)b[2] << 16) | ((uint32_t)b[1] << 8) | (uint32_t)b[0];
#endif
}

static inline void jex_store_le32(void *p, uint32_t v)
{
#if JEX_HOST_LITTLE_ENDIAN
    memcpy(p, &v, sizeof v);
#else
    uint8_t *b = (uint8_t *)p;
    b[0] = (uint8_t)v;
    b[1] = (uint8_t)(v >> 8);
    b[2] = (uint8_t)(v >> 16);
    b[3] = (uint8_t)(v >> 24);
#endif
}

/* An IPv4 address field holds the four address bytes in network order; in
 * memory we keep it the way an in_addr holds it (s_addr), so copying the four
 * bytes as they stand is all that is needed. */
static inline uint32_t jex_load_addr(const void *p)
{
    const uint8_t *b = (const uint8_t *)p;
    uint32_t v;
    uint8_t *d = (uint8_t *)&v;
    d[0] = b[0]; d[1] = b[1]; d[2] = b[2]; d[3] = b[3];
    return v;
}

static inline void jex_store_addr(void *p, uint32_t v)
{
    uint8_t *b = (uint8_t *)p;
    const uint8_t *s = (const uint8_t *)&v;
    b[0] = s[0]; b[1] = s[1]; b[2] = s[2]; b[3] = s[3];
}

/* 1 when the n bytes are equal, 0 otherwise; the time taken depends on n only. */
int jex_ct_equal(const void *a, const void *b, size_t n);

/* Overwrite n bytes with zeros in a way the compiler cannot drop. */
void jex_wipe(void *p, size_t n);

#ifdef __cplusplus
}
#endif

#endif
