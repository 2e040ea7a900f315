/* DES CBC-MAC of the legacy answers. */
#include "qvmac.h"

#include "descrypt.h"
#include "jex_secret.h"

#include <string.h>

extern "C" {

void vKORV_DESMAC(const unsigned char *pauchKey, unsigned char *pauchBufferToMAC, int iBufferLen,
                  unsigned char *pauchMAC)
{
    KN kn;
    unsigned char key[8], m[8];
    jex_wipe_on_exit wipe_kn(kn);
    jex_wipe_on_exit wipe_key(key);
    jex_wipe_on_exit wipe_m(m);

    memcpy(key, pauchKey, 8);
    qvDesSetKey(key, kn);

    int whole = iBufferLen > 0 ? iBufferLen / 8 : 0;
    int rest = iBufferLen > 0 ? iBufferLen - 8 * whole : 0;

    /* The chain always starts with one encryption, of the zero-padded tail
     * (of 8 zero bytes when there is none). */
    memset(m, 0, sizeof m);
    if (rest > 0)
        memcpy(m, pauchBufferToMAC + 8 * whole, (size_t)rest);
    des_encr(m, kn);

    for (int b = 0; b < whole; b++) {
        for (int i = 0; i < 8; i++)
            m[i] ^= pauchBufferToMAC[8 * b + i];
        des_encr(m, kn);
    }
    memcpy(pauchMAC, m, KORV_MAC_SIZE);
}

} /* extern "C" */
