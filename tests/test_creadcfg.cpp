/* The configuration file reader: versions, sizes, field checks and the
 * server table it builds, over fixture files. */
#include "cfg_fixture.h"

#include <netdb.h>
#include <sys/wait.h>

#include "j5_crc_algor.h"
#include "jex_settings.h"
#include "qvcrypt.h"

/* CRC of the enciphered sample file under the default key setting. */
#define QVCONF_KNOWN_CRC 0x2D2247E9u

using cfgtest::addr;
using cfgtest::CfgDir;

namespace {

class ConfFile : public CfgDir {};

/* Zero-IV CBC over the QVI block cipher, written out block by block, with
 * the short last block XOR-ed with the encryption of the last cipher block. */
void hand_encipher(unsigned char *d, int len, const unsigned char *keytext)
{
    // Only the first eight characters of the key text form the block cipher key; for a ten-digit
    // text the last two digits have no effect on the cipher.
    unsigned char key[8];
    memcpy(key, keytext, 8);
    QVKEY k;
    qvi_setkey(key, &k);
    unsigned char c[8] = {0};
    int i = 0;
    // Whole blocks only. With len 20 the loop runs at i = 0 and 8 and stops at 16, leaving four
    // bytes for the branch below; a multiple of 8 leaves none.
    for (; i + 8 <= len; i += 8) {
        for (int j = 0; j < 8; j++)
            d[i + j] ^= c[j];
        qvi_encr(d + i, &k);
        memcpy(c, d + i, 8);
    }
    if (i < len) {
        // Encrypting c once more yields eight key-stream bytes, of which only the first len - i
        // are used. The data keeps its length that way and needs no padding.
        qvi_encr(c, &k);
        for (int j = 0; i + j < len; j++)
            d[i + j] ^= c[j];
    }
}

// A current-format record from which the reader should make three entries: the servers at 0 and 1,
// and the replica row's primary at 2, since it equals neither server.
qvconf_spec sample_current()
{
    qvconf_spec s;
    qvconf_spec_current(&s);
    s.wkmmaxservers = 2;
    s.wkmport = 6000;
    s.servers[0] = addr("10.1.0.1");
    s.servers[1] = addr("10.1.0.2");
    snprintf(s.name[0], sizeof s.name[0], "master.example");
    snprintf(s.name[1], sizeof s.name[1], "slave.example");
    s.replica_list[0][0] = addr("10.9.0.1");
    return s;
}

} // namespace

TEST(QvconfKey, TenDigitsOfTheSetting)
{
    unsigned char key[16];
    qvconf_default_key(key);
    EXPECT_EQ(10u, strlen((const char *)key));
    EXPECT_EQ((unsigned long)JEX_SETTING_CONFIG_KEY_NUMBER, strtoul((const char *)key, nullptr, 10));
}

/* The file's bytes are those of the cipher run forwards over each piece, and
 * the reader undoes exactly that: a reader or writer that ran the cipher the
 * wrong way round would fail here even if both agreed with each other. */
TEST_F(ConfFile, KnownAnswerEncipherment)
{
    qvconf_spec s = sample_current();
    unsigned char key[16];
    qvconf_default_key(key);

    unsigned char expect[QVCONF_REC_LEN];
    qvconf_layout(&s, expect);
    hand_encipher(expect, QVCONF_PIECE1_LEN, key);
    // The second piece begins a new chain with a zero block instead of continuing from the first.
    // One call over the whole record would give different bytes here.
    hand_encipher(expect + QVCONF_PIECE1_LEN, QVCONF_PIECE2_LEN, key);

    unsigned char got[QVCONF_REC_LEN];
    // A null key stands for the default key: the result has to equal bytes enciphered under the
    // text from qvconf_default_key.
    qvconf_encode(&s, nullptr, got);
    EXPECT_EQ(0, memcmp(expect, got, sizeof got));
    /* Pins the file format (cipher tables, key text, layout) for this
     * installation's key setting. */
    if (JEX_SETTING_CONFIG_KEY_NUMBER == 2718281828u) {
        EXPECT_EQ(QVCONF_KNOWN_CRC, crc_normal(got, sizeof got));
    }

    ASSERT_EQ(0, qvconf_write_bytes(conf.c_str(), expect, sizeof expect));
    ASSERT_EQ(0, load());
    EXPECT_EQ(5, agentcfg.protocol_version);
    EXPECT_EQ(6000, agentcfg.wkmport);
    EXPECT_STREQ("jexnode", agentcfg.wkmservice);
    EXPECT_STREQ("master.example", agentcfg.name[0]);
    EXPECT_EQ(addr("10.9.0.1"), agentcfg.wkm_servers[2].addr); /* from the second piece */
}

