/* Packet layer, legacy layout: 124-byte datagrams closed by an 8-bit checksum
 * in byte 123 and enciphered with the legacy block cipher.
 *
 * Keys: the node secret, or one of the four legacy codes that algor2 writes
 * over the front of the passcode block (code 0 the wpcode field and the
 * "denied" key of an authentication answer, code 1 the key of an
 * authentication answer, code 2 key of unstamped next-tokencode / new-PIN
 * requests, code 3 key of their answers). */
#include "udpmsg_legacy.h"

#include <stdlib.h>
#include <string.h>

#include "creadcfg.h"
#include "jex_bytes.h"
#include "jex_platform.h"
#include "jex_secret.h"
#include "jxnetsub.h"
#include "jxtrace.h"
#include "qvdiskio.h"
#include "qvproto.h"
#include "udpcrypt.h"

/* Byte offsets of the legacy layouts. */
enum {
    // Bytes 0 to 7 are the header. Requests leave them readable, since their enciphered parts
    // start at byte 8 or 76.
    OFF_TYPE = 0,
    OFF_VERSION = 1,
    OFF_APP_ID = 2,
    OFF_ENCODE = 4,
    OFF_HIGH_VERSION = 5,
    OFF_OPTIONS = 6,
    OFF_CIRCUIT = 7,
    /* WKM_AUTH_MSG / WKM_AUTH_MSG_3 */
    OFF_AUTH_REQ_SECRET = 72,
    // First byte of the enciphered part of an authentication request, so the secret flag at 72 to
    // 75 stays readable. The code fills 76 to 91, and the seconds stamp follows at 92.
    OFF_AUTH_WPCODE = 76,
    OFF_AUTH_TSEC = 92,
    OFF_AUTH_USEC = 96,
    OFF_AUTH_CLIENT_ADDR = 100,
    OFF_AUTH_HASH_TYPE = 104,
    OFF_AUTH_RELEASE_REQ = 116,
    /* WKM_NEXT_MSG_2 */
    OFF_NEXT2_WPCODE = 24,
    OFF_NEXT2_TSEC = 40,
    OFF_NEXT2_USEC = 44,
    OFF_NEXT2_HASH_TYPE = 48,
    /* WKM_PIN_MSG_2 */
    OFF_PIN2_HASH_TYPE = 25,
    // Same fields as the next-tokencode layout but four bytes further on: the code fills 28 to 43,
    // the stamps 44 to 51. Only the hash type sits in front of the code here.
    OFF_PIN2_WPCODE = 28,
    OFF_PIN2_TSEC = 44,
    OFF_PIN2_USEC = 48,
    /* reserved kinds */
    OFF_CLOG_CODE = 8,
    OFF_CLOG_ADDR = 12,
    OFF_CLOG_NAME = 16,
    OFF_CLOG_UNIQUE = 80,
};

/* Where the enciphered parts start; both end on byte 123. */
#define LEGACY_AUTH_PART_OFF 76
// 76 + 48 = 124 and 8 + 116 = 124, so the last byte of either part is byte 123, where nencrypt
// puts the checksum. An offset and its length must change together.
#define LEGACY_AUTH_PART_LEN 48
#define LEGACY_BODY_PART_OFF 8
#define LEGACY_BODY_PART_LEN 116

#define LEGACY_HIGH_VERSION 5
#define HASH_TYPE_WP 1
#define HASH_TYPE_WP2 2

