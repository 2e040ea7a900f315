/* Packet layer of the current protocol.
 *
 * A request is its layout of length L at offset 0, the 12-byte trailer
 * (nonce, CRC of bytes 0..L+7) at L and random fill up to byte 507.  It is
 * protected with ciphersuite 2 from a window start W (8, or further on when
 * the passcode block keys it and the fields in front must stay readable) to
 * the end of the trailer; suite 2's MAC also covers the clear bytes in front
 * of W.  Answers are unprotected from byte 8 and must echo the nonce. */
#include "udpmsg.h"

#include <string.h>

#include "j5_cryptlib.h"
#include "j5_crc_algor.h"
#include "jex_bytes.h"
#include "jex_secret.h"
#include "jxnetsub.h"
#include "jxtrace.h"
#include "loadbal_segs.h"
#include "udpmsg_legacy.h"

namespace {

constexpr int kKeyLen = 16;
constexpr int kMaxAppId = 0x7FFF;

/* Passcode block codes by role. */
constexpr int kCodeInClear = 0;     /* travels in the authentication request */
constexpr int kCodeAuthAnswer = 1;  /* first key of an authentication answer */
constexpr int kCodeFollowUp = 2;    /* next-tokencode / new-PIN request */
constexpr int kCodeFollowAnswer = 3;/* their answers */
constexpr int kCodeAuthRequest = 4; /* authentication request */

/* Window starts of an authentication request protected under the passcode
 * block: everything up to wpcode (type 92), or up to the client address
 * (type 93), stays readable for the server to find the key. */
constexpr int kWindowAuth92 = 92;
constexpr int kWindowAuth93 = 104;
constexpr int kWindowFull = WKM_HDR_SIZE;

/* Answer bytes whose first 8 the follow-up request echoes: the trailer nonce
 * of the answer that asked for it. */
constexpr int kRqNextNonce = WKM_L_RQNEXT;  /* 32 */
constexpr int kRqPinNonce = WKM_L_RQPIN;    /* 48 */

void random_bytes(void *p, size_t n)
{
    JEX5_BUFFER_DESCRIPTOR d;
    memset(&d, 0, sizeof d);
    d.data_start = (unsigned char *)p;
    d.data_len = (uint32_t)n;
    JEX5_get_random_bytes(&d);
}

/* The trailer check over the avail bytes that arrived: a trailer that does
 * not lie wholly inside them is refused. */
int check_trailer_within(sUSER *pUser, int avail)
{
    const unsigned char *a = pUser->respmsg.bytes;
    const INT32BIT status = (INT32BIT)jex_load_be32(a + WKM_STATUS_OFFSET);
    QVTRACE(TRACE_ENTRY, "Entering check_trailer()");

    const int L = jex_answer_trailer_offset(pUser->msg_type, status);
    if (L < 0) {
        QVTRACE(TRACE_EXIT, "Leaving check_trailer(), unsupported message type");
        return 0;
    }
    if (L + WKM_TRAILER_SIZE > avail) {
        QVTRACE(TRACE_EXIT, "Leaving check_trailer(), trailer beyond the %d bytes received", avail);
        return 0;
    }
    if (!jex_ct_equal(a + L, pUser->nonce, WKM_NONCE_SIZE)) {
        QVTRACE(TRACE_EXIT, "Leaving check_trailer(), failed to match nonce, may be unknown user if no node secret");
        return 0;
    }
    const uint32_t crc = crc_normal((unsigned char *)a, (unsigned long)(L + WKM_NONCE_SIZE));
    if (jex_load_be32(a + L + WKM_NONCE_SIZE) != crc) {
        QVTRACE(TRACE_EXIT, "Leaving check_trailer(), failed to match CRC");
        return 0;
    }
    QVTRACE(TRACE_EXIT, "Leaving check_trailer()");
    return 1;
}

/* Unprotects the answer from byte 8 over the bytes that arrived and checks
 * its trailer. */
bool opens_under(sUSER *pUser, void *key, int packet_size)
{
    return decrypt_data(&pUser->respmsg, pUser->respmsg.bytes + WKM_HDR_SIZE,
                        packet_size - WKM_HDR_SIZE, key, kKeyLen) &&
           check_trailer_within(pUser, packet_size);
}

/* The next-tokencode and new-PIN requests differ only in their layout, their
 * message type and the answer bytes whose nonce they echo: this writes the
 * header fields, binds the request, stamps it and fills wpcode2, and returns
 * the key it is protected with (the node secret held, else code 2). */
void *stamp_follow_up(sUSER *pUser, int kind, int wire_type, UINT32BIT *tsec_field, UINT32BIT *usec_field,
                      passkey wpcode2, int nonce_off, bool held)
{
    WKM_MSG_ALL *req = &pUser->reqmsg;
    req->hdr.circuit_id = pUser->respmsg.hdr.circuit_id;
    req->hdr.message_type = (char)wire_type;
    (void)BindRequest(pUser, kind, 0, held);
    QV_U32 tsec = 0, tusec = 0;
    GetSecAndUSec(&tsec, &tusec);
    jex_store_be32(tsec_field, tsec);
    jex_store_be32(usec_field, tusec);
    if (held) {
        req->hdr.encode = ENCODE_ENCRYPT;
        memcpy(wpcode2, pUser->respmsg.bytes + nonce_off, WKM_NONCE_SIZE);
        return pUser->reqsecret;
    }
    req->hdr.encode = ENCODE_WPCODE_SHA1;
    memcpy(wpcode2, pUser->wpcodes[kCodeFollowUp], sizeof(passkey));
    return pUser->wpcodes[kCodeFollowUp];
}

} // namespace

