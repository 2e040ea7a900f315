/* Authentication API of the client library: the calls a host program makes,
 * the handle of the user record, the PIN rules and the result codes.
 * Callable from C and C++. */
#ifndef JXEXPORT_H
#define JXEXPORT_H

#include <stdint.h>

/* Marks the calls that a shared build of the library exports; everything
 * else in the library is built hidden. */
#ifndef JEX_API
#if defined(__GNUC__)
#define JEX_API __attribute__((visibility("default")))
#else
#define JEX_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t QVI_HANDLE;          /* 0 is never a valid handle */
typedef QVI_HANDLE *LP_QVI_HANDLE;

/* PIN rules of the last new-PIN-required answer. */
typedef struct tagQV_PIN {
    char Min;            /* shortest PIN allowed */
    char Max;            /* longest PIN allowed */
    char Selectable;     /* PIN_SYSTEM_ONLY, PIN_SELECTABLE or PIN_USER_ONLY */
    char Alphanumeric;   /* non-zero: letters and digits; zero: digits only */
    char System[18];     /* the system-generated PIN, terminated; empty if none */
} QV_PIN;

/* PIN selection modes (QV_PIN.Selectable). */
#define PIN_SYSTEM_ONLY 0
#define PIN_SELECTABLE  1
#define PIN_USER_ONLY   2

/* Results of the calls and statuses of server answers share one space:
 * below 100 the outcomes of the dialogue, from 100 up the library's own. */
#define WKM_OK                    0
#define WKM_ACCESS_DENIED         1
#define JEX_SUCCESS               1
#define WKM_NEXT_CODE_REQUIRED    2
#define WKM_NEW_PIN_REQUIRED      5
#define WKM_NEW_PIN_ACCEPTED      6
#define WKM_NEW_PIN_REJECTED      7
#define WKM_TIME_OK               10
#define WKM_TIME_REQUEST_FAILED   23
#define WKM_INVALID_SERVER        24
#define WKM_OK_SEGMENTS           25
#define WKM_DOWNGRADE             26
#define WKM_LOCK_ACK              27
#define JEX_ERR_INVALID_HANDLE    101
#define JEX_ERR_NOT_INITIALIZED   102
#define JEX_NO_RESULT             150
#define JEX_ERR_CONFIG_FILE       201
#define JEX_ERR_CONFIG_INVALID    202
#define JEX_ERR_CLIENT_ADDRESS    206
#define JEX_ERR_USER_ALLOCATION   402
#define JEX_ERR_SOCKET            403
#define JEX_ERR_PIN_MODE          502
#define JEX_ERR_CALL_IN_PROGRESS  700
#define JEX_ERR_LOOP_LIMIT        751
#define JEX_ERR_INVALID_ARG       800
#define JEX_ERR_BAD_USERNAME      901
#define JEX_ERR_BAD_PASSCODE      902
#define JEX_ERR_BAD_NEXTCODE      903

JEX_API int QV_Init(LP_QVI_HANDLE handle);
JEX_API int QV_Lock(QVI_HANDLE handle, const char *username);
JEX_API int QV_Check(QVI_HANDLE handle, const char *passcode, const char *username);
JEX_API int QV_Next(QVI_HANDLE handle, const char *nextcode);
/* A null PIN cancels the PIN change. */
JEX_API int QV_Pin(QVI_HANDLE handle, const char *pin);
JEX_API int QV_Close(QVI_HANDLE handle);
JEX_API int JexGetPinParams(QVI_HANDLE handle, QV_PIN *pin);

#ifdef __cplusplus
}
#endif

#if defined(__cplusplus) && __cplusplus >= 201103L
static_assert(sizeof(QV_PIN) == 22, "QV_PIN is the same on every target");
#endif

#endif