// The extension counts only with version 10, and only from 12 up: 10/11 stays at configuration
// version 10 with protocol 2, 10/12 becomes 12 with protocol 5, and 9/20 stays at 9. The MAC
// switch is on in the cases from version 7 up, the node secret in those for 4 and 6, and neither
// for 1 and 3.
TEST_F(ConfFile, VersionSelectsProtocolAndAnswerChecks)
{
    struct Case {
        int version, ext;
        int protocol, config_version, mac, node_secret;
    };
    const Case cases[] = {
        {10, 11, 2, 10, 1, 0}, {10, 12, 5, 12, 1, 0}, {10, 200, 5, 200, 1, 0},
        {9, 20, 2, 9, 1, 0},   {7, 0, 2, 7, 1, 0},    {6, 0, 2, 6, 0, 1},
        {4, 0, 2, 4, 0, 1},    {3, 0, 2, 3, 0, 0},    {1, 0, 2, 1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.version << " ext " << c.ext);
        qvconf_spec s;
        qvconf_spec_legacy(&s);
        s.version = c.version;
        s.version_extended = (unsigned char)c.ext;
        write_conf(s);
        ASSERT_EQ(0, load());
        EXPECT_EQ(c.protocol, agentcfg.protocol_version);
        EXPECT_EQ(c.config_version, agentcfg.config_version);
        EXPECT_EQ(c.mac, agentcfg.ProtoAuth3MAC);
        EXPECT_EQ(c.node_secret, agentcfg.AuthNodeSecret);
    }
}

