/* Expected MACs of the servers' legacy answers, one builder per kind of
 * answer.  Each assembles its input from fields of the request that was sent
 * and of the answer that came back and runs vKORV_DESMAC over it, keyed with
 * the first 8 bytes of the node secret.  Every input ends with the same
 * 18-byte tail: client address (4, as stored), client UDP port (2, as
 * stored), the request's tSecRespMAC and u32MSecRespMAC (4 + 4, as they
 * stand) and the answer's status (4, as received). */
#ifndef PROTO_MAC_H
#define PROTO_MAC_H

#include <netinet/in.h>

#include "qvmac.h"
#include "qvproto.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Lengths of the MAC inputs. */
#define MAC_TAIL_LEN        18
#define MAC_AUTH_OK_LEN     146 /* answer shell, request username, tail */
#define MAC_AUTH_2STEP_LEN  82  /* request username, tail */
#define MAC_NEXT_CODE_LEN   82  /* answer bytes 12..75, tail */
#define MAC_NEW_PIN_LEN     82  /* answer bytes 12..75, tail */
#define MAC_VALID_ADMIN_LEN 26  /* u32UserNum, u32Type, tail */

/* puRequest: the request as built, before encryption; puResponse: the answer
 * as received and deciphered.  Each writes 8 bytes to pauchMAC. */

/* Authentication request (WKM_AUTH_MSG_3) answered with status 0. */
void vQV_WKM_REQ_AUTH_OK_MAC(const unsigned char *pauchNodeSecret, const struct in_addr sReqAddr,
                             const unsigned short usUDPPort, const WKM_MSG *puRequest,
                             const WKM_MSG_ALL *puResponse, unsigned char *pauchMAC);

/* Authentication request answered with status 2 or 5. */
void vQV_WKM_REQ_AUTH_2_STEP_MAC(const unsigned char *pauchNodeSecret,
                                 const struct in_addr sReqAddr, const unsigned short usUDPPort,
                                 const WKM_MSG *puRequest, const WKM_MSG_ALL *puResponse,
                                 unsigned char *pauchMAC);

/* Next-tokencode request (WKM_NEXT_MSG_2). */
void vQV_WKM_NEXT_CODE_MAC(const unsigned char *pauchNodeSecret, const struct in_addr sReqAddr,
                           const unsigned short usUDPPort, const WKM_MSG *puRequest,
                           const WKM_MSG_ALL *puResponse, unsigned char *pauchMAC);

/* New-PIN request (WKM_PIN_MSG_2). */
void vQV_WKM_NEW_PIN_MAC(const unsigned char *pauchNodeSecret, const struct in_addr sReqAddr,
                         const unsigned short usUDPPort, const WKM_MSG *puRequest,
                         const WKM_MSG_ALL *puResponse, unsigned char *pauchMAC);

/* Administrator request (WKM_ADMIN_MSG) and its answer (WKM_ADMIN_RESP). */
void vQV_WKM_VALID_ADMIN_MAC(const unsigned char *pauchNodeSecret, const struct in_addr sReqAddr,
                             const unsigned short usUDPPort, const WKM_MSG *puRequest,
                             const WKM_MSG_ALL *puResponse, unsigned char *pauchMAC);

#ifdef __cplusplus
}
#endif

#endif
