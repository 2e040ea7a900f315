/* Utilities of the client core and the user record. */
#ifndef JXUTIL_H
#define JXUTIL_H

#include <netinet/in.h>
#include <stddef.h>
#include <time.h>

#include "qv_types.h"
#include "qvproto.h"
#include "jxexport.h"
#include "jxinit.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when var is present in the environment (an empty value counts), else 0. */
QV_BOOL IsEnvironmentVariableSet(const char *var);

/* The value of an environment variable that names a path, or null; a
 * set-uid or set-gid process gets null, so it falls back to its defaults. */
const char *GetPathEnvironmentVariable(const char *var);

/* ---- Handle and user record --------------------------------------------- */

/* The handle QVI_HANDLE and the results of the user record calls
 * (JEX_SUCCESS, JEX_ERR_INVALID_HANDLE, JEX_NO_RESULT, JEX_ERR_INVALID_ARG)
 * are those of the authentication API in jxexport.h; JEXCALLBACK is the
 * shutdown call's, in jxinit.h. */

/* ---- User states, the field userState ---------------------------------- */

#define STATE_INIT                   1
#define STATE_INIT_DONE              2
#define STATE_CHECK                  3
#define STATE_CHECK_DONE             4
#define STATE_NEXT                   5
#define STATE_NEXT_DONE              6
#define STATE_PIN                    7
#define STATE_PIN_DONE               8
#define STATE_CLIENT_CHECK           9
#define STATE_LOCK                  10
#define STATE_LOCK_DONE             11
#define STATE_CLIENT_LOG            12
#define STATE_CLIENT_LOG_DONE       13
#define STATE_CLIENT_USER_CHECK     14
#define STATE_CLIENT_USER_CHECK_DONE 15
#define STATE_CLIENT_ENABLE         16
#define STATE_CLIENT_ENABLE_DONE    17
#define STATE_SHELL_REQ             18
#define STATE_SHELL_REQ_DONE        19
#define STATE_NET_SEND             101
#define STATE_NET_WAITING          102
#define STATE_NET_ABORTED          103
#define STATE_NET_DONE             104
#define STATE_AUTH_DONE            105

/* ---- Exchange states, the field mgtState -------------------------------- */

/* Request kinds in flight. */
#define MGT_TIME_REQ              1001
#define MGT_AUTH_REQ              1002
#define MGT_NEXT_CODE_REQ         1003
#define MGT_NEW_PIN_REQ           1004
#define MGT_PIN_CANCEL_REQ        1005
#define MGT_LOG_REQ               1006
#define MGT_SUSPECT_REQ           1007
#define MGT_NAME_LOCK_REQ         1008
/* Reserved kinds that no call starts. */
#define MGT_CLIENT_LOG_REQ        1009
#define MGT_CLIENT_USER_CHECK_REQ 1010
#define MGT_CLIENT_ENABLE_REQ     1011
#define MGT_SHELL_REQ             1012
/* Recorded outcomes. */
#define MGT_PIN_ACCEPTED          2002
#define MGT_PIN_REJECTED          2003
#define MGT_USER_OK               2008
#define MGT_NEW_PIN_SYSTEM_ONLY   2009
#define MGT_NEW_PIN_SELECTABLE    2010
#define MGT_NEW_PIN_USER_ONLY     2011
#define MGT_NEXT_CODE             2012
#define MGT_LOCK_DONE             2017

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
