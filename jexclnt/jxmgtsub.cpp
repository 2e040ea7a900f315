/* State steps of the exchange: each prepares the request of a user state in
 * the record and has the packet layer build it; the dispatch of an accepted
 * answer by the kind of request in flight; the end of an exchange that got
 * no usable answer. */
#include <ctype.h>
#include <string.h>

#include "creadcfg.h"
#include "jex_bytes.h"
#include "jex_platform.h"
#include "jxexport.h"
#include "jxmgt.h"
#include "jxmgtsub_checks.h"
#include "jxtrace.h"
#include "loadbal_segs.h"
#include "qvproto.h"
#include "udpmsg.h"
#include "udpmsg_legacy.h"

namespace {

/* Request fields that the state steps own (same offsets in both layouts). */
constexpr int kUserNameOffset = 8;   /* 64 bytes */
constexpr int kLogCodeOffset = 8;    /* log_code of the log request */
constexpr int kCodeFieldOffset = 8;  /* next_code / new_pin, 16 bytes */
constexpr int kCanceledOffset = 24;  /* canceled byte of the new-PIN request */

constexpr int kMinPinChars = 4;
constexpr int kMaxPinChars = 8;
constexpr int kMinTokenChars = 4;
constexpr int kMaxTokenChars = JEX_CODE_LEN;

constexpr const char kSeparators[] = " \t\\/;:,";

/* Every request starts from a zeroed buffer: nothing of an earlier request
 * (a passcode, a PIN) can ride along in bytes a layout leaves unset. */
void clear_request(sUSER *pCurr)
{
    jex_wipe(&pCurr->reqmsg, sizeof pCurr->reqmsg);
}

/* Copies at most size characters of text into a request field, zero-filled. */
void put_field(sUSER *pCurr, int offset, size_t size, const char *text)
{
    jex_put_text(pCurr->reqmsg.bytes + offset, size, text);
}

/* Copies text of at most max characters into dst (max + 1 bytes). */
void put_string(char *dst, size_t max, const char *text, size_t n)
{
    if (n > max)
        n = max;
    memcpy(dst, text, n);
    dst[n] = '\0';
}

bool legacy_record(const sUSER *pCurr)
{
    return (signed char)pCurr->protocol_version <= WKM_PROTOCOL_LEGACY;
}

} // namespace

extern "C" void DoStateInit(sUSER *pCurr)
{
    QVTRACE(TRACE_ENTRY, "Entering DoStateInit()");
    pCurr->trycount = 0;
    pCurr->bAutodetectAllowed = 1;
    pCurr->protocol_version = (QV_CHAR)agentcfg.protocol_version;
    pCurr->net_timeout = agentcfg.TimeoutTimeReq;
    pCurr->maxretries = agentcfg.MaxRetriesTimeReq;
    clear_request(pCurr);
    (void)BuildPacket_legacy(JEX_KIND_TIME, pCurr);
    pCurr->numMsgSnd = 0;
    pCurr->numMsgRcv = 0;
    setMgtState(pCurr, MGT_TIME_REQ);
    setUserState(pCurr, STATE_NET_SEND);
    QVTRACE(TRACE_EXIT, "Leaving DoStateInit()");
}

extern "C" void DoStateLock(sUSER *pCurr)
{
    QVTRACE(TRACE_ENTRY, "Entering DoStateLock()");
    /* The legacy layout has no name lock.  A record that still speaks it
     * after the configuration was raised to the current protocol is treated
     * like any legacy record: nothing is built, nothing is sent. */
    bool applies = agentcfg.protocol_version != WKM_PROTOCOL_LEGACY && !pCurr->downgraded &&
                   !legacy_record(pCurr);
    if (applies) {
        clear_request(pCurr);
        applies = BuildPacket(JEX_KIND_LOCK_NAME, pCurr) == 0;
    }
    if (!applies) {
        QVTRACE(TRACE_DIAG, "DoStateLock(): name lock does not apply");
        pCurr->reqlen = 0;
        setMgtState(pCurr, MGT_LOCK_DONE);
        DoCallBack(pCurr, STATE_LOCK_DONE, 0);
        QVTRACE(TRACE_EXIT, "Leaving DoStateLock()");
        return;
    }
    setMgtState(pCurr, MGT_NAME_LOCK_REQ);
    setUserState(pCurr, STATE_NET_SEND);
    QVTRACE(TRACE_EXIT, "Leaving DoStateLock()");
}

