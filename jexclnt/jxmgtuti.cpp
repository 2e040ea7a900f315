/* Outcome handlers of the answer dispatch: each records the user state that
 * follows an answer and the result the exchange returns, and keeps what the
 * answer teaches (clock offset, PIN rules, suspicion entries, protocol). */
#include <string.h>

#include "creadcfg.h"
#include "jex_bytes.h"
#include "jex_platform.h"
#include "jex_secret.h"
#include "jxexport.h"
#include "jxmgt.h"
#include "jxtrace.h"
#include "loadbal.h"
#include "loadbal_segs.h"
#include "qvproto.h"
#include "udpmsg_legacy.h"
#include "utlhash.h"

// Handlers read an answer from respmsg, store what they need in the user record, usually set the
// management state, and finish in DoCallBack, which sets the user state and the result. The third
// legacy denial is different: DoSuspectCheck rebuilds the request as a suspect report and sends
// the record back to STATE_NET_SEND without a result. They depend on status, respmsg and, for
// denials, validated_passcode still belonging to the exchange being concluded. The clock offset
// and agentcfg are shared by the process; the other state belongs to one record.
INT32BIT g_time_delta = 0;
QV_BOOL g_got_time_delta = 0;

namespace {

/* Answer fields read here (offsets of the answer layouts). */
constexpr int kShellOffset = 12;       /* 64 bytes, OK answers */
constexpr int kTimeoutOffset = 12;     /* next-tokencode-required answer */
constexpr int kSystemPinOffset = 12;   /* 16 bytes, new-PIN-required answer */
constexpr int kMinPinOffset = 28;
constexpr int kMaxPinOffset = 29;
constexpr int kSelectableOffset = 30;
constexpr int kAlnumOffset = 31;
constexpr int kSuspkeyOffset = 12;     /* 4 bytes, denial */
constexpr int kPrnSizeOffset = 18;     /* signed byte, denial */

constexpr int kSuspPinMin = 4;
constexpr int kSuspPinMax = 8;
// Lies just above the masked hash range of 0 to 63, so an entry without a usable PIN cannot be
// mistaken for a hashed one.
constexpr unsigned char kSuspPinNone = 0x40;
constexpr unsigned char kSuspPinMask = 0x3F;
constexpr size_t kLoginIdLen = 32;

/* Suspect report layout (offsets within the request). */
constexpr int kSuspLoginOffset = 8;
constexpr int kSuspEntriesOffset = 40;
constexpr int kSuspEntrySize = 24;
constexpr int kSuspEntryKey = 0;
constexpr int kSuspEntryPrn = 4;
constexpr int kSuspEntryPin = 20;

// Messages are read and written through byte offsets, so these assertions stop the build if a
// struct changes and the offsets no longer agree with it.
static_assert(offsetof(WKM_SUSPECT_MSG, login_id) == kSuspLoginOffset, "suspect layout");
static_assert(offsetof(WKM_SUSPECT_MSG, susp) == kSuspEntriesOffset, "suspect layout");
static_assert(sizeof(WKM_SUSP) == kSuspEntrySize, "suspect entry");
static_assert(offsetof(WKM_SUSP, prn) == kSuspEntryPrn && offsetof(WKM_SUSP, pin) == kSuspEntryPin,
              "suspect entry");
static_assert(offsetof(WKM_RQPIN_MSG, alphanumeric) == kAlnumOffset, "new-PIN answer");
static_assert(offsetof(WKM_RESP_MSG, prn_size) == kPrnSizeOffset, "denial");

/* Hash input of a suspicion entry: the denial's suspkey and 16 bytes. */
struct SuspInput {
    unsigned char spkey[4];
    unsigned char code[16];
};
// The struct is hashed as raw memory; padding would enter the digest and change it.
static_assert(sizeof(SuspInput) == 20, "suspicion hash input is 20 bytes");

const unsigned char *answer(const sUSER *pCurr)
{
    return pCurr->respmsg.bytes;
}

bool configured_legacy(void)
{
    return agentcfg.protocol_version == WKM_PROTOCOL_LEGACY;
}

// Tests the record's own protocol, which can stay legacy after DoUserIsOK has raised the
// configured one. The signed comparison makes version bytes from 0x80 up count as legacy.
bool record_above_legacy(const sUSER *pCurr)
{
    return (signed char)pCurr->protocol_version > WKM_PROTOCOL_LEGACY;
}

/* The third legacy denial since the time request or the last report: the
 * three suspicion entries go to the server. */
void send_suspect_report(sUSER *pCurr)
{
    // The report reuses the request buffer, so the previous request is cleared first; bytes not
    // filled below must not carry its contents.
    jex_wipe(&pCurr->reqmsg, sizeof pCurr->reqmsg);
    unsigned char *req = pCurr->reqmsg.bytes;
    pCurr->userName[JEX_USERNAME_LEN] = '\0';
    // A name of 32 or more characters fills bytes 8 to 39 with no terminator.
    memcpy(req + kSuspLoginOffset, pCurr->userName, strnlen(pCurr->userName, kLoginIdLen));
    for (int i = 0; i < JEX_STEAL_CHECKS; ++i) {
        // Entries start at 40, 64 and 88; for the last one prn begins at 92 and pin is at 108.
        unsigned char *e = req + kSuspEntriesOffset + i * kSuspEntrySize;
        memcpy(e + kSuspEntryKey, &pCurr->steal_check[i].key, 4);
        memcpy(e + kSuspEntryPrn, pCurr->steal_check[i].prn, 16);
        e[kSuspEntryPin] = (unsigned char)pCurr->steal_check[i].pin;
    }
    (void)BuildPacket_legacy(JEX_KIND_SUSPECT, pCurr);
    // The build result is not examined here: SendPacket refuses a request of length 0 and sets
    // STATE_NET_ABORTED.
    setMgtState(pCurr, MGT_SUSPECT_REQ);
    setUserState(pCurr, STATE_NET_SEND);
}

} // namespace

