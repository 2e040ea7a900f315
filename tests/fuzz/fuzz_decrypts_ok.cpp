/* Fuzzes the receipt of an answer: source matching in table order, the
 * repeat drop and the current-protocol answer checks, over real UDP on
 * 127.0.0.x.
 *
 * Byte 0 picks the request kind in flight, byte 2 the sender.  Byte 1:
 * bit 0 node secret held, bit 1 record of protocol 2, bit 2 the harness
 * protects the datagram from byte 8 with a key (bits 3-4: node secret,
 * code 0, code 1, code 3), bit 5 it copies the request's application id,
 * bit 6 it writes the kept nonce and the CRC where the status puts the
 * trailer.  The rest (at most 508 bytes) is the datagram. */
#include <arpa/inet.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "creadcfg.h"
#include "fuzz_common.h"
#include "j5_crc_algor.h"
#include "j5_cryptlib.h"
#include "jex_bytes.h"
#include "jxinit_int.h"
#include "jxnetsub.h"
#include "jxnetsub_io.h"
#include "qvdiskio.h"
#include "udpmsg.h"
#include "udpmsg_legacy.h"

namespace {

sUSER user;
const char *kSenders[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.9"};
constexpr int kSenderCount = 5;
int sender[kSenderCount];
std::string with_secret, without_secret;
const char kSecret[16] = {'f', 'u', 'z', 'z', 'n', 'o', 'd', 'e', 's', 'e', 'c', 'r', 'e', 't', '5', '!'};
const unsigned char kNonce[8] = {'N', 'O', 'N', 'C', 'E', '1', '2', '3'};

int bound_udp(const char *addr)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(addr);
    if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof a) != 0)
        abort();
    return fd;
}

void seal(unsigned char *buf, int len, const void *key)
{
    /* The window grows by at most 34 bytes; keep it inside the datagram. */
    int n = len - 8 - 34;
    if (n >= 0) {
        JEX5_BUFFER_DESCRIPTOR pd = {buf, (uint32_t)len, buf + 8, (uint32_t)n};
        (void)JEX5_suite2_once(1, (const unsigned char *)key, 16, &pd);
    }
}

/* First entry that lists addr, as the walk must find it. */
int first_listing(QV_U32 addr)
{
    for (int i = 0; i < agentcfg.wkmmaxreplicas; ++i) {
        const WKM_SRVR_INFO &e = agentcfg.wkm_servers[i];
        if (e.addr == addr)
            return i;
        for (QV_U32 a : e.aliases)
            if (a == addr)
                return i;
    }
    return -1;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzcfg::setup_secret_dirs("jexsvc", kSecret);
    with_secret = fuzzcfg::dir();
    without_secret = fuzzcfg::without_secret_dir();

    agentcfg.protocol_version = 5;
    agentcfg.wkmmaxreplicas = 5;
    agentcfg.wkmport = 5500;
    agentcfg.wkm_servers[0].addr = inet_addr("127.0.0.6");
    agentcfg.wkm_servers[1].addr = inet_addr("127.0.0.2");
    agentcfg.wkm_servers[1].aliases[3] = inet_addr("127.0.0.3");
    agentcfg.wkm_servers[2].addr = inet_addr("127.0.0.3");
    agentcfg.wkm_servers[3].aliases[0] = inet_addr("127.0.0.4");
    agentcfg.wkm_servers[4].addr = inet_addr("127.0.0.5");

    my_addr.s_addr = inet_addr("127.0.0.1");
    if (CreateSocket(&user) != 1)
        abort();
    for (int i = 0; i < kSenderCount; ++i)
        sender[i] = bound_udp(kSenders[i]);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const int kinds[] = {91, 101, 120, 2, 5, 103, 105, 0};
    if (size < 3)
        return 0;
    const uint8_t flags = data[1];
    const bool held = flags & 1;
    fuzzcfg::use_dir(held ? with_secret : without_secret);
    (void)record_request_secret(&user); /* as the build of the request would */

    user.msg_type = kinds[data[0] % 8];
    user.protocol_version = (flags & 2) ? 2 : 5;
    user.server_idx = data[0] >> 4;
    jex_store_be16(&user.reqmsg.hdr.application_id, 0x1234);
    memcpy(user.nonce, kNonce, sizeof kNonce);
    for (int k = 0; k < 5; ++k)
        memset(user.wpcodes[k], 'a' + k, sizeof user.wpcodes[k]);

    unsigned char dgram[WKM_MSG_ALL_SIZE];
    const size_t len = size - 3 < sizeof dgram ? size - 3 : sizeof dgram;
    memcpy(dgram, data + 3, len);
    if ((flags & 0x20) && len >= 4)
        jex_store_be16(dgram + 2, 0x1234);
    if ((flags & 0x40) && len >= 12) {
        const int L = jex_answer_trailer_offset(user.msg_type, (INT32BIT)jex_load_be32(dgram + 8));
        if (L >= 0 && (size_t)L + 12 <= len) {
            memcpy(dgram + L, kNonce, 8);
            jex_store_be32(dgram + L + 8, crc_normal(dgram, (unsigned long)L + 8));
        }
    }
    if (flags & 4) {
        static const int codes[] = {-1, 0, 1, 3};
        const int c = codes[(flags >> 3) & 3];
        seal(dgram, (int)len, c < 0 ? (const void *)kSecret : (const void *)user.wpcodes[c]);
    }

    const int from = data[2] % kSenderCount;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = user.net_addr.sin_port;
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    if (sendto(sender[from], dgram, len, 0, (sockaddr *)&to, sizeof to) != (ssize_t)len)
        return 0;
    pollfd p = {user.sock, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1)
        abort(); /* loopback delivery is immediate */

    if (CheckResponse(&user)) {
        /* Accepted: bound to the first entry that lists the sender. */
        if (user.server_idx != first_listing(inet_addr(kSenders[from])) || AuthServer != user.server_idx ||
            !AuthSucceed)
            abort();
    }
    return 0;
}