extern "C" char *add_trailer(sUSER *pUser, int length)
{
    if (pUser == nullptr || length < WKM_HDR_SIZE || length > WKM_MSG_ALL_SIZE - WKM_TRAILER_SIZE)
        return nullptr;
    unsigned char *m = pUser->reqmsg.bytes;
    QVTRACE(TRACE_ENTRY, "Entering add_trailer()");
    random_bytes(m + length, (size_t)(WKM_MSG_ALL_SIZE - length));
    memcpy(pUser->nonce, m + length, WKM_NONCE_SIZE);
    jex_store_be32(m + length + WKM_NONCE_SIZE,
                   crc_normal(m, (unsigned long)(length + WKM_NONCE_SIZE)));
    QVTRACE(TRACE_EXIT, "Leaving add_trailer()");
    return (char *)(m + length + WKM_TRAILER_SIZE);
}

extern "C" int check_trailer(sUSER *pUser)
{
    if (pUser == nullptr)
        return 0;
    return check_trailer_within(pUser, WKM_MSG_ALL_SIZE);
}

extern "C" int BuildPacket(int type, sUSER *pUser)
{
    if (pUser == nullptr)
        return -1;
    if (pUser->protocol_version == WKM_PROTOCOL_LEGACY)
        return BuildPacket_legacy(type, pUser);

    QVTRACE(TRACE_ENTRY, "Entering BuildPacket()");
    unsigned char idbytes[2];
    random_bytes(idbytes, sizeof idbytes);
    const uint16_t appid = (uint16_t)(jex_load_be16(idbytes) & kMaxAppId);
    QVTRACE(TRACE_DETAIL, "message type = %d", type);

    WKM_MSG_ALL *req = &pUser->reqmsg;
    pUser->msg_type = type;
    pUser->reqlen = WKM_MSG_ALL_SIZE;
    req->hdr.message_type = (char)type;
    req->hdr.protocol_version = WKM_PROTOCOL_CURRENT;
    jex_store_be16(&req->hdr.application_id, appid);
    req->hdr.encode = ENCODE_NONE;
    req->hdr.high_protocol_version = WKM_HIGH_PROTOCOL;
    req->hdr.options = 0;
    req->hdr.circuit_id = 0;

    /* Looked up once per build; the answer is judged by this record. */
    const bool held = record_request_secret(pUser) != 0;
    char *secret = pUser->reqsecret;

    void *key = nullptr;
    int W = kWindowFull;
    int L = 0;
    QV_U32 tsec = 0, tusec = 0;

    switch (type) {
    case JEX_KIND_LOCK_NAME: {
        if (!held) {
            QVTRACE(TRACE_EXIT, "Leaving BuildPacket(), nodesecret not available for name lock");
            pUser->reqlen = 0;
            return 1;
        }
        (void)BindRequest(pUser, type, 0, held);
        WKM_NAME_LOCK_MSG *nl = &req->namelock;
        random_bytes(nl->random1, sizeof nl->random1);
        random_bytes(nl->random2, sizeof nl->random2);
        jex_put_text(nl->username, sizeof nl->username, pUser->userName);
        jex_store_addr(&nl->ip_addr, pUser->net_addr.sin_addr.s_addr);
        req->hdr.encode = ENCODE_ENCRYPT;
        L = WKM_L_NAME_LOCK;
        add_trailer(pUser, L);
        /* The acknowledgement proves it saw the protected random1: its nonce
         * is the request's nonce XOR random1.  The request itself keeps the
         * plain nonce. */
        for (int i = 0; i < WKM_NONCE_SIZE; ++i)
            pUser->nonce[i] = (char)(pUser->nonce[i] ^ nl->random1[i]);
        key = secret;
        break;
    }
    case JEX_KIND_AUTH:
    case JEX_KIND_CLIENT_AUTH: {
        WKM_AUTH_MSG_4 *a = &req->auth4;
        const bool client = type == JEX_KIND_CLIENT_AUTH;
        req->hdr.message_type = (char)(client ? WKM_CLIENT_AUTH_4 : WKM_REQ_AUTH_4);
        if (client)
            memcpy(a->user_client_addr, pUser->user_client_addr, sizeof a->user_client_addr);
        (void)BindRequest(pUser, type, 0, held);
        GetSecAndUSec(&tsec, &tusec);
        jex_store_be32(&a->tSecRespMAC, tsec);
        jex_store_be32(&a->u32MSecRespMAC, tusec);
        random_bytes(a->secondary_requests, sizeof a->secondary_requests);
        a->segcount = 0;
        add_request_segs(pUser);
        if (held) {
            req->hdr.encode = ENCODE_ENCRYPT;
            jex_store_be32(&a->request_node_secret, 0);
            pUser->wantsecret = 0;
            jex_put_text(a->passcode, sizeof a->passcode, pUser->validated_passcode);
            key = secret;
            W = kWindowFull;
        } else {
            algor5(pUser->pin, pUser->prn, &pUser->net_addr.sin_addr, (time_t)pUser->passcode_time,
                   pUser->wpcodes);
            req->hdr.encode = ENCODE_WPCODE_SHA1;
            jex_store_be32(&a->request_node_secret, 1);
            pUser->wantsecret = 1;
            random_bytes(a->passcode, sizeof a->passcode);
            memcpy(a->wpcode, pUser->wpcodes[kCodeInClear], sizeof a->wpcode);
            key = pUser->wpcodes[kCodeAuthRequest];
            W = client ? kWindowAuth93 : kWindowAuth92;
        }
        L = WKM_L_AUTH_4;
        add_trailer(pUser, L);
        break;
    }
    case JEX_KIND_NEXT_CODE: {
        WKM_NEXT_MSG_2 *n = &req->next2;
        key = stamp_follow_up(pUser, type, WKM_NEXT_CODE_REQUIRED_2, &n->tSecRespMAC, &n->u32MSecRespMAC,
                              n->wpcode2, kRqNextNonce, held);
        L = WKM_L_NEXT_2;
        add_trailer(pUser, L);
        break;
    }
    case JEX_KIND_NEW_PIN: {
        WKM_PIN_MSG_2 *p = &req->pin2;
        key = stamp_follow_up(pUser, type, WKM_NEW_PIN_REQUIRED_2, &p->tSecRespMAC, &p->u32MSecRespMAC,
                              p->wpcode2, kRqPinNonce, held);
        L = WKM_L_PIN_2;
        add_trailer(pUser, L);
        break;
    }
    default:
        QVTRACE(TRACE_EXIT, "Leaving BuildPacket(), unsupported message type");
        forget_request_secret(pUser);
        pUser->reqlen = 0;
        return -1;
    }

    memcpy(&pUser->unencrypted_req, req, sizeof pUser->unencrypted_req);
    if (!encrypt_data(req, req->bytes + W, (L + WKM_TRAILER_SIZE) - W, key, kKeyLen)) {
        QVTRACE(TRACE_DIAG, "encrypt_data call failed");
        /* The body would go out in clear (passcode, protected fields): the
         * request is dropped here and the network layer refuses a request
         * of length 0, which ends the exchange as aborted. */
        jex_wipe(req, sizeof *req);
        jex_wipe(&pUser->unencrypted_req, sizeof pUser->unencrypted_req);
        pUser->reqlen = 0;
    }
    QVTRACE(TRACE_EXIT, "Leaving BuildPacket()");
    return 0;
}

