/* Status snapshot: the configuration limits and server table, copied for display. */
#include "jxstatus.h"

#include <string.h>

#include "creadcfg.h"
#include "jxutil.h"

/* Display flags of one table entry.  The three origin flags stand on their
 * own; of the three usage flags at most one is set, and none for a server
 * marked unavailable or one without an active address. */
static QV_UCHAR display_flags(const WKM_SRVR_INFO *srv)
{
    QV_UCHAR flags = 0;
    if (srv->addr_status & ADDR_VERIFIED)
        flags |= DISP_VERIFIED;
    if (srv->addr_status & ADDR_PRIMARY)
        flags |= DISP_PRIMARY;
    if (srv->addr_status & ADDR_MASTER_SLAVE)
        flags |= DISP_MASTER_SLAVE;
    const bool unavailable = (srv->server_status & SRVR_UNAVAILABLE) != 0;
    const bool suspended = (srv->server_status & SRVR_SUSPENDED) != 0;
    if (!unavailable && suspended)
        flags |= DISP_NOT_RESPONDING;
    if (!unavailable && !suspended && srv->active_addr != 0)
        flags |= (srv->run_priority >= 2) ? DISP_AVAILABLE : DISP_FAILOVER;
    return flags;
}

extern "C" QV_I32 JexVidezOtatusDisplay(S_status_display *dsp)
{
    if (qvIsBadWritePtr(dsp, JEX_STATUS_DISPLAY_SIZE) || dsp->u32Size != JEX_STATUS_DISPLAY_SIZE)
        return JEX_ERR_INVALID_ARG;

    memset(dsp, 0, sizeof(*dsp));
    dsp->u32Size = JEX_STATUS_DISPLAY_SIZE;
    dsp->config_version = agentcfg.config_version;
    dsp->wkmmaxservers = agentcfg.wkmmaxservers;
    dsp->wkmmaxreplicas = agentcfg.wkmmaxreplicas;
    dsp->wkmmaxretries = agentcfg.wkmmaxretries;
    dsp->wkmbasetimeout = agentcfg.wkmbasetimeout;
    dsp->use_des = agentcfg.use_des;
    dsp->trusted = agentcfg.trusted;
    dsp->wkmport = agentcfg.wkmport;
    memcpy(dsp->wkmservice, agentcfg.wkmservice, sizeof(dsp->wkmservice));
    memcpy(dsp->wkmprotocol, agentcfg.wkmprotocol, sizeof(dsp->wkmprotocol));
    dsp->server_hi_protocol = agentcfg.server_hi_protocol;
    dsp->default_alias_options = agentcfg.default_alias_options;
    memcpy(dsp->server_release_from_server, agentcfg.server_release_from_server,
           sizeof(dsp->server_release_from_server));

    /* The table has 15 entries whatever a damaged record says it uses. */
    for (int i = 0; i < dsp->wkmmaxreplicas && i < JEX_DISP_SERVERS; ++i) {
        const WKM_SRVR_INFO *srv = &agentcfg.wkm_servers[i];
        if (srv->addr == 0 || (srv->addr_status & ADDR_DUP))
            continue;
        DISP_SRVR_INFO *out = &dsp->wkm_servers[i];
        out->addr = srv->addr;
        out->active_addr = srv->active_addr;
        memcpy(out->aliases, srv->aliases, sizeof(out->aliases));
        out->alias_options = srv->alias_options;
        out->display_status = display_flags(srv);
        /* A name that fills its whole field has no NUL: stop at the field's
         * end instead of running on into the next name. */
        const size_t len = strnlen(agentcfg.name[i], sizeof(agentcfg.name[i]));
        memcpy(out->hostname, agentcfg.name[i], len);
        out->hostname[len] = '\0';
    }
    return JEX_SUCCESS;
}
