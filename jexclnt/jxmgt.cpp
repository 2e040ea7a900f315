/* The exchange loop that steps a user record from the state of its request
 * to an outcome, the call guard of the authentication API and the bodies of
 * its calls. */
#include "jxmgt.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include "creadcfg.h"
#include "jex_bytes.h"
#include "jex_platform.h"
#include "jex_seams.h"
#include "jxexport.h"
#include "jxinit_int.h"
#include "jxnetsub.h"
#include "jxnetsub_io.h"
#include "jxtrace.h"
#include "loadbal.h"
#include "udpmsg_legacy.h"

struct timeval selectTimeout = {1, 0};
int CallInProgress = 0;

namespace {

#ifdef JEX_TEST_SEAMS
int g_wait_ms = JEX_EXCHANGE_WAIT_MS;
jex_exchange_wait_hook_fn g_wait_hook = nullptr;
#else
constexpr int g_wait_ms = JEX_EXCHANGE_WAIT_MS;
constexpr jex_exchange_wait_hook_fn g_wait_hook = nullptr;
#endif

/* Waits until the socket is readable or the pass's wait has passed, counted
 * on the monotonic clock from the start of the pass: the poll result (> 0
 * readable, 0 time passed, < 0 failed).  A host's signals neither end the
 * pass early nor make it longer, and the wait is real time whatever the test
 * clock says.  poll has no limit on the descriptor number, so a host program
 * with many open files is safe. */
int wait_readable(int sock)
{
    if (g_wait_hook != nullptr)
        g_wait_hook(sock);
    selectTimeout.tv_sec = g_wait_ms / 1000;
    selectTimeout.tv_usec = (g_wait_ms % 1000) * 1000;
    const int ms = (int)(selectTimeout.tv_sec * 1000 + selectTimeout.tv_usec / 1000);
    struct pollfd pfd;
    pfd.fd = sock;
    pfd.events = POLLIN;
    pfd.revents = 0;
    return jex_poll_until(&pfd, 1, jex_deadline_ms(ms));
}

/* The failover decision of a pass that left the record waiting: a datagram
 * arrived and was rejected (wait_rc > 0), or the wait found the socket silent
 * (0) or failed (< 0).  Past the time limit a rejected datagram makes the
 * request go out again while sends are left, BumpValues first (it reports
 * the time-out and may move the record to another entry), and gives the
 * exchange up when they are spent.  Silence moves only the time request on,
 * once its sends have reached maxretries; any other request keeps waiting
 * and runs out the passes.  See the head of jxnetsub.cpp for the whole
 * failover path. */
void retry_or_give_up(sUSER *pCurr, int wait_rc, bool time_exchange)
{
    if (wait_rc > 0) {
        const long long now = jex_time_now();
        QVTRACE(TRACE_DIAG, "DoSendsAndReceives: Comparing timelimit [%d] to time [%d]",
                (int)pCurr->timelimit, (int)now);
        if (now < (long long)pCurr->timelimit)
            return;
        QVTRACE(TRACE_DIAG, "DoSendsAndReceives: Comparing netcount [%d] to maxretries[%d]",
                (int)pCurr->netcount, pCurr->maxretries);
        if (pCurr->netcount < pCurr->maxretries) {
            BumpValues(pCurr);
            setUserState(pCurr, STATE_NET_SEND);
        } else {
            setUserState(pCurr, STATE_NET_ABORTED);
            pCurr->nextauthsame = 0;
            pCurr->authretrysame = 0;
            set_load_balance_event(LB_EVENT_RECEIVE_TIMEOUT, pCurr);
        }
        return;
    }
    QVTRACE(TRACE_DIAG, "DoSendsAndReceives: select error[%d], netcount=%d, maxretries=%d.", wait_rc,
            (int)pCurr->netcount, pCurr->maxretries);
    if (time_exchange && pCurr->netcount >= pCurr->maxretries &&
        jex_time_now() >= (long long)pCurr->timelimit) {
        QVTRACE(TRACE_DIAG, "DoSendsAndReceives: time request timed out, switch server.");
        BumpValues(pCurr);
        setUserState(pCurr, STATE_NET_SEND);
    }
}

/* The passcode, PIN and tokencode leave the record when a call returns;
 * only what later calls need (passcode block, PIN rules) stays. */
void wipe_call_secrets(sUSER *pCurr)
{
    jex_wipe(pCurr->userPasscode, sizeof pCurr->userPasscode);
    jex_wipe(pCurr->userPin, sizeof pCurr->userPin);
    jex_wipe(pCurr->userNext, sizeof pCurr->userNext);
    jex_wipe(pCurr->pin, sizeof pCurr->pin);
    jex_wipe(pCurr->prn, sizeof pCurr->prn);
    jex_wipe(pCurr->validated_passcode, sizeof pCurr->validated_passcode);
    jex_wipe(&pCurr->reqmsg, sizeof pCurr->reqmsg);
    jex_wipe(&pCurr->unencrypted_req, sizeof pCurr->unencrypted_req);
    forget_request_secret(pCurr);
}

/* Length of a caller's string when it is 1 to max characters long, else -1
 * (null, empty or longer; a longer string is not read past max + 1). */
int arg_length(const char *s, size_t max)
{
    if (s == nullptr)
        return -1;
    const size_t n = strnlen(s, max + 1);
    if (n == 0 || n > max)
        return -1;
    return (int)n;
}

void put_arg(char *dst, const char *src, int n)
{
    memcpy(dst, src, (size_t)n);
    dst[n] = '\0';
}

} // namespace

