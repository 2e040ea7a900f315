/* Constant-time compare and secure wipe. */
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
    memset(p, 0, n);
    /* The barrier tells the compiler the zeroed memory may still be read,
     * so the memset cannot be dropped as a dead store. */
    __asm__ __volatile__("" : : "r"(p) : "memory");
}
