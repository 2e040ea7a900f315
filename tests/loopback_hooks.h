/* Address look-up hooks that put the client on 127.0.0.1 under a fixed host name. */
#ifndef LOOPBACK_HOOKS_H
#define LOOPBACK_HOOKS_H

#include <arpa/inet.h>
#include <stdio.h>

#include "jex_seams.h"

namespace jextest {

inline int loopback_host_name(char *buf, size_t len, int *)
{
    snprintf(buf, len, "%s", "e2ehost");
    return 0;
}

inline int resolve_loopback(const char *, ULONG *addrs, int max, int *)
{
    if (max < 1)
        return 0;
    addrs[0] = inet_addr("127.0.0.1");
    return 1;
}

/* End-to-end tests and benchmarks: the host's own address is 127.0.0.1. */
static const jex_addr_hooks kLoopback = {loopback_host_name, resolve_loopback, nullptr, nullptr, nullptr, 0};

} // namespace jextest

#endif
