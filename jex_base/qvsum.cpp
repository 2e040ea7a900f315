/* The 8-bit additive checksum of legacy datagram parts: setting and checking it. */
#include "qvsum.h"

extern "C" {

static unsigned char byte_sum(const char *msg, int length)
{
    unsigned char sum = 0;
    for (int i = 0; i < length; i++)
        sum = (unsigned char)(sum + (unsigned char)msg[i]);
    return sum;
}

unsigned char compute_checksum(char *msg, int length)
{
    msg[length - 1] = 0;
    return byte_sum(msg, length);
}

int checksum(char *msg, int length)
{
    unsigned char kept = (unsigned char)msg[length - 1];
    msg[length - 1] = 0;
    return byte_sum(msg, length) == kept ? 1 : 0;
}

} /* extern "C" */
