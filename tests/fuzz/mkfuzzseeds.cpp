/* mkfuzzseeds <corpus dir>: writes the binary seeds of the configuration,
 * status-file, node-secret-file and answer-dispatch fuzz targets into
 * <corpus dir>/<target>/. */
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
#include "jex_seams.h"
#include "jxtrace.h"
#include "qvconf_writer.h"
#include "test_tmpdir.h"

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

/* ---- Seeds of fuzz_dispatch: a set-up byte, then chunks of exchange kind,
 * harness flags, text and clear answer (see fuzz_dispatch.cpp). */

typedef std::vector<unsigned char> Bytes;

static void put32(Bytes &b, size_t off, uint32_t v)
{
    b[off] = (unsigned char)(v >> 24);
    b[off + 1] = (unsigned char)(v >> 16);
    b[off + 2] = (unsigned char)(v >> 8);
    b[off + 3] = (unsigned char)v;
}

static void put_str(Bytes &b, size_t off, const char *s)
{
    memcpy(b.data() + off, s, strlen(s));
}

/* A clear answer of len bytes with a status (the harness fixes the header,
 * the trailer, the MAC and the protection). */
static Bytes answer(size_t len, uint32_t status)
{
    Bytes b(len, 0);
    b[1] = 5;
    b[5] = 5;
    put32(b, 8, status);
    return b;
}

static void chunk(Bytes &seed, int kind, int flags, const char *text, const Bytes &body)
{
    seed.push_back((unsigned char)kind);
    seed.push_back((unsigned char)flags);
    seed.push_back((unsigned char)strlen(text));
    seed.insert(seed.end(), text, text + strlen(text));
    seed.push_back((unsigned char)(body.size() >> 8));
    seed.push_back((unsigned char)body.size());
    seed.insert(seed.end(), body.begin(), body.end());
}

static void write_seed(const std::string &dir, const char *name, const Bytes &b)
{
    std::string p = dir + "/" + name;
    if (qvconf_write_bytes(p.c_str(), b.data(), b.size()) != 0) {
        perror(p.c_str());
        exit(1);
    }
}

enum { K_AUTH = 0, K_NEXT = 1, K_PIN = 2, K_CANCEL = 3, K_TIME = 4, K_LOCK = 5 };
enum { S_LEGACY = 1, S_HELD = 2, S_AUTH3MAC = 4, S_NODESECRET = 8, S_DES = 16, S_DOWNGRADED = 32, S_LONGNAME = 64 };