extern "C" void DoStateCheck(sUSER *pCurr, int val)
{
    QVTRACE(TRACE_ENTRY, "Entering DoStateCheck()");
    jex_wipe(pCurr->pin, sizeof pCurr->pin);
    jex_wipe(pCurr->prn, sizeof pCurr->prn);

    char *pc = pCurr->userPasscode;
    pc[JEX_CODE_LEN] = '\0';
    for (char *c = pc; *c != '\0'; ++c)
        *c = (char)tolower((unsigned char)*c);

    const size_t len = strlen(pc);
    const size_t sep = strcspn(pc, kSeparators);
    size_t pin_len = 0;
    const char *token = pc;
    bool ok = true;
    if (sep < len) {
        pin_len = sep;
        token = pc + sep + 1;
        if (pin_len < (size_t)kMinPinChars || pin_len > (size_t)kMaxPinChars)
            ok = false;
    }
    const size_t token_len = strlen(token);
    if (token_len < (size_t)kMinTokenChars || token_len > (size_t)kMaxTokenChars)
        ok = false;

    if (ok) {
        put_string(pCurr->pin, JEX_CODE_LEN, pc, pin_len);
        put_string(pCurr->prn, JEX_CODE_LEN, token, token_len);
        /* PIN and tokencode together are shorter than the passcode. */
        const size_t plen = strlen(pCurr->pin);
        put_string(pCurr->validated_passcode, JEX_CODE_LEN, pCurr->pin, plen);
        put_string(pCurr->validated_passcode + plen, JEX_CODE_LEN - plen, pCurr->prn,
                   strlen(pCurr->prn));
        const long long server_now = jex_time_now() + (long long)pCurr->time_delta;
        pCurr->passcode_time = (QV_I32)(server_now / 60);

        clear_request(pCurr);
        put_field(pCurr, kUserNameOffset, WKM_USERNAME_SIZE, pCurr->userName);
        pCurr->numSyntaxErr = 0;
        (void)BuildPacket(val == JEX_CHECK_ORDINARY ? JEX_KIND_AUTH : JEX_KIND_CLIENT_AUTH, pCurr);
        setMgtState(pCurr, MGT_AUTH_REQ);
        setUserState(pCurr, STATE_NET_SEND);
        QVTRACE(TRACE_EXIT, "Leaving DoStateCheck()");
        return;
    }

    /* A malformed passcode is not refused here: the server is told (log
     * code 4) and the call ends as access denied whatever it answers. */
    QVTRACE(TRACE_DIAG, "DoStateCheck(): passcode malformed, sending log request");
    clear_request(pCurr);
    pCurr->reqmsg.bytes[kLogCodeOffset] = WKM_LOG_CODE_BAD_PASSCODE;
    pCurr->numSyntaxErr++;
    (void)BuildPacket_legacy(JEX_KIND_LOG, pCurr);
    setMgtState(pCurr, MGT_LOG_REQ);
    setUserState(pCurr, STATE_NET_SEND);
    QVTRACE(TRACE_EXIT, "Leaving DoStateCheck()");
}

extern "C" void DoStatePin(sUSER *pCurr)
{
    QVTRACE(TRACE_ENTRY, "Entering DoStatePin()");
    clear_request(pCurr);
    pCurr->reqmsg.bytes[kCanceledOffset] = (unsigned char)pCurr->pinCanceled;
    if (pCurr->pinCanceled == 1) {
        setMgtState(pCurr, MGT_PIN_CANCEL_REQ);
    } else {
        pCurr->userPin[JEX_CODE_LEN] = '\0';
        pCurr->system_pin[JEX_CODE_LEN] = '\0';
        const char *pin = pCurr->userPin[0] != '\0' ? pCurr->userPin : pCurr->system_pin;
        put_field(pCurr, kCodeFieldOffset, WKM_CODE_SIZE, pin);
        setMgtState(pCurr, MGT_NEW_PIN_REQ);
    }
    (void)BuildPacket(JEX_KIND_NEW_PIN, pCurr);
    setUserState(pCurr, STATE_NET_SEND);
    QVTRACE(TRACE_EXIT, "Leaving DoStatePin()");
}

extern "C" void DoStateNext(sUSER *pCurr)
{
    QVTRACE(TRACE_ENTRY, "Entering DoStateNext()");
    clear_request(pCurr);
    pCurr->userNext[JEX_CODE_LEN] = '\0';
    put_field(pCurr, kCodeFieldOffset, WKM_CODE_SIZE, pCurr->userNext);
    (void)BuildPacket(JEX_KIND_NEXT_CODE, pCurr);
    setMgtState(pCurr, MGT_NEXT_CODE_REQ);
    setUserState(pCurr, STATE_NET_SEND);
    QVTRACE(TRACE_EXIT, "Leaving DoStateNext()");
}