#ifdef JEX_TEST_SEAMS
extern "C" void jex_set_exchange_wait_ms(int ms)
{
    g_wait_ms = ms > 0 ? ms : JEX_EXCHANGE_WAIT_MS;
}

extern "C" void jex_set_exchange_wait_hook(jex_exchange_wait_hook_fn hook)
{
    g_wait_hook = hook;
}
#endif

extern "C" int DoSendsAndReceives(sUSER *pCurr)
{
    const bool time_exchange = pCurr->userState == STATE_INIT;
    pCurr->bCallBackReturnSet = 0;
    pCurr->bAutodetectAllowed = 0;
    pCurr->maxretries = agentcfg.wkmmaxretries;

    for (int pass = 0; pass < JEX_EXCHANGE_PASSES; ++pass) {
        switch (pCurr->userState) {
        case STATE_INIT: DoStateInit(pCurr); break;
        case STATE_CHECK: DoStateCheck(pCurr, JEX_CHECK_ORDINARY); break;
        case STATE_NEXT: DoStateNext(pCurr); break;
        case STATE_PIN: DoStatePin(pCurr); break;
        case STATE_LOCK: DoStateLock(pCurr); break;
        case STATE_NET_ABORTED: DoNetIOAborted(pCurr); break;
        case STATE_NET_DONE: DoNetIODone(pCurr); break;
        default: break;
        }

        if (pCurr->userState == STATE_NET_SEND && SendPacket(pCurr) == 0)
            pCurr->numMsgSnd++;

        if (pCurr->userState == STATE_NET_WAITING) {
            QVTRACE(TRACE_DIAG, "DoSendsAndReceives: Calling 'select' while waiting to receive packet");
            const int rc = wait_readable(pCurr->sock);
            if (rc > 0) {
                QVTRACE(TRACE_DIAG, "DoSendsAndReceives: Received a packet after calling 'select'");
                pCurr->numMsgRcv++;
                if (CheckResponse(pCurr)) {
                    QVTRACE(TRACE_DIAG, "DoSendsAndReceives: Changing user state to STATE_NET_DONE");
                    setUserState(pCurr, STATE_NET_DONE);
                }
            }
            if (pCurr->userState == STATE_NET_WAITING)
                retry_or_give_up(pCurr, rc, time_exchange);
        }

        if (pCurr->bCallBackReturnSet) {
            QVTRACE(TRACE_DIAG, "DoSendsAndReceives returning %d", pCurr->CallBackReturn);
            pCurr->wkmRet = pCurr->CallBackReturn;
            return pCurr->CallBackReturn;
        }
    }

    if (pCurr->userState == STATE_NET_WAITING)
        set_load_balance_event(LB_EVENT_RECEIVE_TIMEOUT, pCurr);
    QVTRACE(TRACE_EXIT, "DoSendsAndReceives ending: high loop count");
    pCurr->wkmRet = JEX_ERR_LOOP_LIMIT;
    return JEX_ERR_LOOP_LIMIT;
}

/* ---- Call guard ----------------------------------------------------------- */

extern "C" QV_BOOL CallBeginning(void)
{
    if (__atomic_add_fetch(&CallInProgress, 1, __ATOMIC_SEQ_CST) > 1) {
        __atomic_sub_fetch(&CallInProgress, 1, __ATOMIC_SEQ_CST);
        return 0;
    }
    return 1;
}

