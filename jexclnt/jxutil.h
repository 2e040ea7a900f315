/* Utilities of the client core and the user record. */
#ifndef JXUTIL_H
#define JXUTIL_H

#include <netinet/in.h>
#include <stddef.h>
#include <time.h>

#include "qv_types.h"
#include "qvproto.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when var is present in the environment (an empty value counts), else 0. */
QV_BOOL IsEnvironmentVariableSet(const char *var);

/* The value of an environment variable that names a path, or null; a
 * set-uid or set-gid process gets null, so it falls back to its defaults. */
const char *GetPathEnvironmentVariable(const char *var);

/* ---- Results of the user record calls ----------------------------------- */

#ifndef JEX_SUCCESS
#define JEX_SUCCESS 1
#endif
#ifndef JEX_ERR_INVALID_HANDLE
#define JEX_ERR_INVALID_HANDLE 101
#endif
#ifndef JEX_NO_RESULT
#define JEX_NO_RESULT 150
#endif
#ifndef JEX_ERR_INVALID_ARG
#define JEX_ERR_INVALID_ARG 800
#endif

/* ---- Handle and user record --------------------------------------------- */

/* Opaque handle of the user record; 0 is never a valid handle. */
typedef QV_I32 QVI_HANDLE;
typedef QVI_HANDLE *LP_QVI_HANDLE;

/* Caller-supplied clean-up routine of the shutdown call (must be null). */
typedef void (*JEXCALLBACK)(void);

/* One 16-byte code of the 80-byte passcode block. */
typedef char passkey[16];

#define JEX_USERNAME_LEN 64  /* longest user name */
#define JEX_CODE_LEN     16  /* longest passcode, PIN or tokencode */
#define JEX_SHELL_LEN    64
#define JEX_STEAL_CHECKS  3
#define JEX_PASSKEYS      5

/* Suspicion entry of a denied legacy attempt. */
typedef struct {
    QV_I32  key;
    QV_CHAR pin;
    QV_CHAR prn[16];
} STEAL_CHECK;

/* The whole per-user state of the library's one user dialogue.  It lives in
 * memory only, so its layout follows the build. */
typedef struct {
    QV_CHAR userName[JEX_USERNAME_LEN + 1];
    QV_CHAR userPasscode[JEX_CODE_LEN + 1];
    QV_CHAR userPin[JEX_CODE_LEN + 1];
    QV_CHAR userNext[JEX_CODE_LEN + 1];
    QV_CHAR pinCanceled;
    QV_UCHAR user_client_addr[4];
    QV_I32  client_log_code;
    QV_I32  wkmRet;
    QV_U32  userState;
    QV_U32  mgtState;
    QV_U32  numMsgSnd;
    QV_U32  numMsgRcv;
    QV_U32  numSyntaxErr;
    time_t  last_access_time;
    QV_I32  passcode_time;
    QV_CHAR validated_passcode[JEX_CODE_LEN + 1];
    QV_CHAR shell[JEX_SHELL_LEN + 1];
    QV_I32  time_delta;
    QV_I32  io_timeout;
    QV_CHAR system_pin[JEX_CODE_LEN + 1];
    QV_CHAR min_pin_len;
    QV_CHAR max_pin_len;
    QV_CHAR user_selectable;
    QV_CHAR alphanumeric;
    STEAL_CHECK steal_check[JEX_STEAL_CHECKS];
    QV_CHAR protocol_version;
    QV_BOOL downgraded;
    QV_BOOL bAutodetectAllowed;
    int     sock;
    int     msg_type;
    int     retry_type;
    int     net_timeout;
    int     server_idx;
    int     timeout;
    int     maxretries;
    QV_BOOL bCallBackReturnSet;
    int     CallBackReturn;
    passkey wpcodes[JEX_PASSKEYS];
    struct sockaddr_in net_addr;
    struct sockaddr_in DestAddress;
    QV_U32  reqlen;
    WKM_MSG_ALL reqmsg;
    WKM_MSG_ALL unencrypted_req;
    WKM_MSG_ALL respmsg;
    WKM_MSG_ALL respcopy;
    char    nonce[8];
    QV_I32  status;
    int     trycount;
    QVI_HANDLE qviHandle;
    char    pin[JEX_CODE_LEN + 1];
    char    prn[JEX_CODE_LEN + 1];
    QV_BOOL authretrysame;
    QV_BOOL nextauthsame;
    QV_BOOL wantsecret;
    /* What the build of the request in flight found: reqsecretheld 1 when a
     * node secret was held (and reqsecret is that secret, the key of every
     * layout that keys on it), 0 when the request was made without one (the
     * passcode block keys it).  Its answer is judged by these, never by a
     * node secret read after the request went out. */
    QV_BOOL reqsecretheld;
    char    reqsecret[16];
    QV_I32  twoStep;
    QV_I32  netcount;
    QV_I32  timelimit;
    QV_I32  seconds;
    QV_I32  milliseconds;
    QV_UCHAR turnaround_time;
} sUSER;

#ifdef __cplusplus
static_assert(sizeof(passkey[JEX_PASSKEYS]) == 80, "passcode block is 80 bytes");
static_assert(sizeof(WKM_MSG_ALL) == 508, "datagram union is 508 bytes");
#endif

/* The process's one user record, and the pointer to it (null until the
 * first allocation, then always &CurrentUser). */
extern sUSER CurrentUser;
extern sUSER *pCurrentUser;

/* Clears the record and hands it out with a fresh handle, STATE_INIT and a
 * random passcode block; null while a handle is live. */
sUSER *AllocateNewUser(void);

/* JEX_SUCCESS with *ppFound set to the record of qviHandle, or
 * JEX_ERR_INVALID_HANDLE with *ppFound null (also before start-up). */
QV_I32 GetUserAddressFromHandle(QVI_HANDLE qviHandle, sUSER **ppFound);

/* Closes the record's socket and clears it (which frees it): 1, or
 * JEX_ERR_INVALID_ARG when pUser is not the current record. */
QV_I32 DelCurrentUser(sUSER *pUser);

void setUserState(sUSER *pCurr, int state);
void setMgtState(sUSER *pCurr, int state);

/* A new handle, never 0. */
QVI_HANDLE getUserHandle(void);

/* Test seam: sets the two handle counters (handleseq, handleseq2). */
void jex_set_handle_counters(QV_I32 seq, QV_I32 seq2);

/* Name of a user state such as "STATE_INIT", or "Unknown state". */
const char *getUserStateName(int state);

/* Copies src up to its first zero byte, at most max characters, into dst
 * (max + 1 bytes) and terminates it. */
void jex_copy_text(char *dst, const void *src, size_t max);

/* Copies at most size characters of text into a fixed field of size bytes,
 * zero-padding the rest (a text that fills it is not terminated). */
void jex_put_text(void *field, size_t size, const char *text);

/* Null-pointer tests: 1 exactly when ptr is null; bytes is not used. */
QV_BOOL qvIsBadCodePtr(JEXCALLBACK ptr);
QV_BOOL qvIsBadReadPtr(const void *ptr, QV_U32 bytes);
QV_BOOL qvIsBadWritePtr(void *ptr, QV_U32 bytes);
QV_BOOL qvIsBadStringPtr(const char *ptr, QV_U32 bytes);

#ifdef __cplusplus
}
#endif

#endif
