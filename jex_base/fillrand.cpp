/* Filler bytes from the C library generator. */
#include "fillrand.h"

#include <stdlib.h>

extern "C" void fillrand(unsigned char *array, int len)
{
    if (array == nullptr)
        return;
    for (int i = 0; i < len; i++)
        array[i] = (unsigned char)(rand() % 256);
}
