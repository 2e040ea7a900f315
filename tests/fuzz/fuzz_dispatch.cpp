/* Fuzzes the answer dispatch behind the answer checks: fuzzed answer bodies
 * are wrapped in a valid protection for the request the library itself
 * built, so that the acceptance passes and the fields read after it are
 * reached (PIN rules and modes, system PIN, shell, time values, suspicion
 * inputs, statuses, segments), in every exchange kind and both protocols.
 *
 * The exchange loop is stepped here by hand, without a socket: state step
 * (the library's request builders), the answer as the network layer would
 * have received it, decrypts_ok, the status, DoNetIODone; a request the
 * dispatch builds in turn (the legacy resend after a downgrade, the suspect
 * report) is answered by the next chunk.  Nothing is ever sent.
 *
 * Byte 0: bit 0 legacy configuration (protocol 2), bit 1 node secret held,
 * bit 2 ProtoAuth3MAC, bit 3 AuthNodeSecret, bit 4 DES, bit 5 the record
 * starts downgraded (a legacy record of a current configuration), bit 6 a
 * 64-character user name.  Then chunks, each:
 *   kind   exchange started when no request is in flight: 0 authentication,
 *          1 next tokencode, 2 new PIN, 3 PIN cancel, 4 time, 5 name lock,
 *          6 client authentication (the reserved kind 120)
 *   flags  bit 0 the other key (code 0; for follow-ups a key nobody holds),
 *          bit 1 the header as fuzzed (no version and application id),
 *          bit 2 the trailer as fuzzed, bit 3 no MAC, bit 4 no node secret
 *          field, bit 5 no protection, bits 6-7 the datagram size (the
 *          request's shape, the other shape, the body's length, 8 bytes)
 *   t, t bytes   passcode, next tokencode or new PIN (at most 16 used)
 *   n (2 bytes, big-endian), n bytes   the clear answer from byte 0 on
 */
#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "creadcfg.h"
#include "fuzz_common.h"
#include "j5_crc_algor.h"
#include "j5_cryptlib.h"
#include "jex_bytes.h"
#include "jxmgt.h"
#include "jxinit_int.h"
#include "jxmgtsub_checks.h"
#include "jxnetsub.h"
#include "loadbal.h"
#include "qvdiskio.h"
#include "udpcrypt.h"
#include "udpmsg.h"