TEST_F(ConfFile, RefusedFiles)
{
    struct Case {
        const char *what;
        bool current;
        size_t len;
        int version, trusted;
        const char *service;
        bool wrong_key;
        int init_ret;
        unsigned long event;
        const char *trace; /* null: no trace of the reader's own */
    };
    // The 356 bytes that suffice for a legacy file are refused for a current one, which needs its
    // second piece too, and the size is traced. Lengths of 0 and 355 are refused without a trace.
    const Case cases[] = {
        {"empty file", false, 0, 7, 0, "jexnode", false, 202, MSGID_CONFIG_FILE_INVALID, nullptr},
        {"355 bytes", false, 355, 7, 0, "jexnode", false, 202, MSGID_CONFIG_FILE_INVALID, nullptr},
        {"current 875 bytes", true, 875, 10, 0, "jexnode", false, 202, MSGID_CONFIG_FILE_INVALID,
         "Qvconf.rec size error, size=875"},
        {"current 356 bytes", true, 356, 10, 0, "jexnode", false, 202, MSGID_CONFIG_FILE_INVALID,
         "Qvconf.rec size error, size=356"},
        {"version 0", false, 876, 0, 0, "jexnode", false, 202, MSGID_CONFIG_FILE_INVALID,
         "Failed to read config. Bad Version"},
        {"version 11", false, 876, 11, 0, "jexnode", false, 202, MSGID_CONFIG_FILE_INVALID,
         "Failed to read config. Bad Version"},
        {"version -1", false, 876, -1, 0, "jexnode", false, 202, MSGID_CONFIG_FILE_INVALID,
         "Failed to read config. Bad Version"},
        {"trusted 2", false, 876, 7, 2, "jexnode", false, 202, MSGID_CONFIG_FILE_INVALID,
         "Failed to read config. Bad trusted field."},
        {"trusted -1", false, 876, 7, -1, "jexnode", false, 202, MSGID_CONFIG_FILE_INVALID,
         "Failed to read config. Bad trusted field."},
        {"service with a slash", false, 876, 7, 0, "../x", false, 202, MSGID_CONFIG_FILE_INVALID,
         "Failed to read config. Bad service name."},
        {"service .", false, 876, 7, 0, ".", false, 202, MSGID_CONFIG_FILE_INVALID,
         "Failed to read config. Bad service name."},
        {"service ..", false, 876, 7, 0, "..", false, 202, MSGID_CONFIG_FILE_INVALID,
         "Failed to read config. Bad service name."},
        {"wrong key", true, 876, 10, 0, "jexnode", true, 202, MSGID_CONFIG_FILE_INVALID, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Captured events, traces and InitRet outlive a case, so they are set back here; otherwise
        // the 202 of the previous case would satisfy the check.
        reset_capture();
        InitRet = JEX_ERR_NOT_INITIALIZED;
        qvconf_spec s;
        if (c.current)
            qvconf_spec_current(&s);
        else
            qvconf_spec_legacy(&s);
        s.version = c.version;
        s.trusted = c.trusted;
        s.wkmport = 7777;
        snprintf(s.wkmservice, sizeof s.wkmservice, "%s", c.service);
        const unsigned char other_key[16] = "1234567890";
        ASSERT_EQ(0, qvconf_write(conf.c_str(), &s, c.wrong_key ? other_key : nullptr, c.len));
        EXPECT_EQ(-1, load());
        EXPECT_EQ(c.init_ret, InitRet);
        EXPECT_EQ(std::vector<std::string>{ev(c.event, conf)}, event_texts());
        if (c.trace != nullptr) {
            EXPECT_TRUE(traced(c.trace)) << traces();
        } else if (!c.wrong_key) {
            // A wrong key turns the fields into arbitrary values, and which check stops the reader
            // depends on those values. Hence no trace is asserted for it, while the short files
            // must leave no "Failed" line.
            EXPECT_EQ(std::string::npos, traces().find("Failed")) << traces();
        }
        /* Limits and switches are taken before the checks. */
        if (c.len >= QVCONF_PIECE1_LEN && !c.wrong_key) {
            // A refused file still changes agentcfg: the port is stored although load returned -1.
            // Files shorter than the first piece are left out, as is the wrong key, under which
            // the port cannot be expected to read 7777.
            EXPECT_EQ(7777, agentcfg.wkmport);
        }
    }
}

TEST_F(ConfFile, AcceptedSizes)
{
    struct Case {
        bool current;
        size_t len;
    };
    // A legacy file may end after 356 bytes or carry the full 876, and 1024 shows that bytes
    // behind the record are tolerated.
    const Case cases[] = {{false, 356}, {false, 876}, {true, 876}, {true, 1024}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.current ? "current " : "legacy ") << c.len);
        qvconf_spec s;
        if (c.current)
            qvconf_spec_current(&s);
        else
            qvconf_spec_legacy(&s);
        s.servers[0] = addr("10.1.0.1");
        s.wkmmaxservers = 1;
        write_conf(s, c.len);
        ASSERT_EQ(0, load());
        EXPECT_EQ(c.current ? 5 : 2, agentcfg.protocol_version);
        EXPECT_EQ(1, agentcfg.wkmmaxreplicas);
        EXPECT_EQ(addr("10.1.0.1"), agentcfg.wkm_servers[0].addr);
    }
}

