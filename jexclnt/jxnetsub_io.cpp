/* Network layer: the record's UDP socket, sends, receipt and the request
 * dump.  Every send names its destination; the socket is never connected. */
#include "jxnetsub_io.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "creadcfg.h"
#include "jex_bytes.h"
#include "jex_platform.h"
#include "jxinit_int.h"
#include "jxnetsub.h"
#include "jxtrace.h"
#include "loadbal.h"
#include "udpmsg.h"

namespace {

constexpr int kSocketAttempts = 30;
constexpr long kSocketPauseNs = 2L * 1000L * 1000L; /* 2 ms */
/* Whether the primary address of an entry gets a send of its own: always,
 * unless ALIASES_ONLY says otherwise; a master or slave of the configuration
 * file that no server has confirmed yet still gets one. */
bool primary_allowed(const WKM_SRVR_INFO *e)
{
    if (!(e->alias_options & ALIASES_ONLY))
        return true;
    return (e->addr_status & ADDR_MASTER_SLAVE) &&
           !(e->addr_status & (ADDR_FROM_QVOPTS | ADDR_VERIFIED));
}

/* Where a legacy-configuration request goes when its entry has no active
 * address (nothing sets one in that configuration): the address that last
 * answered for the entry, else its primary address, or under ALIASES_ONLY
 * its first alias.  0 when there is none. */
QV_U32 legacy_destination(const WKM_SRVR_INFO *e)
{
    if (e->detected_addr != 0)
        return e->detected_addr;
    if (primary_allowed(e))
        return e->addr;
    if (e->alias_options & IGNORE_ALIASES)
        return 0;
    for (QV_U32 alias : e->aliases)
        if (alias != 0)
            return alias;
    return 0;
}

/* Answers still queued from an earlier exchange (fan-out and partner sends
 * leave the slower copies behind) must not decide the new one: they are
 * discarded before the first send of a newly built request. */
void drain_socket(sUSER *pCurr)
{
    unsigned char scratch[WKM_MSG_ALL_SIZE];
    int dropped = 0;
    for (int i = 0; i < JEX_DRAIN_MAX; ++i) {
        struct pollfd pfd;
        pfd.fd = pCurr->sock;
        pfd.events = POLLIN;
        pfd.revents = 0;
        if (poll(&pfd, 1, 0) <= 0 || !(pfd.revents & POLLIN))
            break;
        if (recv(pCurr->sock, scratch, sizeof scratch, 0) < 0)
            break;
        ++dropped;
    }
    if (dropped > 0)
        QVTRACE(TRACE_DIAG, "SendPacket(): dropped %d datagrams queued before the request", dropped);
}

bool sendable_length(const sUSER *pCurr)
{
    return pCurr->reqlen > 0 && pCurr->reqlen <= sizeof pCurr->reqmsg;
}

} // namespace

extern "C" int CreateSocket(sUSER *pUser)
{
    if (pUser == nullptr)
        return 0;
    int failures = 0;
    for (;;) {
        pUser->sock = socket(AF_INET, SOCK_DGRAM, 0);
        if (pUser->sock >= 0)
            break;
        QVTRACE(TRACE_DIAG, "CreateSocket(): error return from socket(): %x", errno);
        if (++failures >= kSocketAttempts) {
            QVTRACE(TRACE_DIAG, "CreateSocket(): timeout because of socket creation failure");
            return 0;
        }
        jex_pause_ns(kSocketPauseNs);
    }

    memset(&pUser->net_addr, 0, sizeof pUser->net_addr);
    pUser->net_addr.sin_family = AF_INET;
    pUser->net_addr.sin_port = 0;
    pUser->net_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(pUser->sock, (struct sockaddr *)&pUser->net_addr, sizeof pUser->net_addr) != 0) {
        QVTRACE(TRACE_DIAG, "CreateSocket(): error return from bind(): 0x%x, socket %d, port %d", errno,
                pUser->sock, (int)ntohs(pUser->net_addr.sin_port));
        return 0;
    }
    socklen_t len = sizeof pUser->net_addr;
    if (getsockname(pUser->sock, (struct sockaddr *)&pUser->net_addr, &len) != 0) {
        QVTRACE(TRACE_DIAG, "CreateSocket(): error return from getsockname(): 0x%x", errno);
        return 0;
    }
    pUser->net_addr.sin_family = AF_INET;
    pUser->net_addr.sin_addr = my_addr;
    QVTRACE(TRACE_DETAIL, "CreateSocket(): success. socket %d, port %d, addr %s", pUser->sock,
            (int)ntohs(pUser->net_addr.sin_port), jex_dotted(my_addr.s_addr).text);
    return 1;
}