extern "C" void DoNetIOAborted(sUSER *pCurr)
{
    QVTRACE(TRACE_ENTRY, "Entering DoNetIOAborted()");
    if (pCurr->mgtState == MGT_TIME_REQ) {
        DoCallBack(pCurr, STATE_INIT_DONE, WKM_TIME_REQUEST_FAILED);
        QVEVENT(MSGID_TIME_REQUEST_ABORTED, nullptr);
    } else {
        DoAccessDenied(pCurr, STATE_CHECK_DONE);
        QVEVENT(MSGID_REQUEST_ABORTED, nullptr);
    }
    QVTRACE(TRACE_EXIT, "Leaving DoNetIOAborted()");
}

namespace {

/* The answer to an authentication request: the node secret it delivers, or
 * the legacy checks, then the outcome by status. */
void auth_answer(sUSER *pCurr, bool fAuth3MAC, bool fAuthNodeSecret)
{
    if (pCurr->status != WKM_ACCESS_DENIED) {
        if (pCurr->wantsecret)
            receiveNodeSecret(pCurr);
        else if (fAuth3MAC)
            compareMAC(pCurr);
        else if (fAuthNodeSecret)
            compareNodeSecrets(pCurr);
    }
    switch (pCurr->status) {
    case WKM_OK:
    case WKM_OK_SEGMENTS:
        DoUserIsOK(pCurr);
        break;
    case WKM_NEXT_CODE_REQUIRED:
        DoNextCodeRequired(pCurr);
        break;
    case WKM_NEW_PIN_REQUIRED:
        DoNewPinRequired(pCurr);
        break;
    case WKM_DOWNGRADE: {
        /* The server speaks only the legacy layout: the same passcode goes
         * out again in it, in this very pass. */
        QVTRACE(TRACE_DIAG, "DoNetIODone(): server asks for the legacy protocol");
        pCurr->protocol_version = WKM_PROTOCOL_LEGACY;
        pCurr->downgraded = 1;
        SetClockOffset(pCurr, jex_load_be32(pCurr->respmsg.bytes + WKM_ANSWER_TIME_OFFSET));
        DoStateCheck(pCurr, JEX_CHECK_ORDINARY);
        break;
    }
    default:
        DoSuspectCheck(pCurr);
        break;
    }
}

} // namespace

extern "C" void DoNetIODone(sUSER *pCurr)
{
    QVTRACE(TRACE_ENTRY, "Entering DoNetIODone()");
    bool fAuth3MAC = false;
    bool fAuthNodeSecret = false;
    if (legacy_record(pCurr)) {
        if (pCurr->downgraded) {
            fAuth3MAC = true;
        } else {
            fAuth3MAC = agentcfg.ProtoAuth3MAC != 0;
            fAuthNodeSecret = agentcfg.AuthNodeSecret != 0;
        }
    }

    switch (pCurr->mgtState) {
    case MGT_TIME_REQ:
        DoInitDone(pCurr);
        break;
    case MGT_AUTH_REQ:
        auth_answer(pCurr, fAuth3MAC, fAuthNodeSecret);
        break;
    case MGT_NEXT_CODE_REQ:
        if (pCurr->status == WKM_OK || pCurr->status == WKM_OK_SEGMENTS) {
            if (fAuth3MAC)
                compareMAC(pCurr);
            if (pCurr->status != WKM_ACCESS_DENIED) {
                DoUserIsOK(pCurr);
                break;
            }
        }
        DoAccessDenied(pCurr, STATE_NEXT_DONE);
        break;
    case MGT_NEW_PIN_REQ:
        if (pCurr->status == WKM_NEW_PIN_ACCEPTED) {
            if (fAuth3MAC)
                compareMAC(pCurr);
            if (pCurr->status != WKM_ACCESS_DENIED) {
                if (!legacy_record(pCurr))
                    (void)get_response_segs(pCurr);
                setMgtState(pCurr, MGT_PIN_ACCEPTED);
                DoCallBack(pCurr, STATE_PIN_DONE, WKM_NEW_PIN_ACCEPTED);
                break;
            }
        }
        setMgtState(pCurr, MGT_PIN_REJECTED);
        DoCallBack(pCurr, STATE_PIN_DONE, WKM_NEW_PIN_REJECTED);
        break;
    case MGT_PIN_CANCEL_REQ:
    case MGT_LOG_REQ:
    case MGT_SUSPECT_REQ:
        DoAccessDenied(pCurr, STATE_CHECK_DONE);
        break;
    case MGT_NAME_LOCK_REQ:
        DoLockDone(pCurr);
        break;
    default:
        DoCallBack(pCurr, STATE_CHECK_DONE, WKM_ACCESS_DENIED);
        break;
    }
    QVTRACE(TRACE_EXIT, "Leaving DoNetIODone()");
}