TEST_F(ConfFile, MissingFile)
{
    // No file has been written yet. A file that cannot be read gives 201, as against 202 for one
    // that is readable but invalid.
    EXPECT_EQ(-1, load());
    EXPECT_EQ(201, InitRet);
    EXPECT_EQ(std::vector<std::string>{ev(MSGID_FILE_UNREADABLE, conf)}, event_texts());

    /* The reader on its own, when the file goes between examination and
     * opening. */
    reset_capture();
    InitRet = JEX_ERR_NOT_INITIALIZED;
    EXPECT_EQ(-1, creadcfg_file());
    EXPECT_EQ(201, InitRet);
    EXPECT_EQ(std::vector<std::string>{ev(MSGID_FILE_UNREADABLE, conf)}, event_texts());
}

TEST_F(ConfFile, FieldsCopiedAndBounded)
{
    qvconf_spec s;
    qvconf_spec_legacy(&s);
    s.wkmmaxretries = 4;
    s.wkmmaxservers = 2;
    s.wkmbasetimeout = 9;
    s.use_des = 1;
    s.wkmport = 5501;
    // No terminator is left in this field, so the reader must supply one and the result is 31
    // characters. The name field likewise gives 63, and the four bytes udpx give udp.
    memset(s.wkmservice, 'S', sizeof s.wkmservice);   /* fills its field */
    memcpy(s.wkmprotocol, "udpx", 4);
    memset(s.name[0], 'n', sizeof s.name[0]);
    s.servers[0] = addr("10.1.0.1");
    s.servers[1] = addr("10.1.0.2");
    write_conf(s);
    ASSERT_EQ(0, load());
    EXPECT_EQ(4, agentcfg.wkmmaxretries);
    EXPECT_EQ(2, agentcfg.wkmmaxservers);
    EXPECT_EQ(9, agentcfg.wkmbasetimeout);
    EXPECT_EQ(1, agentcfg.use_des);
    EXPECT_EQ(0, agentcfg.trusted);
    EXPECT_EQ(5501, agentcfg.wkmport);
    EXPECT_EQ(std::string(31, 'S'), agentcfg.wkmservice);
    EXPECT_STREQ("udp", agentcfg.wkmprotocol);
    EXPECT_EQ(std::string(63, 'n'), agentcfg.name[0]);
    EXPECT_TRUE(traced("readcfg reading qvconf.rec"));
}

TEST_F(ConfFile, ServiceLookup)
{
    qvconf_spec s;
    qvconf_spec_legacy(&s);
    s.trusted = 1;
    s.wkmport = 4321;
    snprintf(s.wkmservice, sizeof s.wkmservice, "jex-no-such-svc");
    write_conf(s);
    ASSERT_EQ(0, load());
    EXPECT_EQ(4321, agentcfg.wkmport);
    EXPECT_TRUE(traced("Lookup of jex-no-such-svc failed so we will use the port in the QVCONF.REC"));

    // The expected port comes from this machine's services database and must win over the 4321 in
    // the file. getservbyname returns static storage, so the port is copied out before load runs.
    struct servent *se = getservbyname("domain", "udp");
    if (se == nullptr)
        GTEST_SKIP() << "no services database";
    int port = ntohs((uint16_t)se->s_port);
    snprintf(s.wkmservice, sizeof s.wkmservice, "domain");
    write_conf(s);
    reset_capture();
    ASSERT_EQ(0, load());
    EXPECT_EQ(port, agentcfg.wkmport);
    EXPECT_TRUE(traced("Port lookup is " + std::to_string(port) + "."));
}