extern "C" QV_BOOL SendToSingleServer(sUSER *pCurr, QV_U32 addr)
{
    if (pCurr == nullptr)
        return 0;
    /* On Linux a send to 0.0.0.0 reaches this host: never a server. */
    if (addr == 0) {
        QVTRACE(TRACE_DIAG, "SendToServers(): address 0 refused");
        return 0;
    }
    if (!sendable_length(pCurr))
        return 0;
    pCurr->DestAddress.sin_addr.s_addr = addr;
    /* The address texts are made inside the trace calls: only for lines
     * that are written. */
    QVTRACE(TRACE_DIAG, "SendToServers(): sending to address %s", jex_dotted(addr).text);
    ssize_t sent = sendto(pCurr->sock, pCurr->reqmsg.bytes, pCurr->reqlen, 0,
                          (struct sockaddr *)&pCurr->DestAddress, sizeof pCurr->DestAddress);
    const bool ok = sent >= 0 && (size_t)sent == pCurr->reqlen;
    QVTRACE(TRACE_DIAG, "SendToServers():sento (%s) at port %d UID %.64s %s", jex_dotted(addr).text,
            (int)ntohs(pCurr->net_addr.sin_port), pCurr->userName, ok ? "succeeded" : "failed");
    return ok ? 1 : 0;
}

extern "C" QV_BOOL SendToServers(sUSER *pCurr)
{
    if (pCurr == nullptr)
        return 0;
    const int idx = pCurr->server_idx;
    if (!wkm_valid_idx(idx)) {
        QVTRACE(TRACE_EXIT, "SendToServers not sent, entry %d outside the table", idx);
        return 0;
    }
    const WKM_SRVR_INFO *e = &agentcfg.wkm_servers[idx];
    if (e->active_addr != 0)
        return SendToSingleServer(pCurr, e->active_addr);
    if (e->default_send_addr != 0)
        return SendToSingleServer(pCurr, e->default_send_addr);

    if (!pCurr->bAutodetectAllowed) {
        /* A record still speaking the legacy layout after the configuration
         * was raised to the current protocol has no active address either
         * (legacy time answers set none): it is routed the legacy way. */
        if (legacy_configuration() ||
            (pCurr->protocol_version == WKM_PROTOCOL_LEGACY && !pCurr->downgraded)) {
            const QV_U32 to = legacy_destination(e);
            if (to != 0) {
                QVTRACE(TRACE_DIAG, "SendToServers(): legacy request to %d (%s)", idx, server_addr[idx]);
                return SendToSingleServer(pCurr, to);
            }
        }
        QVTRACE(TRACE_EXIT, "SendToServers not sent, autodetect not allowed");
        return 0;
    }

    QVTRACE(TRACE_DIAG, "SendToServers(): autodetecting %d (%s)", idx, server_addr[idx]);
    QV_BOOL result = 0;
    if (primary_allowed(e))
        result = SendToSingleServer(pCurr, e->addr);
    if (!(e->alias_options & IGNORE_ALIASES)) {
        for (QV_U32 alias : e->aliases) {
            if (alias != 0 && SendToSingleServer(pCurr, alias))
                result = 1;
        }
    }
    if (!result)
        QVTRACE(TRACE_DIAG, "SendToServers():sento %d (%s) failed with all addresses", idx, server_addr[idx]);
    return result;
}

