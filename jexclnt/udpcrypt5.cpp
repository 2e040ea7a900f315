/* Ciphersuite-2 protection of a window inside one 508-byte datagram. */
#include "udpmsg.h"

#include <stdint.h>

#include "j5_cryptlib.h"

namespace {

enum class Direction { Protect, Unprotect };

/* The window must lie inside the datagram; the ciphersuite layer checks the
 * room it needs behind the window itself. */
bool window_inside(const WKM_MSG_ALL *msg, const void *start, int length)
{
    if (msg == nullptr || start == nullptr || length < 0)
        return false;
    const uintptr_t base = (uintptr_t)msg->bytes;
    const uintptr_t s = (uintptr_t)start;
    return s >= base && s - base <= sizeof msg->bytes &&
           (uintptr_t)length <= sizeof msg->bytes - (s - base);
}

int run_suite2(Direction dir, WKM_MSG_ALL *msg, void *start, int length, void *key, int keylength)
{
    if (!window_inside(msg, start, length) || key == nullptr || keylength <= 0)
        return 0;

    JEX5_BUFFER_DESCRIPTOR keydesc;
    keydesc.buffer_start = (unsigned char *)key;
    keydesc.buffer_len = (uint32_t)keylength;
    keydesc.data_start = (unsigned char *)key;
    keydesc.data_len = (uint32_t)keylength;

    void *ctx = nullptr;
    if (JEX5_crypto_init_context(JEX5_SUITE_RC5_CBC_SHA1_HMAC, &keydesc, &ctx) != JEX5_OK)
        return 0;

    JEX5_BUFFER_DESCRIPTOR packet;
    packet.buffer_start = msg->bytes;
    packet.buffer_len = (uint32_t)sizeof msg->bytes;
    packet.data_start = (unsigned char *)start;
    packet.data_len = (uint32_t)length;

    int rc = dir == Direction::Protect ? JEX5_encrypt_packet(ctx, &packet)
                                       : JEX5_decrypt_packet(ctx, &packet);
    JEX5_crypto_destroy_context(ctx);
    return rc == JEX5_OK ? 1 : 0;
}

} // namespace

extern "C" int encrypt_data(WKM_MSG_ALL *msg, void *start, int length, void *key, int keylength)
{
    return run_suite2(Direction::Protect, msg, start, length, key, keylength);
}

extern "C" int decrypt_data(WKM_MSG_ALL *msg, void *start, int length, void *key, int keylength)
{
    return run_suite2(Direction::Unprotect, msg, start, length, key, keylength);
}
