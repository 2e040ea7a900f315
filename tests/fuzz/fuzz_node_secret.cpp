/* Fuzzes the node secret file reader on files of any content and length.
 * Byte 0: bit 0 picks the block cipher (QVI or DES), bit 1 leaves the file
 * out altogether; the rest is the file.  A file of at least 512 bytes must
 * give the secret its bytes 64 to 79 hold, deciphered (deciphered here again
 * for the comparison), also from the cache on a second call; any shorter
 * file none, with the caller's buffer untouched. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "creadcfg.h"
#include "fuzz_common.h"
#include "jex_settings.h"
#include "qvcrypt.h"
#include "qvdiskio.h"

static const char kService[] = "jexsvc";

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzcfg::setup_config_dir();
    snprintf(agentcfg.wkmservice, sizeof agentcfg.wkmservice, "%s", kService);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    agentcfg.use_des = data[0] & 1;
    const bool absent = (data[0] & 2) != 0;
    const uint8_t *file = data + 1;
    const size_t len = size - 1;
    if (absent)
        unlink(fuzzcfg::path(kService).c_str());
    else
        fuzzcfg::put(kService, file, len);
    jex_node_secret_forget();

    /* Exactly 16 bytes of its own, so a write past them is caught. */
    char *secret = (char *)malloc(NODE_SECRET_LEN);
    memset(secret, 0xA5, NODE_SECRET_LEN);
    const int r = get_node_secret(secret);
    if (absent || len < NODE_SECRET_FILE_LEN) {
        for (int i = 0; i < NODE_SECRET_LEN; ++i)
            if ((unsigned char)secret[i] != 0xA5)
                abort(); /* touched although none is held */
        if (r != 1)
            abort();
    } else {
        unsigned char want[NODE_SECRET_LEN];
        unsigned char key[8];
        memcpy(want, file + NODE_SECRET_FILE_OFF, sizeof want);
        memcpy(key, JEX_SETTING_NODE_SECRET_KEY, sizeof key);
        qv_decipher(want, key, (int)sizeof want, agentcfg.use_des);
        if (r != 0 || memcmp(secret, want, sizeof want) != 0)
            abort();
        /* The second call answers from the cache, whatever the file says now. */
        unlink(fuzzcfg::path(kService).c_str());
        memset(secret, 0, NODE_SECRET_LEN);
        if (get_node_secret(secret) != 0 || memcmp(secret, want, sizeof want) != 0)
            abort();
    }
    free(secret);
    jex_node_secret_forget();
    return 0;
}
