/* Library start-up and shutdown, and the start-up state they set. */
#include "jxinit_int.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "creadcfg.h"
#include "j5_cryptlib.h"
#include "jex_platform.h"
#include "jxaddr.h"
#include "jxtrace.h"
#include "jxutil.h"

BOOL InitFlag = 0;
INT32BIT InitRet = JEX_ERR_NOT_INITIALIZED;

int iSingleLock = 0;
QV_BOOL bAtExitCalled = 0;
struct in_addr my_addr = {0};

/* "@(#)" is the marker version tools search for; the build date follows the
 * NUL, as __DATE__ " " __TIME__ would write it (the build gives it). */
#define JEX_IDENT "libjex 5.0.1 build 1"
const char sccs_what[72] = "@(#)" JEX_IDENT "\0" JEX_BUILD_DATE;

static_assert(sizeof("@(#)" JEX_IDENT "\0" JEX_BUILD_DATE) <= 72,
              "identification string fits its field");

extern "C" QV_BOOL JexInitialize(void)
{
    return JexInitializeEx(nullptr, nullptr, 0);
}

extern "C" QV_BOOL JexInitializeEx(QV_CHAR *pszConfigFile, QV_CHAR *pszSharedMemoryName,
                                   QV_U32 u32HashIndexSize)
{
    QVTRACE(TRACE_ENTRY, "Entering JexInitializeEx()");
    if (pszSharedMemoryName != nullptr || u32HashIndexSize != 0) {
        QVTRACE(TRACE_EXIT, "JexInitializeEx: invalid arg");
        return 0;
    }
    if (++iSingleLock != 1) {
        QVTRACE(TRACE_EXIT, "JexInitializeEx: Too many callers");
        --iSingleLock;
        return 0;
    }
    QVTRACE(TRACE_DETAIL, "JexInitializeEx: %s", sccs_what + 4);
    if (InitFlag == 1) {
        QVTRACE(TRACE_EXIT, "JexInitializeEx: Already initialized");
        --iSingleLock;
        return 1;
    }
    if (!bAtExitCalled && atexit(dllexit) == 0)
        bAtExitCalled = 1;

    srand((unsigned)getpid() + (unsigned)jex_time_now());
    (void)rand();
    (void)JEX5_randomize();

    if (ReadCfg(pszConfigFile) != 0) {
        QVTRACE(TRACE_EXIT, "JexInitializeEx: Failed to read configuration record");
        --iSingleLock;
        return 0;
    }
    GetAddressList();
    my_addr.s_addr = (in_addr_t)FindMyAddress();
    if (my_addr.s_addr == 0xFFFFFFFFu) {
        QVTRACE(TRACE_EXIT, "JexInitializeEx: Failed to find client address");
        InitRet = JEX_ERR_CLIENT_ADDRESS;
        QVEVENT(MSGID_NO_CLIENT_ADDRESS, nullptr);
        jex_clear_address_list();
        --iSingleLock;
        return 0;
    }
    InitFlag = 1;
    QVTRACE(TRACE_EXIT, "Leaving JexInitializeEx() OK");
    --iSingleLock;
    return 1;
}

extern "C" QV_BOOL JexShutdown(JEXCALLBACK CleanupCallback)
{
    if (CleanupCallback != nullptr) {
        QVTRACE(TRACE_DIAG, "JexShutdown invalid arg");
        return 0;
    }
    QVTRACE(TRACE_ENTRY, "Entering JexShutdown()");
    if (++iSingleLock != 1) {
        QVTRACE(TRACE_EXIT, "JexShutdown: Too many callers");
        --iSingleLock;
        return 0;
    }
    if (!InitFlag) {
        QVTRACE(TRACE_DIAG, "JexShutdown: Not initialized");
        --iSingleLock;
        return 1;
    }
    (void)DelCurrentUser(pCurrentUser);
    (void)SaveCfg();
    /* The next start-up reads the host's addresses again; a host module
     * that is unloaded after shutdown must not leave the list behind. */
    jex_clear_address_list();
    InitFlag = 0;
    InitRet = JEX_ERR_NOT_INITIALIZED;
    --iSingleLock;
    QVTRACE(TRACE_EXIT, "Leaving JexShutdown()");
    return 1;
}

extern "C" void dllexit(void)
{
    (void)JexShutdown(nullptr);
}
