/* Packet layer of the current protocol (version 5): builds the protected
 * 508-byte requests and decides whether a datagram that arrived is an
 * acceptable answer to the request in flight. */
#ifndef UDPMSG_H
#define UDPMSG_H

#include "qv_types.h"
#include "qvproto.h"
#include "jxutil.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Builds the request of kind type (91, 101, 120, 2 or 5) in reqmsg, with its
 * trailer, and protects it with ciphersuite 2.  A record of protocol 2 goes
 * to BuildPacket_legacy, whose result is returned.  0 built; 1 name lock
 * asked while no node secret is held (nothing built); -1 a kind this layer
 * does not build.  When the protection fails the result is still 0, but the
 * request is wiped and reqlen is 0, so the network layer refuses to send it. */
int BuildPacket(int type, sUSER *pUser);

/* Fills reqmsg bytes length..507 with random bytes, keeps bytes
 * length..length+7 as the record's nonce and writes the CRC of bytes
 * 0..length+7 big-endian at length+8.  Returns the address of byte
 * length+12, the end of the trailer. */
char *add_trailer(sUSER *pUser, int length);

/* 1 when the answer in respmsg carries the kept nonce and a right CRC at the
 * trailer place its request kind and status call for, else 0. */
int check_trailer(sUSER *pUser);

/* Judges the packet_size bytes received into respmsg: 1 accepted (unprotected
 * in place, its status possibly forced to 1), 0 rejected.  124 bytes go to
 * the legacy rules; a datagram shorter than its header is rejected. */
int decrypts_ok(sUSER *pUser, int packet_size);

/* Protect / unprotect the length bytes at start, inside the 508-byte msg,
 * with ciphersuite 2 under the keylength bytes at key.  1 done (for
 * decrypt_data: and the MAC was right), 0 otherwise. */
int encrypt_data(WKM_MSG_ALL *msg, void *start, int length, void *key, int keylength);
int decrypt_data(WKM_MSG_ALL *msg, void *start, int length, void *key, int keylength);

#ifdef __cplusplus
}
#endif

#endif
