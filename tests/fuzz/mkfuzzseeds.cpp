/* mkfuzzseeds <corpus dir>: writes the binary seeds of the configuration
 * and status-file fuzz targets into <corpus dir>/<target>/. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "creadcfg.h"
#include "j5_crc_algor.h"
#include "jxtrace.h"
#include "qvconf_writer.h"

static void drop_event(int, const char *) {}

static void seed(const std::string &dir, const char *name, unsigned char mode, const void *data, size_t len)
{
    std::vector<unsigned char> b(1 + len);
    b[0] = mode;
    memcpy(b.data() + 1, data, len);
    std::string p = dir + "/" + name;
    if (qvconf_write_bytes(p.c_str(), b.data(), b.size()) != 0) {
        perror(p.c_str());
        exit(1);
    }
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: mkfuzzseeds <corpus dir>\n");
        return 2;
    }
    std::string root = argv[1];
    std::string qd = root + "/fuzz_qvconf", sd = root + "/fuzz_status";
    mkdir(qd.c_str(), 0755);
    mkdir(sd.c_str(), 0755);

    qvconf_spec s;
    unsigned char rec[QVCONF_REC_LEN];
    qvconf_spec_legacy(&s);
    s.wkmmaxservers = 2;
    s.servers[0] = inet_addr("10.1.0.1");
    s.servers[1] = inet_addr("10.1.0.2");
    qvconf_layout(&s, rec);
    seed(qd, "legacy-plain", 1, rec, QVCONF_PIECE1_LEN);

    qvconf_spec_current(&s);
    s.trusted = 1;
    s.servers[0] = inet_addr("10.1.0.1");
    s.servers[1] = inet_addr("10.1.0.2");
    s.servers[2] = inet_addr("10.1.0.3");
    s.servers[3] = inet_addr("10.1.0.1");
    s.replica_list[0][0] = inet_addr("10.9.0.1");
    s.replica_list[0][1] = inet_addr("10.1.0.2");
    s.replica_list[0][3] = inet_addr("10.9.0.3");
    s.replica_list[1][0] = inet_addr("10.1.0.3");
    s.replica_list[1][2] = inet_addr("10.9.0.4");
    qvconf_layout(&s, rec);
    seed(qd, "current-plain", 1, rec, sizeof rec);
    qvconf_encode(&s, nullptr, rec);
    seed(qd, "current-file", 0, rec, sizeof rec);

    /* A record as a load leaves it, with the times a fresh directory at
     * time 0 gives. */
    char tmp[] = "/tmp/jexseedXXXXXX";
    if (mkdtemp(tmp) == nullptr)
        return 1;
    unsetenv("KORVTRACELEVEL");
    jex_set_syslog_hook(drop_event);
    std::string conf = std::string(tmp) + "/qvconf.rec";
    qvconf_write(conf.c_str(), &s, nullptr, QVCONF_REC_LEN);
    struct timespec ts[2] = {{0, 0}, {0, 0}};
    utimensat(AT_FDCWD, conf.c_str(), ts, 0);
    int rc = ReadCfg(tmp);
    unlink(conf.c_str());
    rmdir(tmp);
    if (rc != 0)
        return 1;
    std::vector<unsigned char> plain(8 + sizeof agentcfg);
    unsigned int len = sizeof agentcfg;
    unsigned int crc = crc_normal((unsigned char *)&agentcfg, sizeof agentcfg);
    memcpy(plain.data(), &len, 4);
    memcpy(plain.data() + 4, &crc, 4);
    memcpy(plain.data() + 8, &agentcfg, sizeof agentcfg);
    seed(sd, "record-plain", 2, plain.data(), plain.size());
    seed(sd, "short-file", 0, "\x02\0\0\0\0\0\0\x22", 8);
    return 0;
}
