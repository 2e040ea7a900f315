/* Server choice, suspension and the load-balance events.
 *
 * The chooser weighs the entries of the server table by run priority, taken
 * either from the options file (static priorities) or from the measured
 * proximity of each server; it suspends entries that keep failing and brings
 * them back with a growing back-off.  The load-balance events are the one
 * way the engine reports sends, answers and time-outs to the server table. */
#ifndef LOADBAL_H
#define LOADBAL_H

#include "qv_types.h"
#include "jxutil.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Load-balance events: first argument of set_load_balance_event ------ */

#define LB_EVENT_NEW_SERVER_LIST 1   /* second argument: 0, unused */
#define LB_EVENT_SERVER_STATUS   2   /* second argument: the entry index (int) */
#define LB_EVENT_AUTH_OK         3   /* second argument: sUSER* (also 5 to 10) */
#define LB_EVENT_TIME_RESPONSE   5
#define LB_EVENT_LOCK_ACK        6
#define LB_EVENT_DATA_RECEIVED   7
#define LB_EVENT_DATA_SENT       8
#define LB_EVENT_RECEIVE_TIMEOUT 10

/* Turnaround bytes are tenths of a second: 0 not measured, 1 also for less
 * than a tenth, 255 for 25.5 seconds or more. */
#define LB_TURNAROUND_NONE 0
#define LB_TURNAROUND_MAX  255

/* Reports one event to the server table; never fails towards its caller. */
void set_load_balance_event(int event, ...);

/* Takes the send stamp of the record (seconds and milliseconds of one clock
 * reading).  A record whose seconds field is 0 carries no stamp. */
void set_timestamp(sUSER *pUser);

/* Measures the answer that has just arrived against the send stamp, stores
 * the clamped turnaround in turnaround_time and returns the tenths before
 * clamping, or 0 when nothing was measured. */
QV_I32 get_turnaround_time(sUSER *pUser);

/* ---- Server chooser ----------------------------------------------------- */

/* Chooses a table entry for a request of the current configuration; always a
 * valid index (0 when nothing better is found).  retry_another asks for an
 * entry other than pUser->server_idx and counts a failure against it. */
int get_server_idx(sUSER *pUser, QV_BOOL retry_another);

/* Recomputes every run priority and the totals of the chooser. */
void EvaluateServers(void);

/* Suspends entry idx (no effect on an empty entry or within 40 seconds of
 * its previous suspension). */
void suspend_server(int idx);

/* Applies the status a server reported for entry idx to its flags; 1 when
 * that is a change worth saving, else 0. */
int set_changed_server_status(int idx, QV_BOOL from_list);

/* Sets or clears SRVR_LOCAL of entry idx from its active address. */
void Test_Local(int idx);

/* Whether the chooser wants a time request: never. */
QV_BOOL NeedTimeReq(void);

/* Steps of the chooser, also callable on their own. */
void set_run_priorities(void);
void set_run_priorities_by_proximity(void);
void test_unsuspend(int idx);
int recover_suspended(void);   /* an entry index, or -1 */

/* ---- Process-wide state of the chooser ---------------------------------- */

extern QV_BOOL bEvaluateServers;          /* recompute before the next choice */
extern QV_BOOL bNeedListOfServers;        /* the next authentication request asks for the list */
extern int gSelectedServers;              /* entries of run priority 2 or more */
extern int gEmergencyServers;             /* entries of run priority 1 */
extern int gTotalSelectedRunPriorities;   /* sum of the run priorities of 2 or more */
extern int unknown_server_log_count;      /* MSGID_UNKNOWN_OPTS_SERVER events written */

#ifdef __cplusplus
}
#endif

#endif
