/* mkqvconf [-v version] <dir> <port> <protocol 2|5> <addr>...
 *
 * Writes <dir>/qvconf.rec for the given servers.  Protocol 5 (version 10,
 * extended version 12): the first four addresses are the master, slave,
 * further and primary servers, any more become replica rows (at most 15 in
 * all).  Protocol 2: the master and the slave (at most 2).  The default
 * version of a protocol-2 file is 10, which asks for answer MACs; -v picks
 * another (1 to 10). */
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qvconf_writer.h"

static int usage(void)
{
    fprintf(stderr, "usage: mkqvconf [-v version] <dir> <port> <protocol 2|5> <addr>...\n");
    return 2;
}

int main(int argc, char **argv)
{
    int a = 1;
    long version = 10;
    if (a + 1 < argc && strcmp(argv[a], "-v") == 0) {
        char *end = nullptr;
        version = strtol(argv[a + 1], &end, 10);
        if (end == argv[a + 1] || *end != '\0' || version < 1 || version > 10)
            return usage();
        a += 2;
    }
    if (argc - a < 4)
        return usage();
    const char *dir = argv[a];
    char *end = nullptr;
    long port = strtol(argv[a + 1], &end, 10);
    if (end == argv[a + 1] || *end != '\0' || port < 1 || port > 65535)
        return usage();
    const char *proto = argv[a + 2];
    int current = strcmp(proto, "5") == 0;
    if (!current && strcmp(proto, "2") != 0)
        return usage();
    int naddr = argc - (a + 3);
    if (naddr > (current ? 4 + QVCONF_REPLICA_ROWS_READ : 2)) {
        fprintf(stderr, "mkqvconf: too many addresses\n");
        return 2;
    }

    qvconf_spec s;
    if (current) {
        qvconf_spec_current(&s);
    } else {
        qvconf_spec_legacy(&s);
        s.version = (int32_t)version;
    }
    s.wkmport = (int32_t)port;
    s.wkmmaxservers = naddr;
    for (int i = 0; i < naddr; i++) {
        struct in_addr in;
        if (inet_pton(AF_INET, argv[a + 3 + i], &in) != 1) {
            fprintf(stderr, "mkqvconf: bad address %s\n", argv[a + 3 + i]);
            return 2;
        }
        if (i < QVCONF_SERVERS) {
            s.servers[i] = in.s_addr;
            snprintf(s.name[i], sizeof s.name[i], "%s", argv[a + 3 + i]);
        } else {
            s.replica_list[i - QVCONF_SERVERS][0] = in.s_addr;
            s.replica_count = i - QVCONF_SERVERS + 1;
        }
    }

    char path[4096];
    if ((size_t)snprintf(path, sizeof path, "%s/qvconf.rec", dir) >= sizeof path)
        return usage();
    if (qvconf_write(path, &s, nullptr, QVCONF_REC_LEN) != 0) {
        perror(path);
        return 1;
    }
    return 0;
}
