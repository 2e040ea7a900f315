/* Network layer: binding of requests to server table entries, and failover.
 *
 * Failover in one place.  Everything that decides when an exchange moves to
 * another server, and how a failing server is counted, suspended and
 * recovered, starts here:
 *
 * - Where the server is chosen.  Inside the packet builder's binding step:
 *   BuildPacket / BuildPacket_legacy call BindRequest (below), which gives
 *   the request its retry type (RETRY_OTHER_SERVER or RETRY_SAME_SERVER) and
 *   through InitPacket keeps the record's entry or takes a new one:
 *   get_server_idx(record, 0) in the current configuration, in the legacy
 *   one the entry of the last accepted answer (AuthServer) else entry 0.
 *   The time request always takes a new entry; the requests that follow
 *   keep the entry that answered (nextauthsame, authretrysame) until an
 *   exchange is given up.
 *
 * - What triggers a switch.  Only a repeat of a RETRY_OTHER_SERVER request
 *   (the time request, the log request of a malformed passcode while
 *   authretrysame is clear, a legacy authentication request under a node
 *   secret; the rules table kRules below).  The exchange loop decides
 *   on a repeat in retry_or_give_up (jxmgt.cpp): a datagram rejected past
 *   the time limit while sends are left, or, for the time request only,
 *   silence past the time limit once its sends have reached maxretries.
 *   Before the repeat it runs BumpValues (below), which moves the record:
 *   get_server_idx(record, 1) in the current configuration, master <-> slave
 *   in the legacy one.  An answer from another entry's address also rebinds
 *   the record (CheckResponse, jxnetsub_io.cpp).
 *
 * - How failures are counted (loadbal.cpp).  get_server_idx with
 *   retry_another adds one to the left entry's consecutive_failures and
 *   suspends it at the third (suspend_server).  LB_EVENT_RECEIVE_TIMEOUT
 *   (set_load_balance_event, raised by BumpValues, by the loop when it gives
 *   an exchange up and when its 30 passes end) suspends the entry once the
 *   sends made have reached maxretries, never in the legacy configuration or
 *   for a downgraded record.  suspend_server ignores a second suspension
 *   within 40 seconds and grows consecutive_suspensions, the back-off.
 *
 * - How a server recovers (loadbal.cpp).  Only an accepted answer from the
 *   entry the record is bound to clears the suspension and the counts
 *   (LB_EVENT_DATA_RECEIVED).  Until then the chooser hands a suspended
 *   entry out only through recover_suspended: one choice in ten, or when no
 *   usable entry is left.  test_unsuspend (during EvaluateServers) marks an
 *   entry whose back-off has passed for autodetection again.
 *
 * - Process-wide state.  AuthSucceed and AuthServer (here); bEvaluateServers,
 *   the totals of the last evaluation and bNeedListOfServers (loadbal.cpp);
 *   the server table in agentcfg, whose counts, suspensions and turnarounds
 *   the status file carries into the next process.  Per record: server_idx,
 *   retry_type, netcount, maxretries, timelimit. */
#include "jxnetsub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "creadcfg.h"
#include "jxtrace.h"
#include "loadbal.h"
#include "qvproto.h"

BOOL AuthSucceed = 0;
int AuthServer = 0;

extern "C" int legacy_configuration(void)
{
    return agentcfg.protocol_version == WKM_PROTOCOL_LEGACY;
}

extern "C" void InitPacket(sUSER *pCurr, QV_BOOL get_new_server)
{
    if (pCurr == nullptr)
        return;
    if (get_new_server) {
        if (!legacy_configuration()) {
            pCurr->server_idx = get_server_idx(pCurr, 0);
        } else if (AuthSucceed && wkm_valid_idx(AuthServer)) {
            pCurr->server_idx = AuthServer;
            QVTRACE(TRACE_DIAG, "InitPacket: using server %s which authenticated successfully previously",
                    agentcfg.name[AuthServer]);
        } else {
            pCurr->server_idx = 0;
        }
    }
    memset(&pCurr->DestAddress, 0, sizeof pCurr->DestAddress);
    pCurr->DestAddress.sin_family = AF_INET;
    pCurr->DestAddress.sin_port = htons((uint16_t)agentcfg.wkmport);
    pCurr->DestAddress.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    pCurr->netcount = 0;
}

/* ---- Retry rules by request kind ----------------------------------------- */

