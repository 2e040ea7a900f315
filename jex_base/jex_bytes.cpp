#include "jex_bytes.h"

#include <string.h>

extern "C" int jex_ct_equal(const void *a, const void *b, size_t n)
{
    const volatile unsigned char *x = (const volatile unsigned char *)a;
    const volatile unsigned char *y = (const volatile unsigned char *)b;
    unsigned char diff = 0;
    for (size_t i = 0; i < n; i++)
        diff |= (unsigned char)(x[i] ^ y[i]);
    return diff == 0;
}

extern "C" void jex_wipe(void *p, size_t n)
{
    if (p == nullptr || n == 0)
        return;
    volatile unsigned char *v = (volatile unsigned char *)p;
    for (size_t i = 0; i < n; i++)
        v[i] = 0;
    /* Keep the stores ordered before any later use of the memory. */
    __asm__ __volatile__("" : : "r"(p) : "memory");
}