extern "C" int SendPacket(sUSER *pCurr)
{
    if (pCurr == nullptr)
        return 1;
    /* A request that could not be built or protected has length 0. */
    if (!sendable_length(pCurr)) {
        QVTRACE(TRACE_DIAG, "SendPacket(): no request to send, length %u", (unsigned)pCurr->reqlen);
        setUserState(pCurr, STATE_NET_ABORTED);
        return 1;
    }
    pCurr->netcount++;
    if (pCurr->netcount == 1) {
        drain_socket(pCurr);
        /* The drop of a repeated answer guards one request: the same bytes
         * in answer to a new request (a legacy log answer carries nothing
         * that varies) are that request's answer, not a repeat. */
        memset(&pCurr->respcopy, 0, sizeof pCurr->respcopy);
    }

    if (!SendToServers(pCurr)) {
        setUserState(pCurr, STATE_NET_ABORTED);
        return 1;
    }
    if (!legacy_configuration())
        set_load_balance_event(LB_EVENT_DATA_SENT, pCurr);

    const int idx = pCurr->server_idx;
    if (pCurr->retry_type == RETRY_OTHER_SERVER && legacy_configuration() && agentcfg.wkmmaxservers > 1 &&
        (idx == WKM_MASTER_IDX || idx == WKM_SLAVE_IDX) && !IsEnvironmentVariableSet("SendMasterSlaveControl")) {
        const int partner = idx == WKM_MASTER_IDX ? WKM_SLAVE_IDX : WKM_MASTER_IDX;
        const WKM_SRVR_INFO *p = &agentcfg.wkm_servers[partner];
        QVTRACE(TRACE_DIAG, "SendPacket():sento %s (Second server)", idx == WKM_SLAVE_IDX ? "Master" : "Slave");
        const QV_U32 to = p->active_addr != 0 ? p->active_addr : p->addr;
        if (to == 0) {
            /* A configuration that allows two servers but names only one. */
            QVTRACE(TRACE_DIAG, "SendPacket(): entry %d has no address, second send skipped", partner);
        } else if (!SendToSingleServer(pCurr, to)) {
            setUserState(pCurr, STATE_NET_ABORTED);
            QVTRACE(TRACE_DIAG, "SendPacket():sendto %.64s (%s) Failed", agentcfg.name[partner], jex_dotted(to).text);
            return 1;
        }
    }

    pCurr->timelimit = (QV_I32)(jex_time_now() + pCurr->net_timeout);
    setUserState(pCurr, STATE_NET_WAITING);
    return 0;
}

extern "C" QV_BOOL CheckServerAddress(IN_ADDR addr, int idx)
{
    if (!wkm_valid_idx(idx) || addr.s_addr == 0)
        return 0;
    WKM_SRVR_INFO *e = &agentcfg.wkm_servers[idx];
    bool match = e->addr == addr.s_addr;
    for (int i = 0; i < WKM_MAX_ALIASES && !match; ++i)
        match = e->aliases[i] == addr.s_addr;
    if (!match)
        return 0;
    e->detected_addr = addr.s_addr;
    QVTRACE(TRACE_DIAG, "CheckServerAddress: server %d detected from address %s ", idx, jex_dotted(addr.s_addr).text);
    return 1;
}

extern "C" BOOL CheckResponse(sUSER *pCurr)
{
    if (pCurr == nullptr)
        return 0;
    /* A datagram is judged over the bytes that arrived only; nothing of an
     * earlier answer may stand in for the rest. */
    memset(&pCurr->respmsg, 0, sizeof pCurr->respmsg);
    struct sockaddr_in src;
    memset(&src, 0, sizeof src);
    socklen_t srclen = sizeof src;
    ssize_t n = recvfrom(pCurr->sock, pCurr->respmsg.bytes, sizeof pCurr->respmsg.bytes, 0,
                         (struct sockaddr *)&src, &srclen);
    if (n < 0) {
        QVTRACE(TRACE_DIAG, "recvfrom error=%d", errno);
        return 0;
    }
    QVTRACE(TRACE_DIAG, "ReceiveServers():Receivefrom (%s) at port %d", jex_dotted(src.sin_addr.s_addr).text,
            (int)ntohs(src.sin_port));

    /* A repeat of the last accepted answer (an empty datagram included). */
    if (memcmp(pCurr->respmsg.bytes, pCurr->respcopy.bytes, (size_t)n) == 0)
        return 0;

    const int entries = wkm_entries_in_use();
    for (int idx = 0; idx < entries; ++idx) {
        if (!CheckServerAddress(src.sin_addr, idx))
            continue;
        if (!decrypts_ok(pCurr, (int)n)) {
            QVTRACE(TRACE_DIAG, "message received did not decrypt ok, assume recv late");
            break;
        }
        if (!legacy_configuration() && !pCurr->downgraded && idx == pCurr->server_idx)
            set_load_balance_event(LB_EVENT_DATA_RECEIVED, pCurr);
        AuthSucceed = 1;
        AuthServer = idx;
        pCurr->server_idx = idx;
        pCurr->status = (QV_I32)jex_load_be32(pCurr->respmsg.bytes + WKM_STATUS_OFFSET);
        memcpy(&pCurr->respcopy, &pCurr->respmsg, sizeof pCurr->respcopy);
        return 1;
    }
    AuthSucceed = 0;
    return 0;
}

