/* The byte-at-a-time form of the 32-bit loads and stores, which every host
 * that is not little-endian builds: compiled here on purpose, so that it is
 * held against the same cases as the form this host uses. */
#define JEX_HOST_LITTLE_ENDIAN 0
#include "jex_bytes.h"

#include "test_bytes_portable.h"

uint32_t portable_load_be32(const void *p) { return jex_load_be32(p); }
void portable_store_be32(void *p, uint32_t v) { jex_store_be32(p, v); }
uint32_t portable_load_le32(const void *p) { return jex_load_le32(p); }
void portable_store_le32(void *p, uint32_t v) { jex_store_le32(p, v); }
