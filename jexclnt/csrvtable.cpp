/* The agent configuration record, its server table and the table operations
 * of a configuration load. */
#include "creadcfg.h"

#include <stdio.h>
#include <string.h>

#include "jex_bytes.h"
#include "jxtrace.h"
#include "qvproto.h"

/* These operations belong to the configuration reader: their trace lines
 * carry its file name, like the rest of a configuration load. */
#define CFG_TRACE(level, ...) \
    QVTraceMessage((level), TRACE_CATEGORY, "creadcfg.cpp", (unsigned long)__LINE__, __VA_ARGS__)

agent_configdef agentcfg;
QV_CHAR server_addr[WKM_MAX_SERVERS][WKM_ADDR_TEXT_LEN];

extern "C" void set_defaults(void)
{
    memset(&agentcfg, 0, sizeof(agentcfg));
    agentcfg.file_version = AGENTCFG_FILE_VERSION;
    agentcfg.qvopts_client_ip = QVOPTS_NO_CLIENT_IP;
    agentcfg.max_current_time_resp = 8;
    agentcfg.TimeoutTimeReq = 3;
    agentcfg.MaxRetriesTimeReq = 1;
}

extern "C" int unique_server(WKM_SRVR_INFO *wkm_servers, int srvr_idx, QV_U32 server)
{
    if (wkm_servers == nullptr || server == 0)
        return srvr_idx;
    /* A count above the table's size never makes us read past it. */
    const int limit = wkm_clamp_entries(srvr_idx);
    for (int i = 0; i < limit; i++) {
        if (wkm_servers[i].addr == server)
            return i;
    }
    return srvr_idx;
}

extern "C" void remove_dup_servers(void)
{
    if (agentcfg.protocol_version == WKM_PROTOCOL_LEGACY)
        return;
    /* wkmmaxreplicas is read afresh on every step: it shrinks as the last
     * entry in use goes.  The walk never leaves the table whatever it says. */
    for (int i = 0; i < wkm_entries_in_use(); i++) {
        WKM_SRVR_INFO *e = &agentcfg.wkm_servers[i];
        if ((e->addr_status & ADDR_DUP) == 0 || e->addr == 0)
            continue;
        CFG_TRACE(TRACE_DIAG, "remove_dup_servers removing dup server indexed by %d", i);
        memset(e, 0, sizeof(*e));
        if (i == agentcfg.wkmmaxreplicas - 1)
            agentcfg.wkmmaxreplicas--;
    }
}

extern "C" JEX_DOTTED jex_dotted(QV_U32 addr)
{
    JEX_DOTTED d;
    unsigned char b[4];
    jex_store_addr(b, addr);
    snprintf(d.text, sizeof d.text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return d;
}

static_assert(sizeof(JEX_DOTTED::text) == sizeof server_addr[0], "one address text size");

static void format_one(int idx)
{
    memcpy(server_addr[idx], jex_dotted(agentcfg.wkm_servers[idx].addr).text, sizeof server_addr[idx]);
}

extern "C" void refresh_server_addr(int idx)
{
    if (wkm_valid_idx(idx)) {
        format_one(idx);
        return;
    }
    for (int i = 0; i < WKM_MAX_SERVERS; i++)
        format_one(i);
}