namespace {

enum class Retry { None, Same, Other, SameIfAuthRetrySame, OtherIfSecretAndNotDowngraded };
enum class NewEntry { Never, Always, UnlessNextAuthSame, UnlessAuthRetrySame, UnlessDowngraded };
enum Flag : unsigned { kNone = 0, kNextAuthSame = 1, kAuthRetrySame = 2 };

struct Rule {
    Retry retry;          /* Retry::None: the protocol does not send the kind */
    NewEntry new_entry;
    unsigned set_before;  /* flags set before the binding */
    unsigned set_after;   /* flags set once the request is bound */
};

struct KindRules {
    int kind;
    Rule current;         /* record of the current protocol */
    Rule legacy;          /* record of protocol 2 */
};

constexpr Rule kNoRule = {Retry::None, NewEntry::Never, kNone, kNone};
constexpr Rule kAuthCurrent = {Retry::Same, NewEntry::UnlessNextAuthSame, kAuthRetrySame, kNone};
constexpr Rule kAuthLegacy = {Retry::OtherIfSecretAndNotDowngraded, NewEntry::UnlessDowngraded,
                              kNone, kNone};
constexpr Rule kSameKeep = {Retry::Same, NewEntry::Never, kNone, kNone};
constexpr Rule kTime = {Retry::Other, NewEntry::Always, kNone, kNextAuthSame};
constexpr Rule kLog = {Retry::SameIfAuthRetrySame, NewEntry::UnlessAuthRetrySame, kNone, kNone};
constexpr Rule kOtherNew = {Retry::Other, NewEntry::Always, kNone, kNone};
constexpr Rule kSameNew = {Retry::Same, NewEntry::Always, kNone, kNone};

/* The time request picks the entry; the name lock, authentication and
 * follow-up requests then keep the entry that answered last. */
constexpr KindRules kRules[] = {
    {JEX_KIND_LOCK_NAME,
     {Retry::Same, NewEntry::UnlessNextAuthSame, kNone, kNextAuthSame | kAuthRetrySame}, kNoRule},
    {JEX_KIND_AUTH, kAuthCurrent, kAuthLegacy},
    {JEX_KIND_CLIENT_AUTH, kAuthCurrent, kAuthLegacy},
    {JEX_KIND_NEXT_CODE, kSameKeep, kSameKeep},
    {JEX_KIND_NEW_PIN, {Retry::Same, NewEntry::Never, kNextAuthSame, kNone}, kSameKeep},
    {JEX_KIND_TIME, kTime, kTime},
    {JEX_KIND_LOG, kLog, kLog},
    {JEX_KIND_SUSPECT, kSameKeep, kSameKeep},
    {JEX_KIND_SHELL, kOtherNew, kOtherNew},
    {JEX_KIND_CLIENT_LOG, kOtherNew, kOtherNew},
    {JEX_KIND_CLIENT_USER_CHECK, kSameNew, kSameNew},
    {JEX_KIND_CLIENT_ENABLE, kSameNew, kSameNew},
};

void set_flags(sUSER *p, unsigned flags)
{
    if (flags & kNextAuthSame)
        p->nextauthsame = 1;
    if (flags & kAuthRetrySame)
        p->authretrysame = 1;
}

} // namespace

extern "C" int BindRequest(sUSER *pCurr, int request_kind, QV_BOOL legacy, QV_BOOL node_secret_held)
{
    if (pCurr == nullptr)
        return -1;
    const Rule *rule = nullptr;
    for (const KindRules &k : kRules) {
        if (k.kind == request_kind) {
            rule = legacy ? &k.legacy : &k.current;
            break;
        }
    }
    if (rule == nullptr || rule->retry == Retry::None)
        return -1;

    set_flags(pCurr, rule->set_before);

    switch (rule->retry) {
    case Retry::Same:
        pCurr->retry_type = RETRY_SAME_SERVER;
        break;
    case Retry::Other:
        pCurr->retry_type = RETRY_OTHER_SERVER;
        break;
    case Retry::SameIfAuthRetrySame:
        pCurr->retry_type = pCurr->authretrysame ? RETRY_SAME_SERVER : RETRY_OTHER_SERVER;
        break;
    case Retry::OtherIfSecretAndNotDowngraded:
        pCurr->retry_type = (node_secret_held && !pCurr->downgraded) ? RETRY_OTHER_SERVER
                                                                     : RETRY_SAME_SERVER;
        break;
    case Retry::None:
        break;
    }

    bool get_new = false;
    switch (rule->new_entry) {
    case NewEntry::Never: get_new = false; break;
    case NewEntry::Always: get_new = true; break;
    case NewEntry::UnlessNextAuthSame: get_new = !pCurr->nextauthsame; break;
    case NewEntry::UnlessAuthRetrySame: get_new = !pCurr->authretrysame; break;
    case NewEntry::UnlessDowngraded: get_new = !pCurr->downgraded; break;
    }
    InitPacket(pCurr, get_new ? 1 : 0);

    set_flags(pCurr, rule->set_after);
    return 0;
}

/* ---- Moving on to another entry ------------------------------------------ */

extern "C" void BumpValues(sUSER *pCurr)
{
    if (pCurr == nullptr)
        return;
    set_load_balance_event(LB_EVENT_RECEIVE_TIMEOUT, pCurr);
    if (pCurr->retry_type != RETRY_OTHER_SERVER)
        return;
    if (!legacy_configuration()) {
        pCurr->server_idx = get_server_idx(pCurr, 1);
    } else if (agentcfg.wkmmaxservers > 1) {
        const int next = pCurr->server_idx == WKM_SLAVE_IDX ? WKM_MASTER_IDX : WKM_SLAVE_IDX;
        if (agentcfg.wkm_servers[next].addr != 0)
            pCurr->server_idx = next;
        else
            QVTRACE(TRACE_DIAG, "BumpValues(): entry %d has no address, staying on %d", next,
                    pCurr->server_idx);
    }
}