extern "C" void SetClockOffset(sUSER *pCurr, UINT32BIT serverTime)
{
    // A zero time leaves the offset learned earlier in place.
    if (serverTime == 0)
        return;
    // The unsigned difference is reinterpreted as signed, so a server behind this host gives a
    // negative offset: 1000 against a local 1005 yields -5.
    pCurr->time_delta = (QV_I32)(serverTime - (UINT32BIT)jex_time_now());
    g_time_delta = pCurr->time_delta;
    g_got_time_delta = 1;
    QVTRACE(TRACE_DIAG, "clock offset to the server: %d seconds", (int)pCurr->time_delta);
}

extern "C" void DoCallBack(sUSER *pCurr, DWORD userState, INT32BIT result)
{
    setUserState(pCurr, (int)userState);
    // Both success statuses reach the caller as WKM_OK.
    pCurr->CallBackReturn = result == WKM_OK_SEGMENTS ? WKM_OK : result;
    pCurr->bCallBackReturnSet = 1;
    QVTRACE(TRACE_DIAG, "DoCallBack(): state %s result %d", getUserStateName((int)userState),
            pCurr->CallBackReturn);
}

extern "C" void DoAccessDenied(sUSER *pCurr, DWORD userState)
{
    // Only WKM_INVALID_SERVER survives as a distinct reason; any other wkmRet is reported as a
    // plain denial.
    DoCallBack(pCurr, userState,
               pCurr->wkmRet == WKM_INVALID_SERVER ? WKM_INVALID_SERVER : WKM_ACCESS_DENIED);
}

