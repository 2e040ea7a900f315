/* The PIN rules handed to the caller, and the check of a new PIN against
 * them. */
#include "jxexport.h"

#include <ctype.h>
#include <string.h>

#include "jxmgt.h"
#include "jxtrace.h"

extern "C" int JexGetPinParams(QVI_HANDLE handle, QV_PIN *pin)
{
    QVTRACE(TRACE_ENTRY, "Entering JexGetPinParams()");
    // Once CallBeginning has succeeded, every return must pass through CallEnded, or the counter
    // stays raised and later guarded calls are refused. The refusal itself returns directly,
    // because CallBeginning has already taken its own count back.
    if (!CallBeginning()) {
        QVTRACE(TRACE_EXIT, "JexGetPinParams too many users (multithreading?)");
        return JEX_ERR_CALL_IN_PROGRESS;
    }
    sUSER *pCurr = nullptr;
    const int found = GetUserAddressFromHandle(handle, &pCurr);
    if (found != JEX_SUCCESS) {
        QVTRACE(TRACE_EXIT, "Leaving JexGetPinParams(): %s", "invalid handle");
        return CallEnded(found);
    }
    if (pin == nullptr) {
        QVTRACE(TRACE_EXIT, "Leaving JexGetPinParams(): %s", "no place for the PIN rules");
        return CallEnded(JEX_ERR_INVALID_HANDLE);
    }
    pin->Min = pCurr->min_pin_len;
    pin->Max = pCurr->max_pin_len;
    pin->Selectable = pCurr->user_selectable;
    pin->Alphanumeric = pCurr->alphanumeric;
    // strnlen bounds the copy even if the record's PIN fills its field without a terminator.
    const size_t n = strnlen(pCurr->system_pin, JEX_CODE_LEN);
    memset(pin->System, 0, sizeof pin->System);
    memcpy(pin->System, pCurr->system_pin, n);
    QVTRACE(TRACE_EXIT, "Leaving JexGetPinParams() return: JEX_SUCCESS");
    return CallEnded(JEX_SUCCESS);
}

extern "C" char JexValidPin(sUSER *pCurr, const char *pin)
{
    if (pCurr == nullptr || pin == nullptr)
        return 0;
    /* A PIN the record cannot hold is refused, never cut short. */
    const size_t n = strnlen(pin, JEX_CODE_LEN + 1);
    if (n > JEX_CODE_LEN)
        return 0;
    // Plain char is signed on some targets and unsigned on others; the cast makes a stored 0xFF
    // read as -1 everywhere. With limits 4 and 8, lengths 4 to 8 go on to the character check.
    if ((int)n < (int)(signed char)pCurr->min_pin_len || (int)n > (int)(signed char)pCurr->max_pin_len)
        return 0;
    const bool alnum = pCurr->alphanumeric != 0;
    for (size_t i = 0; i < n; ++i) {
        // The ctype functions are undefined for negative values other than EOF, hence the unsigned
        // char.
        const int c = (unsigned char)pin[i];
        if (alnum ? !isalnum(c) : !isdigit(c))
            return 0;
    }
    return 1;
}