// A legacy table uses the first two server addresses and nothing else: the third server and the
// replica row set below must leave entry 2 empty. The entry count is not derived from the
// addresses but from wkmmaxservers, held to 0 to 15, so 99 gives 15 and -3 gives 0.
TEST_F(ConfFile, LegacyTable)
{
    struct Case {
        const char *master, *slave;
        int servers;
        int expect_replicas;
    };
    const Case cases[] = {
        {"0.0.0.0", "0.0.0.0", 3, 3},   /* master 0 still makes entry 0 */
        {"10.1.0.1", "0.0.0.0", 1, 1},
        {"10.1.0.1", "10.1.0.2", 2, 2},
        {"10.1.0.1", "10.1.0.1", 2, 2}, /* no duplicate check in the legacy table */
        {"10.1.0.1", "10.1.0.2", 99, 15},
        {"10.1.0.1", "10.1.0.2", -3, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.master << " " << c.slave << " " << c.servers);
        qvconf_spec s;
        qvconf_spec_legacy(&s);
        s.wkmmaxservers = c.servers;
        s.servers[0] = addr(c.master);
        s.servers[1] = addr(c.slave);
        s.servers[2] = addr("10.1.0.3"); /* never used by a legacy table */
        s.replica_list[0][0] = addr("10.9.0.1");
        snprintf(s.name[0], sizeof s.name[0], "m");
        snprintf(s.name[1], sizeof s.name[1], "s");
        write_conf(s);
        ASSERT_EQ(0, load());
        EXPECT_EQ(c.expect_replicas, agentcfg.wkmmaxreplicas);
        // Entry 0 is filled whatever the count, even at 0 or with address 0, and carries the flags
        // in each case. The slave differs: with address 0 its entry gets neither address nor
        // flags.
        EXPECT_EQ(addr(c.master), agentcfg.wkm_servers[0].addr);
        EXPECT_EQ(ADDR_FROM_QVCONF | ADDR_MASTER_SLAVE, agentcfg.wkm_servers[0].addr_status);
        EXPECT_STREQ("m", agentcfg.name[0]);
        if (addr(c.slave) != 0) {
            EXPECT_EQ(addr(c.slave), agentcfg.wkm_servers[1].addr);
            EXPECT_EQ(ADDR_FROM_QVCONF | ADDR_MASTER_SLAVE, agentcfg.wkm_servers[1].addr_status);
            EXPECT_STREQ("s", agentcfg.name[1]);
        } else {
            EXPECT_EQ(0u, agentcfg.wkm_servers[1].addr);
            EXPECT_EQ(0, agentcfg.wkm_servers[1].addr_status);
        }
        EXPECT_EQ(0u, agentcfg.wkm_servers[2].addr);
        EXPECT_STREQ("0.0.0.0", server_addr[2]);
    }
}

namespace {

struct Entry {
    const char *addr;
    int status;
    std::vector<std::pair<int, const char *>> aliases; /* position, address */
    const char *name;
};

struct Row {
    const char *primary, *alt1, *alt2, *alt3;
};

struct TableCase {
    const char *what;
    const char *servers[4];
    std::vector<std::pair<int, Row>> rows;
    std::vector<Entry> expect;
};

} // namespace

