/* Checks applied to an accepted answer before its status is acted on:
 * storing a delivered node secret, comparing the node secret or the MAC that
 * a legacy answer carries. */
#ifndef JXMGTSUB_CHECKS_H
#define JXMGTSUB_CHECKS_H

#include "jxutil.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Stores the node secret that the answer delivers to a request that asked
 * for one, then clears wantsecret. */
void receiveNodeSecret(sUSER *pUser);

/* Legacy node-secret comparison against the node secret the request was
 * built with (none held then: the answer stands); a mismatch sets status 1
 * and wkmRet 24. */
void compareNodeSecrets(sUSER *pUser);

/* 0 when the request in flight was built without a node secret; 1 otherwise,
 * with the expected 8-byte MAC under that secret in bufMAC when the exchange
 * and status name a MAC function. */
int getMAC(sUSER *pUser, char *bufMAC);

/* Legacy MAC comparison; a mismatch sets status 1. */
void compareMAC(sUSER *pUser);

#ifdef __cplusplus
}
#endif

#endif
