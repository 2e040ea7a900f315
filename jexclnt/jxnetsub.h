/* Network layer of the engine: binding of a request to a server table entry,
 * the move of a repeated request to another entry (failover), and the record
 * of which entry answered last. */
#ifndef JXNETSUB_H
#define JXNETSUB_H

#include "qv_types.h"
#include "qvi_type.h"
#include "jxutil.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Retry types, the field retry_type of the user record. */
#define RETRY_OTHER_SERVER 3   /* a repeat may go to another table entry */
#define RETRY_SAME_SERVER  4   /* every repeat goes to the same entry */

/* The master and the slave of a legacy configuration: the partner send and
 * the failover of that configuration alternate between these two entries. */
#define WKM_MASTER_IDX 0
#define WKM_SLAVE_IDX  1

/* Whether the configuration is the legacy one (configured protocol 2): no
 * chooser, no load-balance bookkeeping of sends and answers, master and
 * slave. */
int legacy_configuration(void);

/* Judgement of the last datagram the network layer received: accepted or
 * not, and the table index of the last accepted one.  Process-wide: in the
 * legacy configuration they carry the answering entry from one request (and
 * one user record) to the next. */
extern BOOL AuthSucceed;   /* false at start */
extern int AuthServer;     /* 0 at start */

/* Binds the request about to be sent: with get_new_server a new entry is
 * taken (the chooser in the current configuration; in the legacy one the
 * entry of the last accepted answer, else entry 0), otherwise server_idx
 * stays.  Always resets the destination (AF_INET, wkmport, 255.255.255.255,
 * filled in by every send) and the send count. */
void InitPacket(sUSER *pCurr, QV_BOOL get_new_server);

/* The packet builders' binding of a request of kind request_kind
 * (JEX_KIND_*): gives it the retry type and the binding its kind calls for
 * in the current protocol, or with legacy in protocol 2, keeps the record's
 * nextauthsame and authretrysame, and calls InitPacket.  node_secret_held
 * matters only to a legacy authentication request.  Returns 0, or -1 for a
 * kind that protocol does not send (nothing is changed then). */
int BindRequest(sUSER *pCurr, int request_kind, QV_BOOL legacy, QV_BOOL node_secret_held);

/* The moving-on step, run by the exchange loop before a request is sent
 * again: reports the receive time-out (LB_EVENT_RECEIVE_TIMEOUT, which may
 * suspend the entry) and, for RETRY_OTHER_SERVER, moves the record to
 * another entry: the chooser's (which counts the failure) in the current
 * configuration, the partner of master and slave in the legacy one.  The
 * send count runs on across entries. */
void BumpValues(sUSER *pCurr);

#ifdef __cplusplus
}
#endif

#endif
