/* Network layer: binding of requests to server table entries. */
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

static bool legacy_configuration(void)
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
        } else if (AuthSucceed && AuthServer >= 0 && AuthServer < WKM_MAX_SERVERS) {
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
