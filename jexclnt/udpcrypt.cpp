/* Legacy datagram protection: checksum-then-encipher of a message part, and
 * the legacy passcode codes made with the keyless table hash. */
#include "udpcrypt.h"

#include <string.h>

#include "jex_bytes.h"
#include "jex_secret.h"
#include "qvcrypt.h"
#include "qvsum.h"
#include "utlhash.h"

extern "C" void nencrypt(char *msg, char *key, int length, int use_des)
{
    msg[length - 1] = (char)compute_checksum(msg, length);
    qv_encipher((unsigned char *)msg, (unsigned char *)key, length, use_des);
}

extern "C" int decrypt(char *msg, char *key, int length, int use_des)
{
    qv_decipher((unsigned char *)msg, (unsigned char *)key, length, use_des);
    return checksum(msg, length);
}

/* The 40 hashed bytes: PIN and tokencode as one terminated text, the time
 * value big-endian, the client address as it stands in the in_addr. */
#define ALGOR2_PINPRN_LEN 32
#define ALGOR2_INPUT_LEN  40

extern "C" void algor2(char *pin, char *prn, struct in_addr *naddr, time_t timeval, passkey *wpcode)
{
    unsigned char input[ALGOR2_INPUT_LEN];
    jex_wipe_on_exit wipe_input(input);
    memset(input, 0, sizeof input);

    /* Both texts together fit 31 characters when the passcode passed its form
     * check; anything longer is cut so the terminator always stays. */
    size_t room = ALGOR2_PINPRN_LEN - 1;
    size_t plen = strnlen(pin, room);
    memcpy(input, pin, plen);
    size_t tlen = strnlen(prn, room - plen);
    memcpy(input + plen, prn, tlen);

    jex_store_be32(input + 32, (uint32_t)timeval);
    memcpy(input + 36, &naddr->s_addr, 4);

    unsigned char *out = (unsigned char *)wpcode;
    qvi_int_f2hash(out, 64, input, (int)sizeof input);
    out[0] = (unsigned char)((out[0] & 0xFC) + ((unsigned)timeval & 3u));
}
