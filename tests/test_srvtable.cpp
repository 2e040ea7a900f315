/* The server table: defaults, unique and duplicate entries, address texts, layout. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "creadcfg.h"
#include "jxtrace.h"
#include "test_support.h"

namespace {

// Exercises the functions that fill, search, prune and print the server table. Apart from
// unique_server, which gets a local table, they work on the global agentcfg, and
// refresh_server_addr writes its texts to the global server_addr. Tests that use these globals
// therefore begin with set_defaults and then fill in the entries they need. Whole records are
// compared byte by byte, so a stray write to a neighbouring field also shows.
QV_U32 ip(unsigned a, unsigned b, unsigned c, unsigned d)
{
    unsigned char bytes[4] = {(unsigned char)a, (unsigned char)b, (unsigned char)c, (unsigned char)d};
    QV_U32 v;
    // Copying the bytes keeps them in network order in memory whatever the byte order of the
    // machine, so ip(10, 0, 0, 1) is stored as 10, 0, 0, 1.
    memcpy(&v, bytes, 4);
    return v;
}

using jextest::read_file;

// Looks at raw bytes, so padding inside a structure has to be zero as well.
bool all_zero(const void *p, size_t n)
{
    const unsigned char *b = (const unsigned char *)p;
    for (size_t i = 0; i < n; i++)
        if (b[i] != 0)
            return false;
    return true;
}

} // namespace

TEST(ServerTable, SetDefaultsClearsEverythingElse)
{
    // The 0xA5 fill exposes each byte that set_defaults fails to write; a global that was already
    // zero would hide it.
    memset(&agentcfg, 0xA5, sizeof agentcfg);
    set_defaults();
    EXPECT_EQ(1, agentcfg.file_version);
    EXPECT_EQ(0xFFFFFFFFu, agentcfg.qvopts_client_ip);
    EXPECT_EQ(8, agentcfg.max_current_time_resp);
    EXPECT_EQ(3, agentcfg.TimeoutTimeReq);
    EXPECT_EQ(1, agentcfg.MaxRetriesTimeReq);

    // Every other byte, the protocol version, the server count, the names and
    // the whole table included, is zero.
    agent_configdef expect;
    // memset also clears the padding, which the memcmp below includes.
    memset(&expect, 0, sizeof expect);
    expect.file_version = 1;
    expect.qvopts_client_ip = 0xFFFFFFFFu;
    expect.max_current_time_resp = 8;
    expect.TimeoutTimeReq = 3;
    expect.MaxRetriesTimeReq = 1;
    EXPECT_EQ(0, memcmp(&expect, &agentcfg, sizeof agentcfg));
    EXPECT_EQ(0, agentcfg.protocol_version);
    EXPECT_EQ(0, agentcfg.wkmmaxreplicas);
}

TEST(ServerTable, UniqueServer)
{
    WKM_SRVR_INFO t[WKM_MAX_SERVERS];
    memset(t, 0, sizeof t);
    const QV_U32 A = ip(10, 0, 0, 1), B = ip(10, 0, 0, 2), C = ip(10, 0, 0, 3);
    // Entries 1 and 3 share an address, and entries 2 and 4 are empty gaps inside the searched
    // range.
    t[0].addr = B;
    t[1].addr = A;
    t[3].addr = A;
    t[5].addr = C;
    t[14].addr = ip(10, 0, 0, 14);

    // srvr_idx is both the number of entries to search and the answer when nothing matches. That
    // is why {5, C, 5} means absent, although C does lie at index 5.
    struct Case { int srvr_idx; QV_U32 server; int want; } cases[] = {
        {6, 0, 6},                  // address 0 never matches, not even an empty entry
        {6, A, 1},                  // first of entries 1 and 3
        {6, B, 0},
        {6, C, 5},
        {5, C, 5},                  // entry 5 lies at srvr_idx: never compared
        {0, B, 0},                  // an empty table
        {6, ip(10, 9, 9, 9), 6},    // absent
        {15, ip(10, 0, 0, 14), 14}, // the last entry of the table
        {40, ip(10, 0, 0, 14), 14}, // a count above the table stops at its end
        {40, ip(10, 9, 9, 9), 40},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, unique_server(t, c.srvr_idx, c.server)) << c.srvr_idx;
}

TEST(ServerTable, RemoveDupServers)
{
    // An entry is cleared if the protocol is not legacy, it lies within the count, it is marked
    // ADDR_DUP and it has an address. The count drops by one at most, and only when its last entry
    // was cleared: 5 with {3, 4} gives 4, 5 with {2} stays 5. With a count of 40 the last counted
    // index would be 39, so clearing 14 leaves 40.
    struct Case {
        const char *what;
        int protocol;
        int replicas;
        std::vector<int> dups;      // entries marked ADDR_DUP
        std::vector<int> zero_addr; // entries whose addr is 0
        std::vector<int> cleared;   // entries expected zeroed
        int want_replicas;
    } cases[] = {
        {"legacy keeps marked entries", 2, 5, {3, 4}, {}, {}, 5},
        {"tail pair: count drops once", 5, 5, {3, 4}, {}, {3, 4}, 4},
        {"last entry alone", 5, 5, {4}, {}, {4}, 4},
        {"middle entry stays counted", 5, 5, {2}, {}, {2}, 5},
        {"marked entry without address stays", 5, 5, {2, 4}, {4}, {2}, 5},
        {"entries beyond the count are kept", 5, 3, {3, 4}, {}, {}, 3},
        {"before the file is read", 0, 2, {1}, {}, {1}, 1},
        {"full table", 5, 15, {0, 14}, {}, {0, 14}, 14},
        {"count beyond the table", 5, 40, {14}, {}, {14}, 40},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        set_defaults();
        agentcfg.protocol_version = (QV_UCHAR)c.protocol;
        agentcfg.wkmmaxreplicas = c.replicas;
        for (int i = 0; i < WKM_MAX_SERVERS; i++) {
            // Each entry gets its own address, alias and name, so a wrong index or a partly
            // cleared entry cannot go unnoticed.
            agentcfg.wkm_servers[i].addr = ip(10, 0, 1, (unsigned)i + 1);
            agentcfg.wkm_servers[i].addr_status = ADDR_VERIFIED;
            agentcfg.wkm_servers[i].aliases[9] = ip(10, 0, 2, (unsigned)i + 1);
            snprintf(agentcfg.name[i], sizeof agentcfg.name[i], "srv%d", i);
        }
        // The mark is added to ADDR_VERIFIED, so the function has to test the bit and not the
        // whole status.
        for (int i : c.dups)
            agentcfg.wkm_servers[i].addr_status |= ADDR_DUP;
        for (int i : c.zero_addr)
            agentcfg.wkm_servers[i].addr = 0;
        // Taken after marking, so entries that are kept must also keep their marks.
        agent_configdef before = agentcfg;

        remove_dup_servers();

        EXPECT_EQ(c.want_replicas, agentcfg.wkmmaxreplicas);
        for (int i = 0; i < WKM_MAX_SERVERS; i++) {
            bool cleared = false;
            for (int k : c.cleared)
                cleared = cleared || k == i;
            if (cleared)
                EXPECT_TRUE(all_zero(&agentcfg.wkm_servers[i], sizeof(WKM_SRVR_INFO))) << i;
            else
                EXPECT_EQ(0, memcmp(&before.wkm_servers[i], &agentcfg.wkm_servers[i], sizeof(WKM_SRVR_INFO))) << i;
        }
        // Names stay in place even for cleared entries.
        EXPECT_EQ(0, memcmp(before.name, agentcfg.name, sizeof agentcfg.name));
    }
}

TEST(ServerTable, RemovalIsTraced)
{
    char dir[jextest::tmp_template_size];
    std::string dest;
    ASSERT_NO_FATAL_FAILURE(jextest::make_trace_dir(dir, sizeof dir, jextest::tmp_template("jexsrv").c_str(), &dest));
    setenv("KORVTRACELEVEL", "8", 1);
    bGotTrace = 1;

    set_defaults();
    agentcfg.protocol_version = 5;
    // With a count of 4, index 3 is the last counted entry; it also has an address, as removal
    // requires.
    agentcfg.wkmmaxreplicas = 4;
    agentcfg.wkm_servers[3].addr = ip(10, 0, 0, 3);
    agentcfg.wkm_servers[3].addr_status = ADDR_DUP;
    remove_dup_servers();

    std::string trace = read_file(dest);
    EXPECT_NE(std::string::npos, trace.find("File:creadcfg.cpp")) << trace;
    EXPECT_NE(std::string::npos, trace.find("# remove_dup_servers removing dup server indexed by 3\n")) << trace;
    // Later tests in this process must not trace into the directory that is about to be removed.
    unsetenv("KORVTRACEDEST");
    unsetenv("KORVTRACELEVEL");
    unlink(dest.c_str());
    rmdir(dir);
}

TEST(ServerTable, AddressTexts)
{
    set_defaults();
    agentcfg.wkm_servers[0].addr = ip(192, 168, 10, 250);
    agentcfg.wkm_servers[14].addr = ip(255, 255, 255, 255);
    memset(server_addr, 'x', sizeof server_addr);
    refresh_server_addr(-1);
    EXPECT_STREQ("192.168.10.250", server_addr[0]);
    EXPECT_STREQ("0.0.0.0", server_addr[1]);
    EXPECT_STREQ("255.255.255.255", server_addr[14]);

    agentcfg.wkm_servers[1].addr = ip(10, 1, 2, 3);
    // Entry 0 changes in the table but is not refreshed, so its old text must survive the call for
    // index 1.
    agentcfg.wkm_servers[0].addr = 0;
    refresh_server_addr(1);
    EXPECT_STREQ("10.1.2.3", server_addr[1]);
    EXPECT_STREQ("192.168.10.250", server_addr[0]); // only the one entry is rewritten
}

// The record is stored whole in the build's native layout; the status file of
// one build has the wrong length for the other.
TEST(ServerTable, NativeStoredLayout)
{
    // The 64-bit record is 12 bytes longer, all of it before wkm_servers. The table itself takes
    // 15 * 84 = 1260 bytes in both builds and ends the record: 1132 + 1260 = 2392 and 1120 + 1260
    // = 2380.
    const bool wide = sizeof(void *) == 8;
    EXPECT_EQ(wide ? 2392u : 2380u, sizeof(agent_configdef));
    EXPECT_EQ(wide ? 88u : 84u, offsetof(agent_configdef, qvconf_modtime));
    EXPECT_EQ(wide ? 1132u : 1120u, offsetof(agent_configdef, wkm_servers));
    EXPECT_EQ(84u, sizeof(WKM_SRVR_INFO));
}
