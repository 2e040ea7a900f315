/* Packet layer of the 124-byte legacy layout: builds every legacy request and
 * judges every 124-byte answer. */
#ifndef UDPMSG_LEGACY_H
#define UDPMSG_LEGACY_H

#include "qv_types.h"
#include "jxutil.h"

#ifdef __cplusplus
extern "C" {
#endif


/* Builds the request of kind `type` (101, 120, 2, 5, 103, 104, 105, 102, 121,
 * 122, 123) in reqmsg.  0 built; -1 a kind it does not build, or a request
 * that cannot be protected (a stamped next-tokencode or new-PIN request while
 * no node secret is held): reqlen is then 0 and nothing may be sent. */
int BuildPacket_legacy(int type, sUSER *pUser);

/* Sets the status of the answer in respmsg to access denied: an answer that
 * is taken although it does not open under the key it should count as a
 * denial (both packet layers). */
void force_access_denied(sUSER *pUser);

/* 1 when the 124-byte answer in respmsg is accepted (deciphered where the
 * rules say, its status possibly forced to 1), 0 when it is rejected. */
int decrypts_ok_legacy(sUSER *pUser);

/* Complete and encipher a stamped next-tokencode / new-PIN request. */
void DoProtoMacNextCode_legacy(sUSER *pUser, char *nodeSecret, QV_U32 tSec, QV_U32 tMicroSec);
void DoProtoMacNewPin_legacy(sUSER *pUser, char *nodeSecret, QV_U32 tSec, QV_U32 tMicroSec);

/* Looks up the node secret for the request being built and records the
 * outcome in reqsecretheld and reqsecret (wiped when none is held); returns
 * reqsecretheld.  Both builders call it once per build. */
int record_request_secret(sUSER *pUser);

/* Wipes that record: no request built under a node secret is in flight. */
void forget_request_secret(sUSER *pUser);

/* One reading of the time of day: seconds cut to 32 bits, microseconds. */
void GetSecAndUSec(QV_U32 *tSec, QV_U32 *tMicroSec);

#ifdef __cplusplus
}
#endif

#endif
