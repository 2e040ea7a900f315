/* Core utilities: environment, text fields, user records and states, pointer checks. */
#include "jxutil.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "fillrand.h"
#include "jex_bytes.h"
#include "jex_platform.h"
#include "jex_seams.h"
#include "jxinit_int.h"
#include "jxtrace.h"

// Holds one user record and hands it out under a nonzero handle, alongside small helpers for
// environment lookups, bounded text fields, state names and null tests. AllocateNewUser wipes and
// prepares the record, GetUserAddressFromHandle turns the handle back into its address, and
// DelCurrentUser closes the socket and wipes the record, which makes it free again. The field
// qviHandle doubles as the occupancy mark: zero means free, so a second allocation fails until the
// first user is deleted. The two handle counters live outside the record and so outlast each wipe.
extern "C" const char *GetPathEnvironmentVariable(const char *var)
{
#if defined(__GLIBC__)
    // secure_getenv returns null when the process runs in secure-execution mode, so the id
    // comparison of the other branch is not needed here.
    return secure_getenv(var);
#else
    if (getuid() != geteuid() || getgid() != getegid())
        return nullptr;
    return getenv(var);
#endif
}

extern "C" void jex_copy_text(char *dst, const void *src, size_t max)
{
    // The bounded scan lets src be a fixed field without a terminator. With max 16 and 16 nonzero
    // bytes, n is 16 and the terminator lands in dst[16], hence the max + 1 bytes.
    const size_t n = strnlen((const char *)src, max);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

extern "C" void jex_put_text(void *field, size_t size, const char *text)
{
    // Zeroing first leaves no bytes of an earlier, longer text behind: "abc" in a 16-byte field is
    // followed by 13 zeros.
    memset(field, 0, size);
    memcpy(field, text, strnlen(text, size));
}

extern "C" QV_BOOL IsEnvironmentVariableSet(const char *var)
{
    return (var != nullptr && getenv(var) != nullptr) ? 1 : 0;
}

/* ---- User record -------------------------------------------------------- */

sUSER CurrentUser;
sUSER *pCurrentUser = nullptr;

/* Handle counters; they survive releases and shutdown for the process. */
static QV_I32 handleseq = 1;
static QV_I32 handleseq2 = 3054;

/* Adds one with 32-bit wrap-around; a result that turned negative takes
 * the reset value instead. */
static QV_I32 bump_counter(QV_I32 value, QV_I32 reset)
{
    // The sum is unsigned because signed overflow is undefined. From 2147483647 it gives
    // 2147483648, above INT32_MAX, so the reset value is returned.
    const uint32_t next = (uint32_t)value + 1u;
    return (next > (uint32_t)INT32_MAX) ? reset : (QV_I32)next;
}

extern "C" QVI_HANDLE getUserHandle(void)
{
    /* A zero handle would read as "record free", so it is never handed out:
     * the next draw has other counter values and cannot be zero as well. */
    uint32_t handle = 0;
    for (int draw = 0; draw < 4 && handle == 0; ++draw) {
        handleseq2 = bump_counter(handleseq2, 3054);
        handleseq = bump_counter(handleseq, 1);
        const uint32_t now = (uint32_t)(uint64_t)jex_time_now();
        const uint32_t sq = (uint32_t)handleseq2 * (uint32_t)handleseq2;
        handle = (now + (uint32_t)handleseq) ^ sq;
    }
    return (QVI_HANDLE)handle;
}

#ifdef JEX_TEST_SEAMS
extern "C" void jex_set_handle_counters(QV_I32 seq, QV_I32 seq2)
{
    handleseq = seq;
    handleseq2 = seq2;
}
#endif

/* Clears the record; the secrets it may hold are wiped, not just zeroed. */
static void clear_user(sUSER *pUser)
{
    jex_wipe(pUser, sizeof(*pUser));
}

extern "C" sUSER *AllocateNewUser(void)
{
    QVTRACE(TRACE_ENTRY, "Entering AllocateNewUser()");
    if (pCurrentUser == nullptr)
        pCurrentUser = &CurrentUser;
    if (pCurrentUser->qviHandle != 0) {
        QVTRACE(TRACE_EXIT, "Only one user can be allocated, QV_CLOSE required");
        return nullptr;
    }
    // Must come before the fields below are set, since it zeroes the whole record, the handle
    // included.
    clear_user(pCurrentUser);
    QVTRACE(TRACE_DETAIL, "AllocateNewUser(): User allocated at: %x.",
            (unsigned)(uintptr_t)pCurrentUser);
    fillrand((unsigned char *)pCurrentUser->wpcodes, (int)sizeof(pCurrentUser->wpcodes));
    pCurrentUser->qviHandle = getUserHandle();
    pCurrentUser->last_access_time = (time_t)jex_time_now();
    pCurrentUser->userState = STATE_INIT;
    pCurrentUser->wkmRet = JEX_NO_RESULT;
    QVTRACE(TRACE_EXIT, "Leaving AllocateNewUser() return: 0x%x",
            (unsigned)(uintptr_t)pCurrentUser);
    return pCurrentUser;
}

extern "C" QV_I32 GetUserAddressFromHandle(QVI_HANDLE qviHandle, sUSER **ppFound)
{
    if (ppFound == nullptr)
        return JEX_ERR_INVALID_HANDLE;
    *ppFound = nullptr;
    if (!InitFlag) {
        QVTRACE(TRACE_EXIT,
                "Not initialized: GetUserAddressFromHandle() return: JEX_ERR_INVALID_HANDLE");
        return JEX_ERR_INVALID_HANDLE;
    }
    // A free record has handle 0, so without this test a zero handle would match it below.
    if (qviHandle == 0) {
        QVTRACE(TRACE_EXIT,
                "Invalid handle: GetUserAddressFromHandle() return: JEX_ERR_INVALID_HANDLE");
        return JEX_ERR_INVALID_HANDLE;
    }
    if (pCurrentUser != nullptr && pCurrentUser->qviHandle == qviHandle) {
        *ppFound = pCurrentUser;
        QVTRACE(TRACE_EXIT, "GetUserAddressFromHandle() return JEX_SUCCESS");
        return JEX_SUCCESS;
    }
    return JEX_ERR_INVALID_HANDLE;
}

extern "C" QV_I32 DelCurrentUser(sUSER *pUser)
{
    // The null test matters before the first allocation, when a null pUser would otherwise equal
    // pCurrentUser.
    if (pCurrentUser == nullptr || pUser != pCurrentUser) {
        QVTRACE(TRACE_EXIT, "DelCurrentUser, invalid address");
        return JEX_ERR_INVALID_ARG;
    }
    // Zero stands for "no socket". The close has to precede the wipe, which erases the descriptor
    // number.
    if (pUser->sock != 0) {
        close(pUser->sock);
        pUser->sock = 0;
    }
    clear_user(pUser);
    return 1;
}

extern "C" void setUserState(sUSER *pCurr, int state)
{
    pCurr->userState = (QV_U32)state;
}

extern "C" void setMgtState(sUSER *pCurr, int state)
{
    pCurr->mgtState = (QV_U32)state;
}

namespace {
struct StateName {
    int state;
    const char *name;
};
// Searched by value, not indexed, because the state numbers jump from 19 to 101.
constexpr StateName kStateNames[] = {
    {STATE_INIT, "STATE_INIT"},
    {STATE_INIT_DONE, "STATE_INIT_DONE"},
    {STATE_CHECK, "STATE_CHECK"},
    {STATE_CHECK_DONE, "STATE_CHECK_DONE"},
    {STATE_NEXT, "STATE_NEXT"},
    {STATE_NEXT_DONE, "STATE_NEXT_DONE"},
    {STATE_PIN, "STATE_PIN"},
    {STATE_PIN_DONE, "STATE_PIN_DONE"},
    {STATE_CLIENT_CHECK, "STATE_CLIENT_CHECK"},
    {STATE_LOCK, "STATE_LOCK"},
    {STATE_LOCK_DONE, "STATE_LOCK_DONE"},
    {STATE_CLIENT_LOG, "STATE_CLIENT_LOG"},
    {STATE_CLIENT_LOG_DONE, "STATE_CLIENT_LOG_DONE"},
    {STATE_CLIENT_USER_CHECK, "STATE_CLIENT_USER_CHECK"},
    {STATE_CLIENT_USER_CHECK_DONE, "STATE_CLIENT_USER_CHECK_DONE"},
    {STATE_CLIENT_ENABLE, "STATE_CLIENT_ENABLE"},
    {STATE_CLIENT_ENABLE_DONE, "STATE_CLIENT_ENABLE_DONE"},
    {STATE_SHELL_REQ, "STATE_SHELL_REQ"},
    {STATE_SHELL_REQ_DONE, "STATE_SHELL_REQ_DONE"},
    {STATE_NET_SEND, "STATE_NET_SEND"},
    {STATE_NET_WAITING, "STATE_NET_WAITING"},
    {STATE_NET_ABORTED, "STATE_NET_ABORTED"},
    {STATE_NET_DONE, "STATE_NET_DONE"},
    {STATE_AUTH_DONE, "STATE_AUTH_DONE"},
};
} // namespace

extern "C" const char *getUserStateName(int state)
{
    for (const StateName &entry : kStateNames)
        if (entry.state == state)
            return entry.name;
    return "Unknown state";
}

extern "C" QV_BOOL qvIsBadCodePtr(JEXCALLBACK ptr)
{
    return ptr == nullptr ? 1 : 0;
}

extern "C" QV_BOOL qvIsBadReadPtr(const void *ptr, QV_U32 bytes)
{
    (void)bytes;
    return ptr == nullptr ? 1 : 0;
}

extern "C" QV_BOOL qvIsBadWritePtr(void *ptr, QV_U32 bytes)
{
    (void)bytes;
    return ptr == nullptr ? 1 : 0;
}

extern "C" QV_BOOL qvIsBadStringPtr(const char *ptr, QV_U32 bytes)
{
    (void)bytes;
    return ptr == nullptr ? 1 : 0;
}