#ifdef __cplusplus
// The code below writes through the hand-kept offsets, not through the structures. These checks
// stop the build when the two drift apart, which would otherwise put fields in the wrong place on
// the wire.
static_assert(offsetof(WKM_AUTH_MSG, request_node_secret) == OFF_AUTH_REQ_SECRET, "auth layout");
static_assert(offsetof(WKM_AUTH_MSG, wpcode) == OFF_AUTH_WPCODE, "auth layout");
static_assert(offsetof(WKM_AUTH_MSG, release_request) == OFF_AUTH_RELEASE_REQ, "auth layout");
static_assert(offsetof(WKM_AUTH_MSG_3, tSecRespMAC) == OFF_AUTH_TSEC, "auth3 layout");
static_assert(offsetof(WKM_AUTH_MSG_3, u32MSecRespMAC) == OFF_AUTH_USEC, "auth3 layout");
static_assert(offsetof(WKM_AUTH_MSG_3, user_client_addr) == OFF_AUTH_CLIENT_ADDR, "auth3 layout");
static_assert(offsetof(WKM_AUTH_MSG_3, wp_hash_type) == OFF_AUTH_HASH_TYPE, "auth3 layout");
static_assert(offsetof(WKM_NEXT_MSG_2, wpcode2) == OFF_NEXT2_WPCODE, "next2 layout");
static_assert(offsetof(WKM_NEXT_MSG_2, tSecRespMAC) == OFF_NEXT2_TSEC, "next2 layout");
static_assert(offsetof(WKM_NEXT_MSG_2, u32MSecRespMAC) == OFF_NEXT2_USEC, "next2 layout");
static_assert(offsetof(WKM_NEXT_MSG_2, hash_type) == OFF_NEXT2_HASH_TYPE, "next2 layout");
static_assert(offsetof(WKM_PIN_MSG_2, hash_type) == OFF_PIN2_HASH_TYPE, "pin2 layout");
static_assert(offsetof(WKM_PIN_MSG_2, wpcode2) == OFF_PIN2_WPCODE, "pin2 layout");
static_assert(offsetof(WKM_PIN_MSG_2, tSecRespMAC) == OFF_PIN2_TSEC, "pin2 layout");
static_assert(offsetof(WKM_PIN_MSG_2, u32MSecRespMAC) == OFF_PIN2_USEC, "pin2 layout");
static_assert(offsetof(WKM_CLIENT_LOG_MSG, client_log_code) == OFF_CLOG_CODE, "client log layout");
static_assert(offsetof(WKM_CLIENT_LOG_MSG, cli_addr) == OFF_CLOG_ADDR, "client log layout");
static_assert(offsetof(WKM_CLIENT_LOG_MSG, username) == OFF_CLOG_NAME, "client log layout");
static_assert(offsetof(WKM_CLIENT_LOG_MSG, unique_value) == OFF_CLOG_UNIQUE, "client log layout");
static_assert(sizeof(WKM_MSG) == WKM_MSG_SIZE, "legacy datagram");
static_assert(sizeof(WKM_MSG_ALL) >= WKM_MSG_SIZE, "request buffer holds a legacy datagram");
#endif

// Byte view of the request buffer, which is shared with the 508-byte layouts of the current
// protocol; legacy code uses only its first 124 bytes.
static unsigned char *req_bytes(sUSER *pUser)
{
    return (unsigned char *)&pUser->reqmsg;
}

static unsigned char *resp_bytes(sUSER *pUser)
{
    return (unsigned char *)&pUser->respmsg;
}

// Code k of the passcode block, k from 0 to 3: algor2 writes 64 bytes, so code 3 is bytes 48 to
// 63. Follow-up requests and answer checks don't recompute the block, so it must still hold what
// the authentication request left there.
static char *legacy_code(sUSER *pUser, int k)
{
    return (char *)&pUser->wpcodes[k];
}

// Both values come from one clock reading, so the pair is consistent. Two separate readings could
// straddle a second boundary.
extern "C" void GetSecAndUSec(QV_U32 *tSec, QV_U32 *tMicroSec)
{
    struct timeval tv;
    jex_gettimeofday(&tv);
    *tSec = (QV_U32)tv.tv_sec;
    *tMicroSec = (QV_U32)tv.tv_usec;
}

// get_node_secret takes no length and writes 16 bytes, so the field must have exactly that size.
static_assert(sizeof(sUSER::reqsecret) == NODE_SECRET_LEN, "the record holds one node secret");

