/* Fuzzes the options file through a whole load.  First byte: bit 0 picks a
 * legacy or a current configuration file (with master, slave, further
 * server and a replica row) under the options; the rest is the options
 * file. */
#include <arpa/inet.h>
#include <stdint.h>

#include "creadcfg.h"
#include "fuzz_common.h"
#include "qvconf_writer.h"

static unsigned char legacy_file[QVCONF_REC_LEN];
static unsigned char current_file[QVCONF_REC_LEN];

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzcfg::setup();
    qvconf_spec s;
    qvconf_spec_legacy(&s);
    s.wkmmaxservers = 2;
    s.servers[0] = inet_addr("10.1.0.1");
    s.servers[1] = inet_addr("10.1.0.2");
    qvconf_encode(&s, nullptr, legacy_file);
    qvconf_spec_current(&s);
    s.servers[0] = inet_addr("10.1.0.1");
    s.servers[1] = inet_addr("10.1.0.2");
    s.servers[2] = inet_addr("10.1.0.3");
    s.replica_list[0][0] = inet_addr("10.9.0.1");
    s.replica_list[0][1] = inet_addr("10.1.0.2");
    s.replica_list[0][2] = inet_addr("10.9.0.2");
    qvconf_encode(&s, nullptr, current_file);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fuzzcfg::put("qvconf.rec", (data[0] & 1) ? legacy_file : current_file, QVCONF_REC_LEN);
    fuzzcfg::put("qvopts.rec", data + 1, size - 1);
    std::string d = fuzzcfg::dir();
    ReadCfg(&d[0]);
    return 0;
}