/* ---- Diagnostic dump ------------------------------------------------------ */

extern "C" void displayMsgHeader(WKM_MSG_HDR *hdr)
{
    if (hdr == nullptr)
        return;
    printf("==============\n");
    printf("Header Block  \n");
    printf("==============\n");
    printf("Message type: %s \n", msgTypeToStr((unsigned char)hdr->message_type));
    printf("Protocol version: %d \n", (int)hdr->protocol_version);
    unsigned short appid;
    memcpy(&appid, &hdr->application_id, sizeof appid);
    printf("Application ID: %#hx \n", appid);
    printf("Encode: ");
    switch (hdr->encode) {
    case ENCODE_WPCODE_F2: printf("ENCODE_WPCODE_F2 \n"); break;
    case ENCODE_WPCODE_SHA1: printf("ENCODE_WPCODE_SHA1 \n"); break;
    case ENCODE_ENCRYPT: printf("ENCODE_ENCRYPT \n"); break;
    default: printf("%d \n", (int)hdr->encode); break;
    }
    printf("High protocol version: %d \n", (int)hdr->high_protocol_version);
    printf("Options: %d \n", (int)hdr->options);
    printf("Circuit ID: %d \n", (int)hdr->circuit_id);
    printf("==============\n");
}

extern "C" void displayMsgPacket(sUSER *pUser)
{
    if (pUser == nullptr)
        return;
    const WKM_MSG_ALL *m = &pUser->unencrypted_req;
    printf("Dump message packet \n");
    printf("=================== \n");
    displayMsgHeader((WKM_MSG_HDR *)&m->hdr);
    if ((unsigned char)m->hdr.message_type == WKM_REQ_AUTH_4) {
        const WKM_AUTH_MSG_4 *a = &m->auth4;
        int tsec, tusec;
        memcpy(&tsec, &a->tSecRespMAC, sizeof tsec);
        memcpy(&tusec, &a->u32MSecRespMAC, sizeof tusec);
        /* The text fields are not terminated when full. */
        printf("Username: {%.*s} \n", (int)sizeof a->username, a->username);
        printf("Request node secret: %s \n", jex_load_be32(&a->request_node_secret) != 0 ? "TRUE" : "FALSE");
        printf("WP code: {%16.16s} \n", a->wpcode);
        printf("tSecRespMAC: %d \n", tsec);
        printf("u32MSecRespMAC: %d \n", tusec);
        printf("User client addr: {%4.4s} \n", (const char *)a->user_client_addr);
        printf("Segment count: %d \n", (int)a->segcount);
        /* Walk only as far as whole segment headers lie inside the area. */
        size_t off = offsetof(WKM_AUTH_MSG_4, secondary_requests);
        for (int i = 0; i < a->segcount; ++i) {
            if (off + WKM_SEG_HDR_SIZE > WKM_L_AUTH_4)
                break;
            const unsigned char *seg = m->bytes + off;
            const unsigned char type = seg[offsetof(WKM_SEG_HDR, type)];
            const unsigned char length = seg[offsetof(WKM_SEG_HDR, length)];
            printf("  ********** \n");
            printf("  Segment %d \n", i);
            printf("  ********** \n");
            printf("  Type: %s \n", segTypeToStr(type));
            printf("  Length: %d \n", (int)length);
            printf("  ========== \n");
            off += (size_t)length + WKM_SEG_HDR_SIZE;
        }
    }
    printf("=================== \n");
}