extern "C" int decrypts_ok(sUSER *pUser, int packet_size)
{
    if (pUser == nullptr)
        return 0;
    if (packet_size == WKM_MSG_SIZE) {
        if (pUser->protocol_version != WKM_PROTOCOL_LEGACY)
            QVTRACE(TRACE_DIAG, "decrypts_ok: packet of size WKM_MSG with new protocol active, trying v2 protocol");
        return decrypts_ok_legacy(pUser);
    }

    QVTRACE(TRACE_ENTRY, "Entering decrypts_ok()");
    if (packet_size < WKM_HDR_SIZE) {
        QVTRACE(TRACE_EXIT, "Leaving decrypts_ok(), datagram of %d bytes too short", packet_size);
        return 0;
    }
    if (packet_size > WKM_MSG_ALL_SIZE)
        packet_size = WKM_MSG_ALL_SIZE;

    WKM_MSG_ALL *ans = &pUser->respmsg;
    const signed char version = (signed char)ans->hdr.protocol_version;
    if (version < WKM_PROTOCOL_CURRENT) {
        QVTRACE(TRACE_EXIT, "Leaving decrypts_ok(), protocol version %d not supported", (int)version);
        return 0;
    }
    if (memcmp(&ans->hdr.application_id, &pUser->reqmsg.hdr.application_id,
               sizeof ans->hdr.application_id) != 0) {
        QVTRACE(TRACE_EXIT, "Leaving decrypts_ok(), application ID does not match");
        return 0;
    }

    /* The key is the one the request was protected with: a node secret
     * that another process stored after this request went out plays no
     * part in its answer. */
    const bool held = pUser->reqsecretheld != 0;
    char *secret = pUser->reqsecret;
    int r = 0;

    switch (pUser->msg_type) {
    case JEX_KIND_LOCK_NAME:
        /* The acknowledgement travels in clear. */
        r = check_trailer_within(pUser, packet_size);
        break;
    case JEX_KIND_AUTH:
    case JEX_KIND_CLIENT_AUTH:
        if (held) {
            if (!opens_under(pUser, secret, packet_size)) {
                QVTRACE(TRACE_DIAG, "failed to decrypt with nodesecret, ACCESS_DENIED");
                force_access_denied(pUser);
            }
            r = 1;
        } else {
            WKM_MSG_ALL received;
            jex_wipe_on_exit wipe_received(received);
            memcpy(&received, ans, sizeof received);
            if (opens_under(pUser, pUser->wpcodes[kCodeAuthAnswer], packet_size)) {
                r = 1;
            } else {
                /* Code 0 travelled in clear in the request: an answer under
                 * it can only ever count as a denial. */
                memcpy(ans, &received, sizeof received);
                if (opens_under(pUser, pUser->wpcodes[kCodeInClear], packet_size)) {
                    force_access_denied(pUser);
                    r = 1;
                }
            }
        }
        break;
    case JEX_KIND_NEXT_CODE:
    case JEX_KIND_NEW_PIN:
        r = opens_under(pUser, held ? (void *)secret : (void *)pUser->wpcodes[kCodeFollowAnswer],
                        packet_size)
                ? 1
                : 0;
        break;
    default:
        QVTRACE(TRACE_EXIT, "decrypts_ok(), unsupported message type, forced ACCESS_DENIED");
        force_access_denied(pUser);
        r = 1;
        break;
    }
    QVTRACE(TRACE_EXIT, "Leaving decrypts_ok(), result=%d", r);
    return r;
}
