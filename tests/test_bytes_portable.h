/* The portable byte form of jex_bytes.h's 32-bit helpers, for test_bytes. */
#ifndef TEST_BYTES_PORTABLE_H
#define TEST_BYTES_PORTABLE_H

#include <stdint.h>

uint32_t portable_load_be32(const void *p);
void portable_store_be32(void *p, uint32_t v);
uint32_t portable_load_le32(const void *p);
void portable_store_le32(void *p, uint32_t v);

#endif
