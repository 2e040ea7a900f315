/* Authentication API: each call writes its entry line, passes the call
 * guard and runs its body; the body's result goes back through the guard. */
#include "jxexport.h"

#include "jxmgt.h"
#include "jxtrace.h"

extern "C" int QV_Init(LP_QVI_HANDLE handle)
{
    QVTRACE(TRACE_ENTRY, "Entering QV_Init()");
    // A refused call returns directly, without CallEnded(): it did not pass the guard, so it has
    // nothing to give back. The same holds for each call in this API.
    if (!CallBeginning()) {
        QVTRACE(TRACE_EXIT, "QV_Init too many users (multithreading?)");
        return JEX_ERR_CALL_IN_PROGRESS;
    }
    int result;
    if (handle == nullptr) {
        /* Nowhere to hand a handle back: no record is opened. */
        QVTRACE(TRACE_EXIT, "QV_Init(): no place for the handle");
        // The result is set rather than returned, because the guard has been passed by now and the
        // way out must lead through CallEnded().
        result = JEX_ERR_INVALID_HANDLE;
    } else {
        result = DoInit(handle);
    }
    QVTRACE(TRACE_EXIT, "Leaving QV_Init()  return(auth status): %d", result);
    return CallEnded(result);
}

extern "C" int QV_Lock(QVI_HANDLE handle, const char *username)
{
    QVTRACE(TRACE_ENTRY, "Entering QV_Lock()");
    if (!CallBeginning()) {
        QVTRACE(TRACE_EXIT, "QV_Lock(): too many users (multithreading?)");
        return JEX_ERR_CALL_IN_PROGRESS;
    }
    const int result = DoLock(handle, username);
    QVTRACE(TRACE_DIAG, "Leaving QV_Lock() return(auth status): %d", result);
    // The caller receives what CallEnded() returns, while the trace line above shows the result of
    // the body.
    return CallEnded(result);
}

extern "C" int QV_Check(QVI_HANDLE handle, const char *passcode, const char *username)
{
    QVTRACE(TRACE_ENTRY, "Entering QV_Check()");
    if (!CallBeginning()) {
        QVTRACE(TRACE_EXIT, "QV_Check(): too many users (multithreading?)");
        return JEX_ERR_CALL_IN_PROGRESS;
    }
    const int result = DoCheck(handle, passcode, username);
    // The name is cut to 64 characters in the trace, and a null one is shown as empty because %s
    // must not be given a null pointer. DoCheck() has already received the pointer unchanged.
    QVTRACE(TRACE_DIAG, "QV_Check() : UserName %.64s %d", username != nullptr ? username : "", result);
    return CallEnded(result);
}

extern "C" int QV_Next(QVI_HANDLE handle, const char *nextcode)
{
    QVTRACE(TRACE_ENTRY, "Entering QV_Next()");
    if (!CallBeginning()) {
        QVTRACE(TRACE_EXIT, "QV_Next too many users (multithreading?)");
        return JEX_ERR_CALL_IN_PROGRESS;
    }
    const int result = DoNextPasscode(handle, nextcode);
    QVTRACE(TRACE_EXIT, "Leaving QV_Next() return(auth status): %d", result);
    // Every path behind a passed guard ends in CallEnded(); a return added between the two would
    // leave the call open.
    return CallEnded(result);
}

extern "C" int QV_Pin(QVI_HANDLE handle, const char *pin)
{
    QVTRACE(TRACE_ENTRY, "Entering QV_Pin()");
    if (!CallBeginning()) {
        QVTRACE(TRACE_EXIT, "QV_Pin(): too many users (multithreading?)");
        return JEX_ERR_CALL_IN_PROGRESS;
    }
    const int result = DoPin(handle, pin);
    QVTRACE(TRACE_EXIT, "Leaving QV_Pin() return(auth status): %d", result);
    return CallEnded(result);
}

extern "C" int QV_Close(QVI_HANDLE handle)
{
    QVTRACE(TRACE_ENTRY, "Entering QV_Close()");
    if (!CallBeginning()) {
        QVTRACE(TRACE_EXIT, "QV_Close(): too many users (multithreading?)");
        return JEX_ERR_CALL_IN_PROGRESS;
    }
    int result = DoClose(handle);
    // DoClose() reports success as 1, which is turned into WKM_OK for the caller. Other values are
    // traced as failures and passed on unchanged.
    if (result == 1)
        result = WKM_OK;
    else
        QVTRACE(TRACE_DETAIL, "QV_Close(): DoClose() failed returning %d", result);
    QVTRACE(TRACE_EXIT, "Leaving QV_Close() return: %d", result);
    return CallEnded(result);
}
