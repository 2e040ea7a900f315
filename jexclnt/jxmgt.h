/* Exchange engine: the exchange loop, the answer dispatch and the call
 * bodies.  The user states and exchange states it steps are in jxutil.h. */
#ifndef JXMGT_H
#define JXMGT_H

#include <sys/time.h>

#include "qv_types.h"
#include "qvi_type.h"
#include "jxutil.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Exchange loop ------------------------------------------------------ */

#define JEX_EXCHANGE_PASSES   30    /* passes of one exchange */
#define JEX_EXCHANGE_WAIT_MS  1000  /* receive wait of one pass */

/* Kind of authentication request DoStateCheck builds for val 3; any other
 * val builds the client-authentication kind. */
#define JEX_CHECK_ORDINARY 3

/* Receive wait of one pass (1 second); set before every wait. */
extern struct timeval selectTimeout;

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
