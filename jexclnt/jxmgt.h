/* Exchange engine: the user states (userState) and the exchange states
 * (mgtState) of the user record. */
#ifndef JXMGT_H
#define JXMGT_H

#include <sys/time.h>

#include "qv_types.h"
#include "qvi_type.h"
#include "jxutil.h"

#ifdef __cplusplus
extern "C" {
#endif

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

/* ---- Exchange loop ------------------------------------------------------ */

#define JEX_EXCHANGE_PASSES   30    /* passes of one exchange */
#define JEX_EXCHANGE_WAIT_MS  1000  /* receive wait of one pass */

/* Kind of authentication request DoStateCheck builds for val 3; any other
 * val builds the client-authentication kind. */
#define JEX_CHECK_ORDINARY 3

/* Receive wait of one pass (1 second); set before every wait. */
extern struct timeval selectTimeout;

/* Test seam: the receive wait of one pass in milliseconds; 0 or less
 * restores the one second. */
void jex_set_exchange_wait_ms(int ms);

/* Steps the record's state machine from the user state of its request until
 * an outcome is recorded (its result) or 30 passes are spent (751). */
int DoSendsAndReceives(sUSER *pCurr);

/* State steps: prepare the request of the user state and have it built. */
void DoStateInit(sUSER *pCurr);
void DoStateLock(sUSER *pCurr);
void DoStateCheck(sUSER *pCurr, int val);
void DoStatePin(sUSER *pCurr);
void DoStateNext(sUSER *pCurr);
/* An exchange that got no usable answer. */
void DoNetIOAborted(sUSER *pCurr);

/* ---- Answer dispatch and outcomes --------------------------------------- */

/* Last clock offset received (server minus local, seconds) and whether one
 * was received; kept for diagnostics only. */
extern INT32BIT g_time_delta;
extern QV_BOOL g_got_time_delta;

/* Offset of the server time in the time, downgrade and name-lock answers. */
#define WKM_ANSWER_TIME_OFFSET 12

/* Sets the record's clock offset from a server time (seconds since 1970);
 * a zero time leaves it as it was. */
void SetClockOffset(sUSER *pCurr, UINT32BIT serverTime);

void DoNetIODone(sUSER *pCurr);
/* Records the outcome: user state and result (25 is reported as 0). */
void DoCallBack(sUSER *pCurr, DWORD userState, INT32BIT result);
/* Records access denied (24 while wkmRet holds 24). */
void DoAccessDenied(sUSER *pCurr, DWORD userState);
void DoInitDone(sUSER *pCurr);
void DoLockDone(sUSER *pCurr);
void DoUserIsOK(sUSER *pCurr);
void DoNextCodeRequired(sUSER *pCurr);
void DoNewPinRequired(sUSER *pCurr);
void DoSuspectCheck(sUSER *pCurr);

/* ---- Call guard and call bodies ----------------------------------------- */

/* Number of admitted calls in progress (changed atomically). */
extern int CallInProgress;

/* 1 admitted, 0 refused (another call is in progress). */
QV_BOOL CallBeginning(void);
/* Ends an admitted call; returns result unchanged. */
int CallEnded(int result);

int DoInit(QVI_HANDLE *handle);
int commonJexInit(QVI_HANDLE *handle);
int DoLock(QVI_HANDLE handle, const QV_CHAR *username);
int DoCheck(QVI_HANDLE handle, const char *passcode, const char *username);
int DoNextPasscode(QVI_HANDLE handle, const QV_CHAR *nextcode);
int DoPin(QVI_HANDLE handle, const QV_CHAR *pin);
int DoPinCancel(sUSER *pCurr);
int DoClose(QVI_HANDLE handle);

/* 1 when the PIN keeps the record's PIN rules (and fits the record), else 0. */
char JexValidPin(sUSER *pCurr, const char *pin);

#ifdef __cplusplus
}
#endif

#endif
