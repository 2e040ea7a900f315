// Status snapshot: argument checks, the copied fields, skipped entries and
// the display flags.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include "creadcfg.h"
#include "jxstatus.h"
#include "jxutil.h"

namespace {

// The fill pattern shows up any field the call fails to write. The size has to be set because a
// record with a different size is refused.
S_status_display fresh()
{
    S_status_display d;
    memset(&d, 0xAB, sizeof d);
    d.u32Size = JEX_STATUS_DISPLAY_SIZE;
    return d;
}

// Address and name live in separate arrays under the same index. The entry is cleared first, so
// aliases and flags of an earlier use do not remain.
void put_server(int i, const char *addr, const char *name)
{
    WKM_SRVR_INFO &s = agentcfg.wkm_servers[i];
    memset(&s, 0, sizeof s);
    s.addr = inet_addr(addr);
    snprintf(agentcfg.name[i], sizeof agentcfg.name[i], "%s", name);
}

// Must stay first: the record is as a new process has it.
TEST(StatusSnapshot, BeforeAnyStartUpEverythingIsZero)
{
    // No set_defaults here, unlike in the later tests, because it would change the configuration
    // this test is about.
    S_status_display d = fresh();
    ASSERT_EQ(JEX_SUCCESS, JexVidezOtatusDisplay(&d));
    S_status_display zero;
    // memset also clears padding, which the memcmp below compares along with the fields. Apart
    // from the size, every byte of the pattern must have been overwritten with 0.
    memset(&zero, 0, sizeof zero);
    zero.u32Size = JEX_STATUS_DISPLAY_SIZE;
    EXPECT_EQ(0, memcmp(&zero, &d, sizeof d));
}

TEST(StatusSnapshot, RefusedRecordsStayUntouched)
{
    EXPECT_EQ(JEX_ERR_INVALID_ARG, JexVidezOtatusDisplay(nullptr));
    // The size must match exactly: 4699 and 4701 lie on either side of 4700, and the other two are
    // the extremes.
    for (QV_U32 size : {0u, 4699u, 4701u, 0xFFFFFFFFu}) {
        S_status_display d = fresh();
        d.u32Size = size;
        const S_status_display before = d;
        EXPECT_EQ(JEX_ERR_INVALID_ARG, JexVidezOtatusDisplay(&d)) << size;
        EXPECT_EQ(0, memcmp(&before, &d, sizeof d)) << size;
    }
}

TEST(StatusSnapshot, CopiesScalarsAndListedEntries)
{
    // agentcfg is global, so the test starts from defaults and restores them at its end.
    set_defaults();
    agentcfg.config_version = 12;
    agentcfg.wkmmaxservers = 4;
    agentcfg.wkmmaxretries = 3;
    agentcfg.wkmbasetimeout = 5;
    agentcfg.use_des = 1;
    agentcfg.trusted = 1;
    agentcfg.wkmport = 5500;
    // Full-width texts without NUL are copied as bytes.
    memset(agentcfg.wkmservice, 's', sizeof agentcfg.wkmservice);
    memcpy(agentcfg.wkmprotocol, "udpx", 4);
    agentcfg.server_hi_protocol = 5;
    agentcfg.default_alias_options = 2;
    const QV_UCHAR release[4] = {6, 1, 0, 9};
    memcpy(agentcfg.server_release_from_server, release, 4);

    agentcfg.wkmmaxreplicas = 5;
    for (int i = 0; i < 5; ++i) {
        char addr[16];
        snprintf(addr, sizeof addr, "10.0.0.%d", i + 1);
        put_server(i, addr, "srv");
        // An alias at index 9 with none before it shows that a gap does not end the copying.
        agentcfg.wkm_servers[i].aliases[9] = inet_addr("10.9.9.9");
        agentcfg.wkm_servers[i].alias_options = 1;
    }
    // A duplicate is left out, but its place stays: slot 3 is zero and entry 4 is still found at
    // index 4.
    agentcfg.wkm_servers[3].addr_status = ADDR_DUP;
    // A name filling its whole field: the copy stops at the field's end.
    memset(agentcfg.name[4], 'n', sizeof agentcfg.name[4]);
    // Entry 5 lies beyond the count of 5. Its name is there to be noticed: a copy running past the
    // 64 bytes of name 4 would append it to the host name.
    snprintf(agentcfg.name[5], sizeof agentcfg.name[5], "%s", "next-name");

    S_status_display d = fresh();
    ASSERT_EQ(JEX_SUCCESS, JexVidezOtatusDisplay(&d));
    EXPECT_EQ(JEX_STATUS_DISPLAY_SIZE, d.u32Size);
    EXPECT_EQ(12, d.config_version);
    EXPECT_EQ(4, d.wkmmaxservers);
    EXPECT_EQ(5, d.wkmmaxreplicas);
    EXPECT_EQ(3, d.wkmmaxretries);
    EXPECT_EQ(5, d.wkmbasetimeout);
    EXPECT_EQ(1, d.use_des);
    EXPECT_EQ(1, d.trusted);
    EXPECT_EQ(5500, d.wkmport);
    EXPECT_EQ(0, memcmp(d.wkmservice, agentcfg.wkmservice, 32));
    EXPECT_EQ(0, memcmp(d.wkmprotocol, "udpx", 4));
    EXPECT_EQ(5, d.server_hi_protocol);
    EXPECT_EQ(2, d.default_alias_options);
    EXPECT_EQ(0, memcmp(d.server_release_from_server, release, 4));

    const DISP_SRVR_INFO zero_entry = {};
    // Goes over all display slots, so those past the listed entries are also shown to be zero.
    for (int i = 0; i < JEX_DISP_SERVERS; ++i) {
        const DISP_SRVR_INFO &e = d.wkm_servers[i];
        if (i == 3 || i >= 5) {
            EXPECT_EQ(0, memcmp(&zero_entry, &e, sizeof e)) << "entry " << i;
            continue;
        }
        EXPECT_EQ(agentcfg.wkm_servers[i].addr, e.addr) << i;
        EXPECT_EQ(inet_addr("10.9.9.9"), e.aliases[9]) << i;
        EXPECT_EQ(1, e.alias_options) << i;
    }
    EXPECT_STREQ("srv", d.wkm_servers[0].hostname);
    // The source has no terminator; reading the copy as a string works because the display field
    // has a NUL after the 64 characters.
    EXPECT_EQ(std::string(64, 'n'), std::string(d.wkm_servers[4].hostname));
    set_defaults();
}

// Address flags are carried over on their own, while the state of use comes from the server
// status, the active address and the priority together.
TEST(StatusSnapshot, DisplayFlags)
{
    struct Case {
        QV_UCHAR addr_status, server_status;
        bool active;
        QV_UCHAR run_priority;
        QV_UCHAR expected;
    };
    // With an active address, priorities 2 to 10 give available, and 1 and 0 give failover.
    // Without one neither is shown. A suspended server is reported as not responding with or
    // without an active address, but unavailable takes precedence and leaves 0.
    const Case cases[] = {
        {ADDR_VERIFIED | ADDR_PRIMARY | ADDR_FROM_QVCONF, 0, false, 5,
         DISP_VERIFIED | DISP_PRIMARY},
        {ADDR_MASTER_SLAVE | ADDR_FROM_QVCONF, 0, true, 2, DISP_MASTER_SLAVE | DISP_AVAILABLE},
        {0, 0, true, 10, DISP_AVAILABLE},
        {0, 0, true, 1, DISP_FAILOVER},
        {0, 0, true, 0, DISP_FAILOVER},
        {0, SRVR_SUSPENDED, true, 5, DISP_NOT_RESPONDING},
        {0, SRVR_SUSPENDED, false, 5, DISP_NOT_RESPONDING},
        {0, SRVR_SUSPENDED | SRVR_UNAVAILABLE, true, 5, 0},
        {0, SRVR_UNAVAILABLE, true, 5, 0},
        // Flags other than the two above do not stop usage.
        {0, SRVR_LOCAL | SRVR_AVOIDED | SRVR_UNKNOWN, true, 3, DISP_AVAILABLE},
        {ADDR_AUTODETECT | ADDR_FROM_QVOPTS, 0, false, 3, 0},
    };
    for (const Case &c : cases) {
        set_defaults();
        agentcfg.wkmmaxreplicas = 1;
        put_server(0, "10.1.1.1", "x");
        agentcfg.wkm_servers[0].addr_status = c.addr_status;
        agentcfg.wkm_servers[0].server_status = c.server_status;
        // The active address differs from the primary one, so the comparison at the end of the
        // loop would catch a copy of the wrong field.
        agentcfg.wkm_servers[0].active_addr = c.active ? inet_addr("10.1.1.2") : 0;
        agentcfg.wkm_servers[0].run_priority = c.run_priority;
        S_status_display d = fresh();
        ASSERT_EQ(JEX_SUCCESS, JexVidezOtatusDisplay(&d));
        EXPECT_EQ(c.expected, d.wkm_servers[0].display_status)
            << "addr_status " << int(c.addr_status) << " server_status " << int(c.server_status)
            << " active " << c.active << " priority " << int(c.run_priority);
        EXPECT_EQ(agentcfg.wkm_servers[0].active_addr, d.wkm_servers[0].active_addr);
    }
    set_defaults();
}

// The count is reported as configured, 1000, but the walk has to stop at the table's end. Entry 14
// is the last one and must still be filled.
TEST(StatusSnapshot, OnlyTheFifteenTableEntriesAreExamined)
{
    set_defaults();
    for (int i = 0; i < 15; ++i)
        put_server(i, "10.2.2.2", "many");
    agentcfg.wkmmaxreplicas = 1000;
    S_status_display d = fresh();
    ASSERT_EQ(JEX_SUCCESS, JexVidezOtatusDisplay(&d));
    EXPECT_EQ(1000, d.wkmmaxreplicas);
    EXPECT_EQ(inet_addr("10.2.2.2"), d.wkm_servers[14].addr);
    EXPECT_STREQ("many", d.wkm_servers[14].hostname);
    set_defaults();
}

} // namespace
