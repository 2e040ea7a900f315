/* Answer checks of the node secret and of the legacy answer MACs.
 *
 * "A node secret is held" means here what the build of the request in
 * flight found (reqsecretheld, reqsecret): the answer belongs to that
 * request, and a node secret file that appeared after it went out (stored
 * by another process of this host) must not change how it is judged. */
#include "jxmgtsub_checks.h"

#include <string.h>

#include "jex_bytes.h"
#include "jex_secret.h"
#include "jxtrace.h"
#include "proto_mac.h"
#include "qvdiskio.h"
#include "qvproto.h"

#define NO_FIELD (-1)

static const unsigned char *resp_bytes(const sUSER *pUser)
{
    return (const unsigned char *)&pUser->respmsg;
}

/* Offset of the 16-byte node secret field by the answer's status. */
static int node_secret_offset(QV_I32 status)
{
    switch (status) {
    case WKM_STATUS_OK:
    case WKM_STATUS_OK_SEGMENTS:
        return 76;
    case WKM_STATUS_NEXT_CODE:
        return 16;
    case WKM_STATUS_NEW_PIN:
        return 32;
    default:
        return NO_FIELD;
    }
}

/* Offset of the 8-byte MAC field by the answer's status. */
static int mac_offset(QV_I32 status)
{
    switch (status) {
    case WKM_STATUS_NEXT_CODE:
        return 16;
    case WKM_STATUS_OK:
    case WKM_STATUS_PIN_ACCEPTED:
        return 76;
    case WKM_STATUS_NEW_PIN:
        return 32;
    default:
        return NO_FIELD;
    }
}

/* One past the last answer byte that the answer check vouched for.  A legacy
 * answer is deciphered and checksummed whole.  A current-protocol answer is
 * protected and CRC-checked only up to the end of its trailer, which the
 * request kind and the status place (L + 12); what lies behind is fill. */
static int checked_extent(const sUSER *pUser, QV_I32 status)
{
    if (pUser->protocol_version == WKM_PROTOCOL_LEGACY)
        return WKM_MSG_SIZE;
    int L = jex_answer_trailer_offset(pUser->msg_type, status);
    return L < 0 ? 0 : L + WKM_TRAILER_SIZE;
}

extern "C" void receiveNodeSecret(sUSER *pUser)
{
    if (!pUser->wantsecret)
        return;
    int off = node_secret_offset(pUser->status);
    if (off != NO_FIELD) {
        if (off + NODE_SECRET_LEN > checked_extent(pUser, pUser->status)) {
            QVTRACE(TRACE_DIAG, "receiveNodeSecret() node secret of status %d lies outside the checked answer, not stored",
                    (int)pUser->status);
        } else {
            char secret[NODE_SECRET_LEN];
            jex_wipe_on_exit wipe_secret(secret);
            memcpy(secret, resp_bytes(pUser) + off, sizeof secret);
            if (put_node_secret(secret) != 0)
                QVTRACE(TRACE_DIAG, "receiveNodeSecret() node secret file not written; the next request asks again");
        }
    }
    pUser->wantsecret = 0;
}

extern "C" void compareNodeSecrets(sUSER *pUser)
{
    if (!pUser->reqsecretheld)
        return;
    int off = node_secret_offset(pUser->status);
    int same = off != NO_FIELD && jex_ct_equal(resp_bytes(pUser) + off, pUser->reqsecret, NODE_SECRET_LEN);
    if (same)
        return;
    pUser->status = 1;
    pUser->wkmRet = 24;
    QVLogEvent(EVENT_CATEGORY, MSGID_ANSWER_CHECK_FAILED, 0, "Node Secret", 0);
}

typedef void (*mac_fn)(const unsigned char *, const struct in_addr, const u_short, const WKM_MSG *,
                       const WKM_MSG_ALL *, unsigned char *);

static mac_fn pick_mac(const sUSER *pUser)
{
    switch (pUser->mgtState) {
    case MGT_AUTH_REQ:
        if (pUser->status == WKM_STATUS_OK)
            return vQV_WKM_REQ_AUTH_OK_MAC;
        if (pUser->status == WKM_STATUS_NEXT_CODE || pUser->status == WKM_STATUS_NEW_PIN)
            return vQV_WKM_REQ_AUTH_2_STEP_MAC;
        return nullptr;
    case MGT_NEXT_CODE_REQ:
        return vQV_WKM_NEXT_CODE_MAC;
    case MGT_NEW_PIN_REQ:
        return vQV_WKM_NEW_PIN_MAC;
    default:
        return nullptr;
    }
}

/* getMAC with a third outcome: *named is set when a MAC function applied. */
static int expected_mac(sUSER *pUser, char *bufMAC, int *named)
{
    *named = 0;
    if (!pUser->reqsecretheld)
        return 0;
    mac_fn fn = pick_mac(pUser);
    if (fn != nullptr) {
        fn((const unsigned char *)pUser->reqsecret, pUser->net_addr.sin_addr, pUser->net_addr.sin_port,
           (const WKM_MSG *)&pUser->unencrypted_req, &pUser->respmsg, (unsigned char *)bufMAC);
        *named = 1;
    }
    return 1;
}

extern "C" int getMAC(sUSER *pUser, char *bufMAC)
{
    int named;
    return expected_mac(pUser, bufMAC, &named);
}

extern "C" void compareMAC(sUSER *pUser)
{
    char expected[8];
    jex_wipe_on_exit wipe_expected(expected);
    int named = 0;
    int failed;
    if (expected_mac(pUser, expected, &named) == 0) {
        failed = 1; /* no node secret: nothing to check the MAC with */
    } else {
        int off = mac_offset(pUser->status);
        if (off == NO_FIELD)
            return; /* a status that carries no MAC stands */
        failed = !(named && jex_ct_equal(resp_bytes(pUser) + off, expected, sizeof expected));
    }
    if (!failed)
        return;
    pUser->status = 1;
    QVLogEvent(EVENT_CATEGORY, MSGID_ANSWER_CHECK_FAILED, 0, "MAC", 0);
}