namespace {

sUSER user;
agent_configdef initial;
std::string with_secret, without_secret;
const char kService[] = "jexsvc";
const char kSecret[16] = {'d', 'i', 's', 'p', 'a', 't', 'c', 'h', 's', 'e', 'c', 'r', 'e', 't', '9', '#'};
const unsigned char kNobodysKey[16] = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
constexpr int kMaxChunks = 8;

enum : uint8_t {
    F_OTHER_KEY = 1,
    F_RAW_HEADER = 2,
    F_RAW_TRAILER = 4,
    F_NO_MAC = 8,
    F_NO_SECRET_FIELD = 16,
    F_NO_PROTECTION = 32,
};

/* The input as a stream; reads past its end give zeros. */
struct Reader {
    const uint8_t *p;
    size_t left;
    uint8_t byte()
    {
        if (left == 0)
            return 0;
        --left;
        return *p++;
    }
    size_t take(size_t n, const uint8_t **out)
    {
        if (n > left)
            n = left;
        *out = p;
        p += n;
        left -= n;
        return n;
    }
};

void copy_text(char *dst, size_t room, const uint8_t *src, size_t n)
{
    if (n > room - 1)
        n = room - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

/* Starts the exchange of kind k as its API call and the loop's state step
 * would; true when a request is now in flight. */
bool start_exchange(int k, const uint8_t *text, size_t tlen)
{
    user.bCallBackReturnSet = 0;
    user.bAutodetectAllowed = 0;
    user.maxretries = agentcfg.wkmmaxretries;
    switch (k) {
    case 0:
    case 6:
        copy_text(user.userPasscode, sizeof user.userPasscode, text, tlen);
        setUserState(&user, STATE_CHECK);
        DoStateCheck(&user, k == 0 ? JEX_CHECK_ORDINARY : 0);
        break;
    case 1:
        copy_text(user.userNext, sizeof user.userNext, text, tlen);
        setUserState(&user, STATE_NEXT);
        DoStateNext(&user);
        break;
    case 2:
    case 3:
        copy_text(user.userPin, sizeof user.userPin, text, tlen);
        user.pinCanceled = k == 3 ? 1 : 0;
        setUserState(&user, STATE_PIN);
        DoStatePin(&user);
        break;
    case 4:
        setUserState(&user, STATE_INIT);
        DoStateInit(&user);
        break;
    default:
        setUserState(&user, STATE_LOCK);
        DoStateLock(&user);
        break;
    }
    return user.userState == STATE_NET_SEND;
}

/* The send that the network layer would make: a request of length 0 (not
 * built, or refused) ends the exchange as aborted. */
bool sent()
{
    if (user.reqlen == 0 || user.reqlen > sizeof user.reqmsg) {
        setUserState(&user, STATE_NET_ABORTED);
        DoNetIOAborted(&user);
        return false;
    }
    setUserState(&user, STATE_NET_WAITING);
    return true;
}

bool current_layout_kind(int kind)
{
    return kind == JEX_KIND_LOCK_NAME || kind == JEX_KIND_AUTH || kind == JEX_KIND_CLIENT_AUTH ||
           kind == JEX_KIND_NEXT_CODE || kind == JEX_KIND_NEW_PIN;
}

int secret_field(INT32BIT status)
{
    switch (status) {
    case 0:
    case 25: return 76;
    case 2: return 16;
    case 5: return 32;
    default: return -1;
    }
}

int mac_field(INT32BIT status)
{
    switch (status) {
    case 0:
    case 6: return 76;
    case 2: return 16;
    case 5: return 32;
    default: return -1;
    }
}

/* The answer to the request in flight, from the clear body, as it would
 * arrive: the length received. */
int build_answer(unsigned char out[WKM_MSG_ALL_SIZE], uint8_t flags, const uint8_t *body, size_t blen)
{
    char secret[NODE_SECRET_LEN];
    const bool held = get_node_secret(secret) == 0;
    const int kind = user.msg_type;
    const bool current = (signed char)user.protocol_version > 2 && current_layout_kind(kind);
    memset(out, 0, WKM_MSG_ALL_SIZE);
    memcpy(out, body, blen);
    const INT32BIT status = (INT32BIT)jex_load_be32(out + 8);
    const bool auth = kind == JEX_KIND_AUTH || kind == JEX_KIND_CLIENT_AUTH;
    const bool follow = kind == JEX_KIND_NEXT_CODE || kind == JEX_KIND_NEW_PIN;

    if (current) {
        if (!(flags & F_RAW_HEADER)) {
            out[1] = WKM_PROTOCOL_CURRENT;
            memcpy(out + 2, &user.reqmsg.hdr.application_id, 2);
        }
        const int L = jex_answer_trailer_offset(kind, status);
        if (L >= 0 && !(flags & F_RAW_TRAILER)) {
            memcpy(out + L, user.nonce, WKM_NONCE_SIZE);
            jex_store_be32(out + L + WKM_NONCE_SIZE, crc_normal(out, (unsigned long)(L + WKM_NONCE_SIZE)));
        }
        const void *key = nullptr;
        if (auth)
            key = held ? (const void *)secret : user.wpcodes[(flags & F_OTHER_KEY) ? 0 : 1];
        else if (follow)
            key = (flags & F_OTHER_KEY) ? (const void *)kNobodysKey
                                        : held ? (const void *)secret : (const void *)user.wpcodes[3];
        if (key != nullptr && !(flags & F_NO_PROTECTION)) {
            /* The window from byte 8 to the end of the trailer, or as much
             * as the datagram takes when the status places none. */
            const int n = (L >= 0 ? L + WKM_TRAILER_SIZE : WKM_MSG_ALL_SIZE - 34) - WKM_HDR_SIZE;
            JEX5_BUFFER_DESCRIPTOR pd = {out, WKM_MSG_ALL_SIZE, out + WKM_HDR_SIZE, (uint32_t)n};
            (void)JEX5_suite2_once(1, (const unsigned char *)key, 16, &pd);
        }
    } else {
        /* The field the configured check compares (the two overlap in
         * an accepting answer). */
        const bool mac_checked = user.downgraded || agentcfg.ProtoAuth3MAC;
        if (held && !mac_checked && !(flags & F_NO_SECRET_FIELD) && secret_field(status) >= 0)
            memcpy(out + secret_field(status), secret, NODE_SECRET_LEN);
        if (held && mac_checked && !(flags & F_NO_MAC) && mac_field(status) >= 0) {
            /* The MAC over the answer as the check will see it. */
            char mac[8] = {0};
            memset(&user.respmsg, 0, sizeof user.respmsg);
            memcpy(user.respmsg.bytes, out, WKM_MSG_SIZE);
            user.status = status;
            (void)getMAC(&user, mac);
            memcpy(out + mac_field(status), mac, sizeof mac);
        }
        char *key = nullptr;
        if (auth)
            key = user.wpcodes[(flags & F_OTHER_KEY) ? 0 : 1];
        else if (follow)
            key = (flags & F_OTHER_KEY) ? (char *)kNobodysKey : user.wpcodes[3];
        if (key != nullptr && !(flags & F_NO_PROTECTION)) {
            char k[16];
            memcpy(k, key, sizeof k);
            nencrypt((char *)out, k, WKM_MSG_SIZE, agentcfg.use_des);
        }
    }
    jex_wipe(secret, sizeof secret);

    switch (flags >> 6) {
    case 0: return current ? WKM_MSG_ALL_SIZE : WKM_MSG_SIZE;
    case 1: return current ? WKM_MSG_SIZE : WKM_MSG_ALL_SIZE;
    case 2: return (int)blen;
    default: return WKM_HDR_SIZE;
    }
}

bool terminated(const char *s, size_t size)
{
    return strnlen(s, size) < size;
}

/* What every outcome must leave. */
void check_outcome(bool time_exchange)
{
    const int r = user.CallBackReturn;
    if (!time_exchange && r != 0 && r != 1 && r != 2 && r != 5 && r != 6 && r != 7 && r != 24 && r != 502)
        abort();
    if (!terminated(user.shell, sizeof user.shell) || !terminated(user.system_pin, sizeof user.system_pin))
        abort();
    if (user.trycount < 0 || user.trycount >= JEX_STEAL_CHECKS)
        abort();
    if (agentcfg.protocol_version != 2 && agentcfg.protocol_version != 5)
        abort();
    user.wkmRet = r;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzcfg::setup_secret_dirs(kService, kSecret);
    with_secret = fuzzcfg::dir();
    without_secret = fuzzcfg::without_secret_dir();

    agentcfg.wkmmaxservers = 2;
    agentcfg.wkmmaxreplicas = 3;
    agentcfg.wkmport = 5500;
    agentcfg.wkm_servers[0].addr = inet_addr("127.0.0.2");
    agentcfg.wkm_servers[1].addr = inet_addr("127.0.0.3");
    agentcfg.wkm_servers[1].aliases[1] = inet_addr("127.0.0.5");
    agentcfg.wkm_servers[2].addr = inet_addr("127.0.0.4");
    agentcfg.wkm_servers[0].addr_status = ADDR_MASTER_SLAVE;
    agentcfg.wkm_servers[1].addr_status = ADDR_MASTER_SLAVE;
    refresh_server_addr(-1);
    my_addr.s_addr = inet_addr("127.0.0.1");
    initial = agentcfg;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    Reader in = {data, size};
    const uint8_t setup = in.byte();

    agentcfg = initial;
    agentcfg.protocol_version = (setup & 1) ? 2 : 5;
    agentcfg.ProtoAuth3MAC = (setup & 4) ? 1 : 0;
    agentcfg.AuthNodeSecret = (setup & 8) ? 1 : 0;
    agentcfg.use_des = (setup >> 4) & 1;
    refresh_server_addr(-1);
    bNeedListOfServers = 0;
    AuthSucceed = 0;
    AuthServer = 0;
    unlink((without_secret + "/" + kService).c_str());
    fuzzcfg::use_dir((setup & 2) ? with_secret : without_secret);

    /* The record as allocation, socket creation and a time exchange leave it. */
    memset(&user, 0, sizeof user);
    user.qviHandle = 1;
    user.sock = -1;
    user.net_addr.sin_family = AF_INET;
    user.net_addr.sin_port = htons(40000);
    user.net_addr.sin_addr = my_addr;
    memset(user.wpcodes, 0x3C, sizeof user.wpcodes);
    user.net_timeout = 3;
    user.protocol_version = (QV_CHAR)agentcfg.protocol_version;
    if ((setup & 0x20) && agentcfg.protocol_version == 5) {
        user.protocol_version = 2;
        user.downgraded = 1;
    }
    if (setup & 0x40)
        memset(user.userName, 'u', JEX_USERNAME_LEN);
    else
        snprintf(user.userName, sizeof user.userName, "%s", "fuzzuser");

    bool in_flight = false;
    bool time_exchange = false;
    for (int c = 0; c < kMaxChunks && in.left > 0; ++c) {
        const uint8_t kind = in.byte();
        const uint8_t flags = in.byte();
        const uint8_t *text = nullptr;
        const size_t tlen = in.take(in.byte(), &text);
        const size_t want = (size_t)in.byte() << 8;
        const uint8_t *body = nullptr;
        size_t blen = in.take(want | in.byte(), &body);
        if (blen > WKM_MSG_ALL_SIZE)
            blen = WKM_MSG_ALL_SIZE;

        if (!in_flight) {
            const int k = kind % 7;
            time_exchange = k == 4;
            if (!start_exchange(k, text, tlen)) {
                check_outcome(time_exchange); /* the name lock did not apply */
                continue;
            }
            if (!sent()) {
                check_outcome(time_exchange);
                continue;
            }
            in_flight = true;
        }

        unsigned char dgram[WKM_MSG_ALL_SIZE];
        const int n = build_answer(dgram, flags, body, blen);
        memset(&user.respmsg, 0, sizeof user.respmsg);
        memcpy(user.respmsg.bytes, dgram, (size_t)n);
        if (!decrypts_ok(&user, n))
            continue; /* rejected: the request stays in flight */
        user.status = (QV_I32)jex_load_be32(user.respmsg.bytes + 8);
        memcpy(&user.respcopy, &user.respmsg, sizeof user.respcopy);
        setUserState(&user, STATE_NET_DONE);
        DoNetIODone(&user);
        if (user.bCallBackReturnSet) {
            check_outcome(time_exchange);
            in_flight = false;
        } else if (user.userState == STATE_NET_SEND) {
            in_flight = sent(); /* legacy resend or suspect report */
            if (!in_flight)
                check_outcome(time_exchange);
        } else {
            abort(); /* a dispatch that neither ends nor goes on */
        }
    }
    jex_node_secret_forget();
    return 0;
}