TEST_F(ConfFile, CurrentTable)
{
    const char *z = "0.0.0.0";
    const TableCase cases[] = {
        {"slave equal to master", {"10.1.0.1", "10.1.0.1", z, z}, {},
         {{"10.1.0.1", 0x18, {}, "n0"}}},
        {"master 0: the slave is entry 0", {z, "10.1.0.2", z, z}, {},
         {{"10.1.0.2", 0x18, {}, "n1"}}},
        {"further and primary servers", {"10.1.0.1", "10.1.0.2", "10.1.0.3", "10.1.0.4"}, {},
         {{"10.1.0.1", 0x18, {}, "n0"}, {"10.1.0.2", 0x18, {}, "n1"},
          {"10.1.0.3", 0x88, {}, "n2"}, {"10.1.0.4", 0x8C, {}, "n3"}}},
        {"primary equal to master is verified and not re-addressed",
         {"10.1.0.1", z, z, "10.1.0.1"},
         {{0, {"10.9.0.1", "10.1.0.1", z, z}}},
         {{"10.1.0.1", 0x9C, {}, "n0"}, {"10.9.0.1", 0x88, {{1, "10.1.0.1"}}, ""}}},
        {"replica row re-addresses the master", {"10.1.0.1", "10.1.0.2", z, z},
         {{0, {"10.9.0.1", "10.1.0.1", "10.9.0.2", z}}, {1, {"10.9.1.1", z, z, z}}},
         {{"10.9.0.1", 0x98, {{0, "10.1.0.1"}, {2, "10.9.0.2"}}, "n0"},
          {"10.1.0.2", 0x18, {}, "n1"},
          {"10.9.1.1", 0x88, {}, ""}}},
        {"the last matching alternate decides", {"10.1.0.1", "10.1.0.2", z, z},
         {{0, {"10.9.0.1", "10.1.0.1", z, "10.1.0.2"}}},
         {{"10.1.0.1", 0x18, {}, "n0"},
          {"10.9.0.1", 0x98, {{0, "10.1.0.2"}, {1, "10.1.0.1"}}, "n1"}}},
        {"a master is re-addressed only once", {"10.1.0.1", z, z, z},
         {{0, {"10.9.0.1", "10.1.0.1", z, z}}, {1, {"10.9.0.2", "10.9.0.1", z, z}}},
         {{"10.9.0.1", 0x98, {{0, "10.1.0.1"}}, "n0"},
          {"10.9.0.2", 0x88, {{1, "10.9.0.1"}}, ""}}},
        {"a row for a present entry adds its alternates", {"10.1.0.1", z, "10.1.0.3", z},
         {{0, {"10.1.0.3", "10.9.0.5", z, "10.9.0.7"}}},
         {{"10.1.0.1", 0x18, {}, "n0"},
          {"10.1.0.3", 0x88, {{1, "10.9.0.5"}, {3, "10.9.0.7"}}, "n2"}}},
        {"empty rows are skipped, rows 11 to 15 are not read", {"10.1.0.1", z, z, z},
         {{0, {z, "10.9.0.9", z, z}}, {10, {"10.9.0.10", z, z, z}}, {11, {"10.9.0.11", z, z, z}},
          {15, {"10.9.0.15", z, z, z}}},
         {{"10.1.0.1", 0x18, {}, "n0"}, {"10.9.0.10", 0x88, {}, ""}}},
    };
    for (const TableCase &c : cases) {
        SCOPED_TRACE(c.what);
        qvconf_spec s;
        qvconf_spec_current(&s);
        // Stays at 4 in all cases while the expected tables hold one to four entries: a current
        // table is counted by what was built, not by this field.
        s.wkmmaxservers = 4;
        s.replica_count = 0; /* not consulted */
        for (int i = 0; i < 4; i++) {
            s.servers[i] = addr(c.servers[i]);
            snprintf(s.name[i], sizeof s.name[i], "n%d", i);
        }
        for (const auto &r : c.rows) {
            s.replica_list[r.first][0] = addr(r.second.primary);
            s.replica_list[r.first][1] = addr(r.second.alt1);
            s.replica_list[r.first][2] = addr(r.second.alt2);
            s.replica_list[r.first][3] = addr(r.second.alt3);
        }
        write_conf(s);
        ASSERT_EQ(0, load());
        ASSERT_EQ((int)c.expect.size(), agentcfg.wkmmaxreplicas);
        for (size_t i = 0; i < c.expect.size(); i++) {
            SCOPED_TRACE(testing::Message() << "entry " << i);
            const WKM_SRVR_INFO &e = agentcfg.wkm_servers[i];
            const Entry &x = c.expect[i];
            EXPECT_EQ(addr(x.addr), e.addr);
            EXPECT_STREQ(x.addr, server_addr[i]);
            EXPECT_EQ(x.status, e.addr_status);
            EXPECT_STREQ(x.name, agentcfg.name[i]);
            for (int p = 0; p < WKM_MAX_ALIASES; p++) {
                // All alias slots are compared, not just the listed ones, so a matched alternate
                // that stayed behind in its old column would show up. The mask must be set exactly
                // where an alias exists.
                uint32_t want = 0;
                for (const auto &a : x.aliases)
                    if (a.first == p)
                        want = addr(a.second);
                EXPECT_EQ(want, e.aliases[p]) << "alias " << p;
                EXPECT_EQ(want != 0 ? ALIAS_FROM_QVCONF : 0, e.alias_mask[p]) << "alias " << p;
            }
        }
        EXPECT_EQ(0u, agentcfg.wkm_servers[c.expect.size()].addr);
    }
}