// Looks the node secret up once for the request being built and keeps the outcome in the record.
// Returns 1 when one is held, else 0. The wipe comes first because a failed lookup leaves the
// buffer untouched, and the secret of an earlier request would otherwise remain.
extern "C" int record_request_secret(sUSER *pUser)
{
    jex_wipe(pUser->reqsecret, sizeof pUser->reqsecret);
    // get_node_secret reports success as 0, so the result is turned round here: reqsecretheld is 1
    // when a secret was found.
    pUser->reqsecretheld = get_node_secret(pUser->reqsecret) == 0 ? 1 : 0;
    return pUser->reqsecretheld;
}

// Used when a build ends without a request, so that the record doesn't claim a secret for
// something that was never built.
extern "C" void forget_request_secret(sUSER *pUser)
{
    jex_wipe(pUser->reqsecret, sizeof pUser->reqsecret);
    pUser->reqsecretheld = 0;
}

// Keeps the plain 124 bytes. It has to run before nencrypt, which overwrites the request in place.
static void copy_unencrypted(sUSER *pUser)
{
    memcpy(&pUser->unencrypted_req, &pUser->reqmsg, WKM_MSG_SIZE);
}

/* The stamped follow-up requests differ only in their type and where their
 * fields lie. */
static void stamp_follow_up(sUSER *pUser, char *nodeSecret, QV_U32 tSec, QV_U32 tMicroSec,
                            unsigned char type, size_t off_tsec, size_t off_usec, size_t off_hash,
                            size_t off_code)
{
    unsigned char *req = req_bytes(pUser);
    jex_store_be32(req + off_tsec, tSec);
    jex_store_be32(req + off_usec, tMicroSec);
    req[off_hash] = HASH_TYPE_WP2;
    // Replaces the request kind in the header with the stamped wire type. msg_type keeps the kind,
    // and decrypts_ok_legacy selects its rules by that.
    req[OFF_TYPE] = type;
    // Here code 2 travels as a field inside the enciphered body, and the node secret is the key.
    // In the unstamped form code 2 is itself the key and isn't sent.
    memcpy(req + off_code, legacy_code(pUser, 2), sizeof(passkey));
    copy_unencrypted(pUser);
    // Last step: bytes 8 to 123 are enciphered in place, so a field written there afterwards would
    // not decipher properly at the other end.
    nencrypt((char *)req + LEGACY_BODY_PART_OFF, nodeSecret, LEGACY_BODY_PART_LEN, agentcfg.use_des);
}

// Expects the header, circuit and body to be in place already, as the request is enciphered before
// this returns. The same holds for the new-PIN variant.
extern "C" void DoProtoMacNextCode_legacy(sUSER *pUser, char *nodeSecret, QV_U32 tSec, QV_U32 tMicroSec)
{
    stamp_follow_up(pUser, nodeSecret, tSec, tMicroSec, WKM_NEXT_CODE_REQUIRED_2, OFF_NEXT2_TSEC,
                    OFF_NEXT2_USEC, OFF_NEXT2_HASH_TYPE, OFF_NEXT2_WPCODE);
}

extern "C" void DoProtoMacNewPin_legacy(sUSER *pUser, char *nodeSecret, QV_U32 tSec, QV_U32 tMicroSec)
{
    stamp_follow_up(pUser, nodeSecret, tSec, tMicroSec, WKM_NEW_PIN_REQUIRED_2, OFF_PIN2_TSEC,
                    OFF_PIN2_USEC, OFF_PIN2_HASH_TYPE, OFF_PIN2_WPCODE);
}

/* A stamped next-tokencode or new-PIN request can only be read under the
 * node secret.  Without one there is no key the server shares, so nothing is
 * sent: the body (tokencode or PIN) is wiped and reqlen 0 keeps the network
 * layer from sending, which ends the exchange as aborted. */
static int refuse_unkeyed(sUSER *pUser)
{
    QVTRACE(TRACE_DIAG, "BuildPacket_legacy() no node secret for a stamped request, not sent");
    // Wipes bytes 8 to 123 and leaves the header. The secret field needs no wipe, because
    // record_request_secret has already cleared it when none is held.
    jex_wipe(req_bytes(pUser) + LEGACY_BODY_PART_OFF, WKM_MSG_SIZE - LEGACY_BODY_PART_OFF);
    pUser->reqlen = 0;
    QVTRACE(TRACE_EXIT, "Leaving BuildPacket_legacy()");
    return -1;
}

