/* EncryptionError and bad_encr, which records an unknown cipher selector in it. */
#include "qvcrypt.h"

extern "C" {

int EncryptionError = 0;

void bad_encr(void)
{
    EncryptionError = 1;
}

} /* extern "C" */