// Four servers and the eleven rows 0 to 10 make 15 entries, which reach index 14 and the table's
// limit.
TEST_F(ConfFile, FullTable)
{
    write_conf(spec_with_table(QVCONF_REPLICA_ROWS));
    ASSERT_EQ(0, load());
    ASSERT_EQ(WKM_MAX_SERVERS, agentcfg.wkmmaxreplicas);
    EXPECT_EQ(addr("10.9.0.11"), agentcfg.wkm_servers[14].addr);
    EXPECT_STREQ("10.9.0.11", server_addr[14]);
}

TEST_F(ConfFile, MkqvconfTool)
{
    const std::string tool = std::string(getenv("JEX_TEST_BINDIR")) + "/tests/mkqvconf";
    struct Case {
        const char *flags; /* before the directory */
        const char *args;  /* behind it */
        int exit_code;
        int port, protocol, entries, mac;
    };
    // With -v 5 the MAC switch comes out 0, in line with VersionSelectsProtocolAndAnswerChecks;
    // without the flag, protocol 2 gives 1. The calls that exit with 2 cover too many legacy
    // addresses, protocol 3, port 0, an incomplete address, no address at all, and version 11.
    const Case cases[] = {
        {"", "5601 5 10.1.0.1 10.1.0.2 10.1.0.3 10.1.0.4 10.9.0.1 10.9.0.2", 0, 5601, 5, 6, 1},
        {"", "5602 2 10.1.0.1 10.1.0.2", 0, 5602, 2, 2, 1},
        {"-v 5", "5603 2 10.1.0.1", 0, 5603, 2, 1, 0},
        {"", "5604 2 10.1.0.1 10.1.0.2 10.1.0.3", 2, 0, 0, 0, 0}, /* a legacy file names two */
        {"", "5605 3 10.1.0.1", 2, 0, 0, 0, 0},
        {"", "0 5 10.1.0.1", 2, 0, 0, 0, 0},
        {"", "5606 5 10.1.0", 2, 0, 0, 0, 0},
        {"", "5607 5", 2, 0, 0, 0, 0},
        {"-v 11", "5608 2 10.1.0.1", 2, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.flags << " " << c.args);
        // A file left by the previous case would hide a run that wrote nothing, and would break
        // the check that a refused call leaves no file.
        unlink(conf.c_str());
        std::string cmd = tool + " " + c.flags + " " + dir + " " + c.args + " 2>/dev/null";
        int st = system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(st));
        ASSERT_EQ(c.exit_code, WEXITSTATUS(st));
        if (c.exit_code != 0) {
            EXPECT_NE(0, access(conf.c_str(), F_OK));
            continue;
        }
        ASSERT_EQ(0, load());
        EXPECT_EQ(c.port, agentcfg.wkmport);
        EXPECT_EQ(c.protocol, agentcfg.protocol_version);
        EXPECT_EQ(c.entries, agentcfg.wkmmaxreplicas);
        EXPECT_EQ(c.mac, agentcfg.ProtoAuth3MAC);
        EXPECT_EQ(addr("10.1.0.1"), agentcfg.wkm_servers[0].addr);
    }
}