static void dispatch_seeds(const std::string &root)
{
    std::string d = root + "/fuzz_dispatch";
    mkdir(d.c_str(), 0755);

    /* Accepted with segments: capability, then the status of entry 1 as
     * the answering server itself. */
    Bytes ok = answer(508, 25);
    put_str(ok, 12, "/bin/sh");
    ok[108] = 2;
    size_t at = 116;
    ok[at] = 'A', ok[at + 1] = 4, ok[at + 2] = 1, ok[at + 3] = 'B', ok[at + 4] = 128;
    put_str(ok, at + 8 + 4, "R7.1");
    at += 8 + 128;
    ok[at] = 'A', ok[at + 1] = 2, ok[at + 2] = 1, ok[at + 3] = 'B', ok[at + 4] = 88;
    ok[at + 8] = 127, ok[at + 9] = 0, ok[at + 10] = 0, ok[at + 11] = 3;
    ok[at + 12] = 1;
    ok[at + 13] = 0xC0;
    put_str(ok, at + 32, "server-b");
    Bytes s = {S_HELD};
    chunk(s, K_AUTH, 0, "1234:567890", ok);
    write_seed(d, "current-auth-ok-segments", s);

    /* New PIN required (rules, system PIN, the node secret delivered to a
     * request made without one), then the new PIN accepted. */
    Bytes rq = answer(508, 5);
    put_str(rq, 12, "87654321");
    rq[28] = 4, rq[29] = 8, rq[30] = 1, rq[31] = 0;
    put_str(rq, 32, "delivered-secret");
    s = {0};
    chunk(s, K_AUTH, 0, "12345678", rq);
    chunk(s, K_PIN, 0, "4321", answer(508, 6));
    write_seed(d, "current-new-pin-accepted", s);

    /* The same, with a newer server list in the PIN answer: a known entry
     * as primary, a new server with an alias. */
    Bytes acc = answer(508, 6);
    acc[108] = 1;
    at = 116;
    acc[at] = 'A', acc[at + 1] = 1, acc[at + 2] = 1, acc[at + 3] = 'B', acc[at + 4] = 232;
    put32(acc, at + 16, 0x00001000u);
    const unsigned char known[4] = {127, 0, 0, 4}, added[4] = {127, 0, 0, 7}, alias[4] = {127, 0, 0, 8};
    memcpy(&acc[at + 20], known, 4);
    acc[at + 20 + 4] = 0x40, acc[at + 20 + 5] = 1;
    memcpy(&acc[at + 40], added, 4);
    acc[at + 40 + 5] = 1;
    memcpy(&acc[at + 40 + 8], alias, 4);
    s = {S_HELD};
    chunk(s, K_AUTH, 0, "12345678", rq);
    chunk(s, K_PIN, 0, "4321", acc);
    write_seed(d, "current-pin-server-list", s);

    /* Next tokencode required, then accepted; a 64-character user name. */
    Bytes nx = answer(508, 2);
    put32(nx, 12, 30);
    s = {S_HELD | S_LONGNAME};
    chunk(s, K_AUTH, 0, "1234:111111", nx);
    Bytes fine = answer(508, 0);
    put_str(fine, 12, "/bin/ksh");
    chunk(s, K_NEXT, 0, "222222", fine);
    write_seed(d, "current-next-code", s);

    /* A downgrade, the legacy resend denied, two more denials and the
     * suspect report they send, answered. */
    Bytes dg = answer(508, 26);
    put32(dg, 12, 0x60000000u);
    Bytes deny = answer(124, 1);
    put32(deny, 12, 0x01020304u);
    deny[18] = 6;
    s = {S_HELD};
    chunk(s, K_AUTH, 0, "1234:123456", dg);
    chunk(s, K_AUTH, 0, "", deny);
    chunk(s, K_AUTH, 0, "1234:123456", deny);
    chunk(s, K_AUTH, 0, "12345:123456", deny);
    chunk(s, K_AUTH, 0, "", answer(124, 0));
    write_seed(d, "downgrade-suspect-report", s);

    /* The time exchange, then the name lock acknowledged. */
    Bytes tm = answer(124, 10);
    put32(tm, 12, 0x65000000u);
    Bytes ack = answer(508, 27);
    put32(ack, 12, 0x65000010u);
    s = {S_HELD};
    chunk(s, K_TIME, 0, "", tm);
    chunk(s, K_LOCK, 0, "", ack);
    write_seed(d, "time-name-lock", s);

    /* Legacy, MACs compared: next tokencode required, then accepted. */
    Bytes lnx = answer(124, 2);
    put32(lnx, 12, 60);
    Bytes lok = answer(124, 0);
    put_str(lok, 12, "/bin/sh");
    s = {S_LEGACY | S_HELD | S_AUTH3MAC};
    chunk(s, K_AUTH, 0, "1234:123456", lnx);
    chunk(s, K_NEXT, 0, "654321", lok);
    write_seed(d, "legacy-mac-next-code", s);

    /* Legacy under DES, node secrets compared: accepted, then a new PIN
     * required with a selection mode outside 0 to 2, then cancelled. */
    Bytes lrq = answer(124, 5);
    put_str(lrq, 12, "1111222233334444");
    lrq[28] = 4, lrq[29] = 8, lrq[30] = 3, lrq[31] = 1;
    s = {S_LEGACY | S_HELD | S_NODESECRET | S_DES};
    chunk(s, K_AUTH, 0, "1234:123456", lok);
    chunk(s, K_AUTH, 0, "1234:123457", lrq);
    chunk(s, K_CANCEL, 0, "", answer(124, 7));
    write_seed(d, "legacy-node-secret-pin-mode", s);

    /* Legacy without a node secret: the one delivered is stored. */
    Bytes lsec = answer(124, 0);
    put_str(lsec, 76, "legacy-delivered");
    s = {S_LEGACY};
    chunk(s, K_AUTH, 0, "123456", lsec);
    write_seed(d, "legacy-secret-delivered", s);

    /* A malformed passcode: the log request and its clear answer. */
    s = {0};
    chunk(s, K_AUTH, 0, "12:34", answer(124, 0));
    write_seed(d, "malformed-passcode", s);
}

/* ---- Seeds of fuzz_node_secret: a mode byte, then the file. */
static void node_secret_seeds(const std::string &root)
{
    std::string d = root + "/fuzz_node_secret";
    mkdir(d.c_str(), 0755);
    Bytes b(1 + 512, 0x33);
    b[0] = 0;
    write_seed(d, "file-qvi", b);
    b[0] = 1;
    b.push_back(0x44);
    write_seed(d, "file-des-513", b);
    b.resize(1 + 511);
    b[0] = 0;
    write_seed(d, "file-511", b);
    write_seed(d, "absent", Bytes{2});
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: mkfuzzseeds <corpus dir>\n");
        return 2;
    }
    std::string root = argv[1];
    dispatch_seeds(root);
    node_secret_seeds(root);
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
    std::string tmp = jextest::tmp_template("jexseed");
    if (mkdtemp(&tmp[0]) == nullptr)
        return 1;
    unsetenv("KORVTRACELEVEL");
    jex_set_syslog_hook(drop_event);
    std::string conf = tmp + "/qvconf.rec";
    qvconf_write(conf.c_str(), &s, nullptr, QVCONF_REC_LEN);
    struct timespec ts[2] = {{0, 0}, {0, 0}};
    utimensat(AT_FDCWD, conf.c_str(), ts, 0);
    int rc = ReadCfg(&tmp[0]);
    unlink(conf.c_str());
    rmdir(tmp.c_str());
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