extern "C" int CallEnded(int result)
{
    if (__atomic_sub_fetch(&CallInProgress, 1, __ATOMIC_SEQ_CST) != 0) {
        QVTRACE(TRACE_EXIT, "CallEnded logic error");
        __atomic_add_fetch(&CallInProgress, 1, __ATOMIC_SEQ_CST);
    }
    return result;
}

/* ---- Call bodies ---------------------------------------------------------- */

extern "C" int commonJexInit(QVI_HANDLE *handle)
{
    QVTRACE(TRACE_ENTRY, "Entering commonJexInit()");
    sUSER *pCurr = AllocateNewUser();
    if (pCurr == nullptr) {
        QVEVENT(MSGID_USER_ALLOCATION_FAILED, nullptr);
        QVTRACE(TRACE_EXIT, "Leaving commonJexInit(): failed");
        return JEX_ERR_USER_ALLOCATION;
    }
    if (!CreateSocket(pCurr)) {
        const int err = errno;
        QVLogEvent(EVENT_CATEGORY, MSGID_SOCKET_FAILED, nullptr, nullptr, (unsigned long)err);
        if (pCurr->sock > 0)
            close(pCurr->sock);
        pCurr->sock = 0;
        pCurr->qviHandle = 0;
        QVTRACE(TRACE_EXIT, "Leaving commonJexInit(): failed to create socket.");
        return JEX_ERR_SOCKET;
    }
    const int result = DoSendsAndReceives(pCurr);
    *handle = pCurr->qviHandle;
    wipe_call_secrets(pCurr);
    QVTRACE(TRACE_EXIT, "Leaving commonJexInit() return: %d", result);
    return result;
}

/* Runs the exchange of a caller's request from state and keeps its result
 * in the record; the call's secrets are wiped whatever it returned. */
static int run_call(sUSER *pCurr, int state)
{
    setUserState(pCurr, state);
    const int result = DoSendsAndReceives(pCurr);
    pCurr->wkmRet = result;
    wipe_call_secrets(pCurr);
    return result;
}

extern "C" int DoInit(QVI_HANDLE *handle)
{
    QVTRACE(TRACE_ENTRY, "Entering DoInit()");
    if (!InitFlag && !JexInitialize()) {
        QVTRACE(TRACE_EXIT, "Leaving DoInit() return: %d", (int)InitRet);
        return InitRet;
    }
    const int result = commonJexInit(handle);
    QVTRACE(TRACE_DIAG, "Leaving DoInit() return: %d", result);
    return result;
}

extern "C" int DoLock(QVI_HANDLE handle, const QV_CHAR *username)
{
    QVTRACE(TRACE_ENTRY, "Entering DoLock()");
    sUSER *pCurr = nullptr;
    const int found = GetUserAddressFromHandle(handle, &pCurr);
    if (found != JEX_SUCCESS) {
        QVTRACE(TRACE_EXIT, "Leaving DoLock(): %s", "invalid handle");
        return found;
    }
    const int n = arg_length(username, JEX_USERNAME_LEN);
    if (n < 0) {
        QVTRACE(TRACE_EXIT, "DoLock(): failed to set username");
        return JEX_ERR_BAD_USERNAME;
    }
    jex_wipe(pCurr->userName, sizeof pCurr->userName);
    put_arg(pCurr->userName, username, n);
    const int result = run_call(pCurr, STATE_LOCK);
    QVTRACE(TRACE_DIAG, "Leaving DoLock(): return %d", result);
    return result;
}

extern "C" int DoCheck(QVI_HANDLE handle, const char *passcode, const char *username)
{
    QVTRACE(TRACE_ENTRY, "Entering DoCheck()");
    sUSER *pCurr = nullptr;
    const int found = GetUserAddressFromHandle(handle, &pCurr);
    if (found != JEX_SUCCESS) {
        QVTRACE(TRACE_EXIT, "Leaving DoCheck(): %s", "invalid handle or too many callers");
        return found;
    }
    const int nu = arg_length(username, JEX_USERNAME_LEN);
    if (nu < 0) {
        QVTRACE(TRACE_EXIT, "DoCheck(): failed to set username");
        return JEX_ERR_BAD_USERNAME;
    }
    const int np = arg_length(passcode, JEX_CODE_LEN);
    if (np < 0) {
        QVTRACE(TRACE_EXIT, "DoCheck(): failed to set passcode");
        return JEX_ERR_BAD_PASSCODE;
    }
    put_arg(pCurr->userPasscode, passcode, np);
    jex_wipe(pCurr->userName, sizeof pCurr->userName);
    put_arg(pCurr->userName, username, nu);
    QVTRACE(TRACE_DIAG, "DoCheck() begin: UserName %s", pCurr->userName);
    const int result = run_call(pCurr, STATE_CHECK);
    QVTRACE(TRACE_DIAG, "Leaving DoCheck(): return %d", result);
    return result;
}

