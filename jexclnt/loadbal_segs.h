/* Request and answer segments of the current protocol, and the merge of a
 * server list into the server table. */
#ifndef LOADBAL_SEGS_H
#define LOADBAL_SEGS_H

#include "qvproto.h"
#include "jxutil.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes a request segment header of this type and zeroes its body. */
void set_seghdr(WKM_SEG_HDR *pSegHdr, unsigned char type);

/* Appends the server-list, server-status and capability requests the table
 * calls for behind the segcount segments already in the authentication
 * request in reqmsg.  Always 0. */
int add_request_segs(sUSER *pUser);

/* Walks and applies the segments of the accepting answer in respmsg: 0 when
 * all were walked, -1 when an invalid segment stopped the walk. */
int get_response_segs(sUSER *pUser);

/* -1 when the segment at pSegHdr, header and body, does not lie wholly inside
 * the 436 bytes of the answer pOK2; 0 otherwise. */
int test_resp_segfit(WKM_SEG_HDR *pSegHdr, WKM_OK_MSG_2 *pOK2);

/* Merges the aliases 1..9 of entry idx2 into entry idx. */
void merge_aliases(int idx, int idx2);

/* Merges the 11 list entries at pServer_first into the server table; the
 * address of each list entry used is set to 0. */
void process_server_info(SERVER_INFO *pServer_first);

/* Keeps (marked) or deletes one entry that a server list did not name. */
void process_unmatched_server(int idx);

/* Replaces the list-given aliases of entry idx by those of the list entry. */
void AddServerListAliases(int idx, SERVER_INFO *pServer);

#ifdef __cplusplus
}
#endif

#endif
