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
    JEX5_BUFFER_DESCRIPTOR packet = {msg->bytes, (uint32_t)sizeof msg->bytes,
                                     (unsigned char *)start, (uint32_t)length};
    return JEX5_suite2_once(dir == Direction::Protect, (const unsigned char *)key,
                            (uint32_t)keylength, &packet) == JEX5_OK
               ? 1
               : 0;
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