extern "C" int DoNextPasscode(QVI_HANDLE handle, const QV_CHAR *nextcode)
{
    QVTRACE(TRACE_ENTRY, "Entering DoNextPasscode()");
    sUSER *pCurr = nullptr;
    const int found = GetUserAddressFromHandle(handle, &pCurr);
    if (found != JEX_SUCCESS) {
        QVTRACE(TRACE_EXIT, "Leaving DoNextPasscode(): %s", "invalid handle or too many callers");
        return found;
    }
    if (pCurr->userState != STATE_CHECK_DONE) {
        QVTRACE(TRACE_EXIT, "Leaving DoNextPasscode(): invalid handle");
        return JEX_ERR_INVALID_HANDLE;
    }
    const int n = arg_length(nextcode, JEX_CODE_LEN);
    if (n < 0) {
        QVTRACE(TRACE_EXIT, "DoNextPasscode(): failed to set nextcode");
        return JEX_ERR_BAD_NEXTCODE;
    }
    put_arg(pCurr->userNext, nextcode, n);
    const int result = run_call(pCurr, STATE_NEXT);
    QVTRACE(TRACE_DIAG, "DoNextPasscode(): return: %d", result);
    return result;
}

extern "C" int DoPinCancel(sUSER *pCurr)
{
    QVTRACE(TRACE_ENTRY, "Entering DoPinCancel()");
    if (pCurr->userState != STATE_CHECK_DONE) {
        QVTRACE(TRACE_EXIT, "Leaving DoPinCancel(): invalid handle");
        return JEX_ERR_INVALID_HANDLE;
    }
    jex_wipe(pCurr->userPin, sizeof pCurr->userPin);
    setUserState(pCurr, STATE_PIN);
    pCurr->pinCanceled = 1;
    const int result = DoSendsAndReceives(pCurr);
    wipe_call_secrets(pCurr);
    QVTRACE(TRACE_DIAG, "Leaving DoPinCancel() return: %d", result);
    return result;
}

extern "C" int DoPin(QVI_HANDLE handle, const QV_CHAR *pin)
{
    QVTRACE(TRACE_ENTRY, "Entering DoPin()");
    sUSER *pCurr = nullptr;
    const int found = GetUserAddressFromHandle(handle, &pCurr);
    if (found != JEX_SUCCESS) {
        QVTRACE(TRACE_DIAG, "Leaving DoPin(): %s %d", "invalid handle or too many users, retcode ", found);
        return found;
    }
    if (pCurr->userState != STATE_CHECK_DONE) {
        QVTRACE(TRACE_EXIT, "Leaving DoPin(): invalid handle");
        return JEX_ERR_INVALID_HANDLE;
    }
    /* No PIN at all: the PIN change is cancelled, and the cancel exchange's
     * result (access denied, or its failure) is the call's result. */
    if (pin == nullptr)
        return DoPinCancel(pCurr);
    if (!JexValidPin(pCurr, pin)) {
        QVTRACE(TRACE_DIAG, "DoPin(): bad pin");
        return JEX_ERR_INVALID_ARG;
    }
    jex_wipe(pCurr->userPin, sizeof pCurr->userPin);
    put_arg(pCurr->userPin, pin, (int)strnlen(pin, JEX_CODE_LEN));
    pCurr->pinCanceled = 0;
    const int result = run_call(pCurr, STATE_PIN);
    QVTRACE(TRACE_DIAG, "Leaving DoPin() return: %d", result);
    return result;
}

extern "C" int DoClose(QVI_HANDLE handle)
{
    QVTRACE(TRACE_ENTRY, "Entering DoClose()");
    sUSER *pCurr = nullptr;
    const int found = GetUserAddressFromHandle(handle, &pCurr);
    if (found != JEX_SUCCESS) {
        QVTRACE(TRACE_EXIT, "Leaving DoClose(): %s", "invalid handle");
        return found;
    }
    setUserState(pCurr, STATE_AUTH_DONE);
    const int result = DelCurrentUser(pCurr);
    QVTRACE(TRACE_DIAG, "Leaving DoClose() return: %d ", result);
    return result;
}