extern "C" void DoInitDone(sUSER *pCurr)
{
    QVTRACE(TRACE_ENTRY, "Entering DoInitDone()");
    // A failed time request passes its status on as the result and leaves the clock offset
    // untouched.
    if (pCurr->status != WKM_TIME_OK) {
        DoCallBack(pCurr, STATE_INIT_DONE, pCurr->status);
        return;
    }
    if (!configured_legacy())
        set_load_balance_event(LB_EVENT_TIME_RESPONSE, pCurr);
    SetClockOffset(pCurr, jex_load_be32(answer(pCurr) + WKM_ANSWER_TIME_OFFSET));
    DoCallBack(pCurr, STATE_INIT_DONE, WKM_OK);
}

extern "C" void DoLockDone(sUSER *pCurr)
{
    QVTRACE(TRACE_ENTRY, "Entering DoLockDone()");
    // Denial is the default; only WKM_LOCK_ACK changes it, while the lock states below are set
    // either way.
    INT32BIT result = WKM_ACCESS_DENIED;
    if (pCurr->status == WKM_LOCK_ACK) {
        if (!configured_legacy())
            set_load_balance_event(LB_EVENT_LOCK_ACK, pCurr);
        SetClockOffset(pCurr, jex_load_be32(answer(pCurr) + WKM_ANSWER_TIME_OFFSET));
        result = WKM_OK;
    }
    setMgtState(pCurr, MGT_LOCK_DONE);
    DoCallBack(pCurr, STATE_LOCK_DONE, result);
}

extern "C" void DoUserIsOK(sUSER *pCurr)
{
    QVTRACE(TRACE_ENTRY, "Entering DoUserIsOK()");
    if (!configured_legacy())
        set_load_balance_event(LB_EVENT_AUTH_OK, pCurr);
    jex_copy_text(pCurr->shell, answer(pCurr) + kShellOffset, JEX_SHELL_LEN);

    const unsigned char high = pCurr->respmsg.hdr.high_protocol_version;
    // An offer of 4 leaves the configuration alone, 5 raises it. This runs after the load-balance
    // test above, so the answer that triggers the change is still handled as legacy there.
    if (configured_legacy() && high > 4) {
        /* Later records speak the current protocol; this one stays legacy. */
        QVTRACE(TRACE_DIAG, "DoUserIsOK(): server offers protocol %d, configuration raised to 5",
                (int)high);
        agentcfg.protocol_version = WKM_PROTOCOL_CURRENT;
        agentcfg.server_hi_protocol = high;
        (void)SaveCfg();
    }
    // The outcome of reading the segments is ignored: the user is accepted regardless.
    if (record_above_legacy(pCurr) && pCurr->status == WKM_OK_SEGMENTS)
        (void)get_response_segs(pCurr);
    setMgtState(pCurr, MGT_USER_OK);
    DoCallBack(pCurr, STATE_CHECK_DONE, WKM_OK);
}

extern "C" void DoNextCodeRequired(sUSER *pCurr)
{
    QVTRACE(TRACE_ENTRY, "Entering DoNextCodeRequired()");
    pCurr->io_timeout = (QV_I32)jex_load_be32(answer(pCurr) + kTimeoutOffset);
    setMgtState(pCurr, MGT_NEXT_CODE);
    DoCallBack(pCurr, STATE_CHECK_DONE, WKM_NEXT_CODE_REQUIRED);
}