// Fills the header, decides on stamping, looks up the node secret, then completes the body by
// kind. Returns 0 when built, -1 when nothing may be sent. The buffer is deliberately not cleared:
// some bodies, such as the suspect data and the log code, were put there before the call.
extern "C" int BuildPacket_legacy(int type, sUSER *pUser)
{
    QVTRACE(TRACE_ENTRY, "Entering BuildPacket_legacy()");
    QVTRACE(TRACE_DETAIL, "message type = %d", type);

    unsigned char *req = req_bytes(pUser);
    pUser->msg_type = type;
    pUser->reqlen = WKM_MSG_SIZE;
    req[OFF_TYPE] = (unsigned char)type;
    req[OFF_VERSION] = agentcfg.protocol_version;
    jex_store_be16(req + OFF_APP_ID, WKM_LEGACY_APPLICATION_ID);
    req[OFF_ENCODE] = 0;
    req[OFF_HIGH_VERSION] = LEGACY_HIGH_VERSION;
    req[OFF_OPTIONS] = 0;
    req[OFF_CIRCUIT] = 0;

    bool stamped = false;
    QV_U32 tSec = 0, tMicroSec = 0;
    // A downgraded record is stamped whatever the configuration says, and is marked in the options
    // byte; other records are stamped only when ProtoAuth3MAC is set.
    if (pUser->downgraded) {
        req[OFF_OPTIONS] |= HDR_OPT_DOWNGRADED;
        GetSecAndUSec(&tSec, &tMicroSec);
        stamped = true;
    } else if (agentcfg.ProtoAuth3MAC) {
        GetSecAndUSec(&tSec, &tMicroSec);
        stamped = true;
    }

    /* The answer checks of this request use what is found here. */
    const bool held = record_request_secret(pUser) != 0;
    // Points into the record, not at a copy. It is all zero when no secret is held, so each use as
    // a key must be guarded by held.
    char *secret = pUser->reqsecret;

    switch (type) {
    case JEX_KIND_AUTH:
    case JEX_KIND_CLIENT_AUTH:
        // Makes all four codes at once; codes 1 to 3 serve the answer and the follow-ups. The
        // first byte of code 0 also carries the low two bits of passcode_time: a hash byte 0xAB
        // with time value 6 becomes 0xA8 + 2 = 0xAA.
        algor2(pUser->pin, pUser->prn, &pUser->net_addr.sin_addr, (time_t)pUser->passcode_time,
               pUser->wpcodes);
        memcpy(req + OFF_AUTH_WPCODE, legacy_code(pUser, 0), sizeof(passkey));
        // The flag on the wire and wantsecret in the record must agree: both are 1 exactly when no
        // node secret is held.
        jex_store_be32(req + OFF_AUTH_REQ_SECRET, held ? 0 : 1);
        pUser->wantsecret = held ? 0 : 1;
        (void)BindRequest(pUser, type, 1, held);
        if (stamped) {
            if (type == JEX_KIND_CLIENT_AUTH) {
                req[OFF_TYPE] = WKM_CLIENT_AUTH_2;
                memcpy(req + OFF_AUTH_CLIENT_ADDR, pUser->user_client_addr, 4);
            } else {
                req[OFF_TYPE] = WKM_REQ_AUTH_3;
            }
            jex_store_be32(req + OFF_AUTH_TSEC, tSec);
            jex_store_be32(req + OFF_AUTH_USEC, tMicroSec);
            req[OFF_AUTH_HASH_TYPE] = HASH_TYPE_WP;
            copy_unencrypted(pUser);
        } else {
            req[OFF_AUTH_RELEASE_REQ] = 0;
        }
        // Comes after every field write, since the wpcode, stamps, client address and hash type
        // all lie in bytes 76 to 123.
        if (held)
            nencrypt((char *)req + LEGACY_AUTH_PART_OFF, secret, LEGACY_AUTH_PART_LEN, agentcfg.use_des);
        break;

    case JEX_KIND_NEXT_CODE:
    case JEX_KIND_NEW_PIN: /* new PIN or PIN cancel */
        // The follow-up carries on the circuit of the answer that asked for it, so respmsg must
        // still hold that answer, already deciphered.
        req[OFF_CIRCUIT] = resp_bytes(pUser)[OFF_CIRCUIT];
        (void)BindRequest(pUser, type, 1, held);
        if (stamped) {
            if (!held)
                return refuse_unkeyed(pUser);
            if (type == JEX_KIND_NEXT_CODE)
                DoProtoMacNextCode_legacy(pUser, secret, tSec, tMicroSec);
            else
                DoProtoMacNewPin_legacy(pUser, secret, tSec, tMicroSec);
        } else {
            // The unstamped form needs no node secret: its key is code 2, left in the block by the
            // authentication request.
            nencrypt((char *)req + LEGACY_BODY_PART_OFF, legacy_code(pUser, 2), LEGACY_BODY_PART_LEN,
                     agentcfg.use_des);
        }
        break;

    case JEX_KIND_TIME: /* header only, the rest of a fresh record is zero */
        (void)BindRequest(pUser, type, 1, held);
        break;

    case JEX_KIND_SUSPECT: /* body written by the suspect check */
        (void)BindRequest(pUser, type, 1, held);
        break;

    case JEX_KIND_LOG: /* log code written by the state step */
        (void)BindRequest(pUser, type, 1, held);
        break;

    case JEX_KIND_SHELL: {
        // The division drops the remainder, so times within one minute give the same code: 1000010
        // with a delta of 20 gives 1000030 / 60 = 16667, as does 1000079.
        long long minutes = (jex_time_now() + (long long)pUser->time_delta) / 60;
        char empty[1] = {0};
        // The user name takes the place of the PIN and the tokencode is empty. algor2 uses at most
        // 31 characters of it. This overwrites the whole passcode block, so codes of an earlier
        // authentication on this record are gone.
        algor2(pUser->userName, empty, &pUser->net_addr.sin_addr, (time_t)minutes, pUser->wpcodes);
        jex_copy_text((char *)req + WKM_SHELL_NAME_OFFSET, pUser->userName, WKM_USERNAME_SIZE);
        memcpy(req + WKM_SHELL_CODE_OFFSET, legacy_code(pUser, 0), sizeof(passkey));
        (void)BindRequest(pUser, type, 1, held);
        break;
    }

    case JEX_KIND_CLIENT_USER_CHECK:
    case JEX_KIND_CLIENT_ENABLE:
        jex_copy_text((char *)req + WKM_CLIENT_CHECK_NAME_OFFSET, pUser->userName, WKM_USERNAME_SIZE);
        memcpy(req + WKM_CLIENT_CHECK_ADDR_OFFSET, pUser->user_client_addr, 4);
        (void)BindRequest(pUser, type, 1, held);
        break;

    case JEX_KIND_CLIENT_LOG: {
        jex_store_be32(req + OFF_CLOG_CODE, (uint32_t)pUser->client_log_code);
        jex_copy_text((char *)req + OFF_CLOG_NAME, pUser->userName, WKM_USERNAME_SIZE); /* its NUL at 80 goes under unique_value */
        memcpy(req + OFF_CLOG_ADDR, pUser->user_client_addr, 4);
        int unique = rand();
        // Copied in the machine's own byte order, unlike the log code, which is stored big-endian.
        memcpy(req + OFF_CLOG_UNIQUE, &unique, 4);
        (void)BindRequest(pUser, type, 1, held);
        break;
    }

    default:
        /* Only the header was written: nothing that may be sent. */
        forget_request_secret(pUser);
        pUser->reqlen = 0;
        QVTRACE(TRACE_EXIT, "Leaving BuildPacket_legacy(), unsupported message type");
        return -1;
    }

    /* Spin until the clock moves past the stamps: the next stamped request
     * then never carries the same pair. */
    if (stamped) {
        QV_U32 s = tSec, us = tMicroSec;
        // A change in either part ends the loop, so it normally lasts about one tick of the clock.
        // The early returns skip it, as they send nothing.
        while (s == tSec && us == tMicroSec)
            GetSecAndUSec(&s, &us);
    }

    QVTRACE(TRACE_EXIT, "Leaving BuildPacket_legacy()");
    return 0;
}

