/* Fuzzes the judgement of 124-byte answers and the legacy answer checks.
 * Byte 0 picks the request kind in flight, byte 1 the record's protocol, the
 * block cipher and the exchange; the next 124 bytes are the answer, the 80
 * after them the passcode block (both zero-padded when short). */
#include <stdint.h>
#include <string.h>

#include "creadcfg.h"
#include "fuzz_common.h"
#include "jxmgt.h"
#include "jxmgtsub_checks.h"
#include "qvdiskio.h"
#include "udpmsg_legacy.h"

static sUSER user;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzcfg::setup_config_dir();
    snprintf(agentcfg.wkmservice, sizeof agentcfg.wkmservice, "%s", "jexsvc");
    char secret[16] = {'f', 'u', 'z', 'z', 'n', 'o', 'd', 'e', 's', 'e', 'c', 'r', 'e', 't', '!', '!'};
    if (put_node_secret(secret) != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const int kinds[] = {2, 5, 91, 99, 101, 102, 103, 104, 105, 120, 121, 122, 123, 0, -1, 1000};
    static const QV_U32 exchanges[] = {MGT_AUTH_REQ, MGT_NEXT_CODE_REQ, MGT_NEW_PIN_REQ, MGT_LOG_REQ};
    if (size < 2)
        return 0;
    memset(&user, 0, sizeof user);
    (void)record_request_secret(&user); /* as the build of the request would */
    user.msg_type = kinds[data[0] % (sizeof kinds / sizeof kinds[0])];
    user.protocol_version = (data[1] & 1) ? 2 : 5;
    agentcfg.use_des = (data[1] >> 1) & 1;
    user.mgtState = exchanges[(data[1] >> 2) & 3];
    size_t n = size - 2 < 124 ? size - 2 : 124;
    memcpy(user.respmsg.bytes, data + 2, n);
    if (size > 126) {
        size_t m = size - 126 < sizeof user.wpcodes ? size - 126 : sizeof user.wpcodes;
        memcpy(user.wpcodes, data + 126, m);
    }
    if (decrypts_ok_legacy(&user) == 1) {
        user.status = (QV_I32)(((uint32_t)user.respmsg.bytes[8] << 24) | ((uint32_t)user.respmsg.bytes[9] << 16) |
                               ((uint32_t)user.respmsg.bytes[10] << 8) | user.respmsg.bytes[11]);
        compareMAC(&user);
        compareNodeSecrets(&user);
    }
    return 0;
}