extern "C" void DoNewPinRequired(sUSER *pCurr)
{
    QVTRACE(TRACE_ENTRY, "Entering DoNewPinRequired()");
    const unsigned char *a = answer(pCurr);
    jex_copy_text(pCurr->system_pin, a + kSystemPinOffset, JEX_CODE_LEN);
    pCurr->min_pin_len = (QV_CHAR)a[kMinPinOffset];
    pCurr->max_pin_len = (QV_CHAR)a[kMaxPinOffset];
    pCurr->user_selectable = (QV_CHAR)a[kSelectableOffset];
    pCurr->alphanumeric = (QV_CHAR)a[kAlnumOffset];

    switch ((signed char)pCurr->user_selectable) {
    case PIN_SYSTEM_ONLY:
        setMgtState(pCurr, MGT_NEW_PIN_SYSTEM_ONLY);
        break;
    case PIN_SELECTABLE:
        setMgtState(pCurr, MGT_NEW_PIN_SELECTABLE);
        break;
    case PIN_USER_ONLY:
        setMgtState(pCurr, MGT_NEW_PIN_USER_ONLY);
        break;
    default:
        // An unknown mode leaves the management state as it was, although the PIN fields above
        // have already been stored.
        QVTRACE(TRACE_DIAG, "DoNewPinRequired(): invalid PIN selection mode %d",
                (int)(signed char)pCurr->user_selectable);
        DoCallBack(pCurr, STATE_CHECK_DONE, JEX_ERR_PIN_MODE);
        return;
    }
    DoCallBack(pCurr, STATE_CHECK_DONE, WKM_NEW_PIN_REQUIRED);
}

extern "C" void DoSuspectCheck(sUSER *pCurr)
{
    QVTRACE(TRACE_ENTRY, "Entering DoSuspectCheck()");
    if (record_above_legacy(pCurr)) {
        DoAccessDenied(pCurr, STATE_CHECK_DONE);
        return;
    }
    // trycount indexes steal_check, so a value outside the array restarts at entry 0.
    if (pCurr->trycount < 0 || pCurr->trycount >= JEX_STEAL_CHECKS)
        pCurr->trycount = 0;
    STEAL_CHECK *e = &pCurr->steal_check[pCurr->trycount];
    const unsigned char *a = answer(pCurr);
    // Copied without byte swapping, so the report returns the key in the order the denial carried
    // it.
    memcpy(&e->key, a + kSuspkeyOffset, 4);

    const char *vp = pCurr->validated_passcode;
    const int vlen = (int)strnlen(vp, JEX_CODE_LEN);
    // n is where the tokencode starts, hence the PIN length: 10 characters with a size byte of 6
    // give 4. A negative size byte makes n exceed vlen, as 6 and -2 give 8.
    const int n = vlen - (int)(signed char)a[kPrnSizeOffset];

    SuspInput in;
    // The hash input holds passcode characters, so it is wiped on every way out.
    jex_wipe_on_exit wipe_in(in);
    memset(&in, 0, sizeof in);
    memcpy(in.spkey, a + kSuspkeyOffset, sizeof in.spkey);
    if (n >= kSuspPinMin && n <= kSuspPinMax) {
        /* The passcode may be shorter than n: only its own characters. */
        memcpy(in.code, vp, (size_t)(n < vlen ? n : vlen));
        unsigned char h = 0;
        (void)qvi_utl_hash(&h, 1, (unsigned char *)&in, (int)sizeof in);
        e->pin = (QV_CHAR)(h & kSuspPinMask);
    } else {
        e->pin = (QV_CHAR)kSuspPinNone;
    }
    /* A tokencode position outside the passcode leaves the tokencode part of
     * the entry's hash input zero. */
    memset(in.code, 0, sizeof in.code);
    // With vlen 10 and n 4, characters 4 to 9 go to the start of code. When n equals vlen nothing
    // is copied.
    if (n >= 0 && n <= vlen)
        memcpy(in.code, vp + n, (size_t)(vlen - n));
    (void)qvi_utl_hash((unsigned char *)e->prn, (int)sizeof e->prn, (unsigned char *)&in,
                       (int)sizeof in);

    // Earlier values 0 and 1 end in a denial; 2 means the last entry is filled and the report is
    // due.
    const int before = pCurr->trycount++;
    if (before < JEX_STEAL_CHECKS - 1) {
        DoAccessDenied(pCurr, STATE_CHECK_DONE);
        return;
    }
    pCurr->trycount = 0;
    QVTRACE(TRACE_DIAG, "DoSuspectCheck(): third denial, sending suspect report");
    send_suspect_report(pCurr);
}