// Overwrites only the status field of the received answer, big-endian as on the wire. The other
// bytes stay as they are, and after a failed decipher they are meaningless.
extern "C" void force_access_denied(sUSER *pUser)
{
    jex_store_be32(resp_bytes(pUser) + WKM_STATUS_OFFSET, (uint32_t)WKM_STATUS_ACCESS_DENIED);
}

// Judges a 124-byte answer by the kind of the request: 1 means it counts, possibly as a forced
// denial, and 0 means it is rejected. It is also reached for records on the current protocol; for
// those, every kind other than time and log gives 0.
extern "C" int decrypts_ok_legacy(sUSER *pUser)
{
    QVTRACE(TRACE_ENTRY, "Entering decrypts_ok_legacy()");
    int r = 0;
    const bool legacy_record = pUser->protocol_version == WKM_PROTOCOL_LEGACY;
    char *resp = (char *)resp_bytes(pUser);

    switch (pUser->msg_type) {
    case JEX_KIND_TIME:
    case JEX_KIND_LOG:
        r = 1; /* taken in clear, without any test */
        break;

    case JEX_KIND_AUTH:
    case JEX_KIND_CLIENT_AUTH:
        if (!legacy_record) {
            QVTRACE(TRACE_DIAG, "decrypts_ok_legacy: failed due to protocol mismatch");
            break;
        }
        {
            // decrypt works in place and ruins the bytes when the key is wrong, so the second try
            // needs the datagram as it arrived.
            char copy[WKM_MSG_SIZE];
            jex_wipe_on_exit wipe_copy(copy);
            memcpy(copy, resp, sizeof copy);
            // Answers are deciphered from byte 0 over all 124 bytes, header included, unlike
            // requests, whose header is left readable.
            if (decrypt(resp, legacy_code(pUser, 1), WKM_MSG_SIZE, agentcfg.use_des)) {
                r = 1;
            } else {
                QVTRACE(TRACE_DIAG, "decrypts_ok_legacy: decrypt() wpcode1 failed; wpcode0 next");
                memcpy(resp, copy, sizeof copy);
                // The result only decides what is traced: whether or not code 0 opens the answer,
                // the status becomes a denial.
                if (!decrypt(resp, legacy_code(pUser, 0), WKM_MSG_SIZE, agentcfg.use_des))
                    QVTRACE(TRACE_DIAG, "decrypts_ok_legacy: decrypt() wpcode0 failed");
                force_access_denied(pUser);
                r = 1;
            }
        }
        break;

    case JEX_KIND_NEXT_CODE:
    case JEX_KIND_NEW_PIN:
        if (!legacy_record)
            break;
        // An answer that doesn't open under code 3 still counts, but as a denial. The current
        // protocol differs here: decrypts_ok returns 0 for such a follow-up answer.
        if (!decrypt(resp, legacy_code(pUser, 3), WKM_MSG_SIZE, agentcfg.use_des)) {
            QVTRACE(TRACE_DIAG, "decrypts_ok_legacy: decrypt() wpcode3 failed");
            force_access_denied(pUser);
        }
        r = 1;
        break;

    case JEX_KIND_SHELL:
    case JEX_KIND_SUSPECT:
    case JEX_KIND_CLIENT_USER_CHECK:
    case JEX_KIND_CLIENT_LOG:
    case JEX_KIND_CLIENT_ENABLE:
        r = legacy_record ? 1 : 0;
        break;

    default:
        if (legacy_record) {
            QVTRACE(TRACE_EXIT, "decrypts_ok_legacy(), unsupported message type, forced ACCESS_DENIED");
            force_access_denied(pUser);
            r = 1;
        }
        break;
    }

    QVTRACE(TRACE_EXIT, "Leaving decrypts_ok_legacy(), result=%d", r);
    return r;
}
