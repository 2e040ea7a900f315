/* Fuzzes the walk over the segments of an accepting answer and everything it
 * applies to the server table.  Byte 0 picks the bound entry, byte 1 the
 * number of table entries in use; the rest is laid from the answer's segment
 * count (offset 108) on, zero-padded. */
#include <stdint.h>
#include <string.h>

#include <arpa/inet.h>

#include "creadcfg.h"
#include "fuzz_common.h"
#include "loadbal.h"
#include "loadbal_segs.h"

static sUSER user;
static agent_configdef initial;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzcfg::setup_config_dir();
    agentcfg.protocol_version = 5;
    agentcfg.server_list_time = 1;
    /* A table with every kind of entry the merge tells apart; the seeds name
     * these addresses (10.0.0.1 to 10.0.0.15). */
    static const QV_UCHAR marks[] = {ADDR_FROM_QVCONF | ADDR_VERIFIED, ADDR_MASTER_SLAVE, ADDR_MASTER_SLAVE | ADDR_VERIFIED,
                                     ADDR_MASTER_SLAVE | ADDR_FROM_QVOPTS, ADDR_PRIMARY, ADDR_FROM_QVOPTS, ADDR_DUP,
                                     ADDR_PRIMARY | ADDR_FROM_QVOPTS};
    for (int i = 0; i < WKM_MAX_SERVERS; ++i) {
        WKM_SRVR_INFO *e = &agentcfg.wkm_servers[i];
        e->addr = htonl(0x0A000001u + (unsigned)i);
        e->addr_status = marks[i % 8];
        e->aliases[0] = htonl(0x0A000101u + (unsigned)i);
        for (int j = 1; j < 1 + i % 10; ++j) {
            e->aliases[j] = htonl(0x0A000201u + (unsigned)(16 * i + j));
            e->alias_mask[j] = (QV_UCHAR)(1 + j % 7);
        }
        e->active_addr = e->aliases[1];
    }
    refresh_server_addr(-1);
    initial = agentcfg;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    agentcfg = initial;
    refresh_server_addr(-1);
    agentcfg.wkmmaxreplicas = data[1] % (WKM_MAX_SERVERS + 1);
    bNeedListOfServers = 0;
    memset(&user, 0, sizeof user);
    user.protocol_version = 5;
    user.server_idx = data[0] % WKM_MAX_SERVERS;
    size_t room = sizeof user.respmsg.bytes - 108;
    size_t n = size - 2 < room ? size - 2 : room;
    memcpy(user.respmsg.bytes + 108, data + 2, n);
    (void)get_response_segs(&user);
    if (agentcfg.wkmmaxreplicas < 0 || agentcfg.wkmmaxreplicas > WKM_MAX_SERVERS)
        abort();
    return 0;
}
