/* Network layer of the engine: the user record's UDP socket, the sends of a
 * built request to the addresses of its table entry, the receipt of answers
 * and the matching of their source to a table entry, and the diagnostic dump
 * of a request. */
#ifndef JXNETSUB_IO_H
#define JXNETSUB_IO_H

#include <netinet/in.h>

#include "qv_types.h"
#include "qvi_type.h"
#include "qvproto.h"
#include "jxutil.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef JEX_IN_ADDR_DEFINED
#define JEX_IN_ADDR_DEFINED
typedef struct in_addr IN_ADDR;
#endif

/* Datagrams still queued on the socket that the first send of a new request
 * discards at most (answers left over from an earlier exchange). */
#define JEX_DRAIN_MAX 64

/* Creates and binds the record's UDP socket (any local address, a port of
 * the system's choice) and fills net_addr with that port and the client
 * address my_addr.  1 on success; 0 on failure (a socket that was created
 * stays in sock for the caller to close). */
int CreateSocket(sUSER *pUser);

/* Sends the built request.  0 sent (STATE_NET_WAITING, timelimit set);
 * 1 not sent (STATE_NET_ABORTED), also for a request of length 0. */
int SendPacket(sUSER *pCurr);

/* Sends the request to the addresses of entry server_idx; true when at
 * least one send delivered the whole request. */
QV_BOOL SendToServers(sUSER *pCurr);

/* One send of the request to addr (network order); address 0 is refused. */
QV_BOOL SendToSingleServer(sUSER *pCurr, QV_U32 addr);

/* Receives one datagram and judges it; true when it was accepted as the
 * answer (server_idx, AuthServer, status and respcopy are then set). */
BOOL CheckResponse(sUSER *pCurr);

/* True when addr is the primary or an alias address of entry idx; the
 * entry's detected_addr is then set to addr. */
QV_BOOL CheckServerAddress(IN_ADDR addr, int idx);

/* Developer dumps to standard output: a datagram header, and the record's
 * last request as built (unencrypted_req). */
void displayMsgHeader(WKM_MSG_HDR *hdr);
void displayMsgPacket(sUSER *pUser);

#ifdef __cplusplus
}
#endif

#endif
