/* Discovery of the host's own IPv4 address, and the host's address list. */
#ifndef JXADDR_H
#define JXADDR_H

#include <stddef.h>

#include "qv_types.h"
#include "qvi_type.h"

#ifdef __cplusplus
extern "C" {
#endif

#define JEX_NO_ADDRESS        0xFFFFFFFFUL /* result value: no address */
#define JEX_HOSTNAME_LEN      256
#define JEX_MAX_HOST_ADDRS    64  /* addresses taken from one name lookup */
#define JEX_ECHO_PORT         7
#define JEX_ECHO_SOCKET_TRIES 30  /* probe socket attempts for one server */
#define JEX_ECHO_SOCKET_PAUSE_MS 2

/* The host's addresses (network order) in resolver order; filled by
 * GetAddressList, read by the server chooser. */
extern ULONG *AddrList;
extern int AddrListLen;

/* Fills AddrList and AddrListLen from the addresses of the host name; on a
 * failure the list stays as it was. */
void GetAddressList(void);

/* The address of the list whose reverse name is the host name (scanning from
 * the last entry), else the first entry, or 0xFFFFFFFF for an empty list.
 * *lpfMultiHomed is 0 exactly when the list has one address and the host
 * name could be read, else 1. */
ULONG GetMyHostAddress(QV_BOOL *lpfMultiHomed);

/* The client address (0xFFFFFFFF when none): the host-list choice, or on a
 * host with several addresses and UseEchoService set, the local address of a
 * TCP connection to the echo port of a configured server. */
ULONG FindMyAddress(void);

/* Frees AddrList and sets AddrListLen to 0 (tests, shutdown). */
void jex_clear_address_list(void);

#ifdef __cplusplus
}
#endif

#endif
