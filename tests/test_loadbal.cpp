/* Server choice, suspension and recovery, the load-balance events, the turnaround. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "creadcfg.h"
#include "jex_bytes.h"
#include "jex_platform.h"
#include "jex_seams.h"
#include "jxaddr.h"
#include "jxtrace.h"
#include "jxutil.h"
#include "loadbal.h"
#include "test_support.h"

namespace {

// ---- Seams: a clock the test moves, a draw the test dictates ---------------

long long g_now_sec = 1700000000;
// Tests keep this below 1000000 by splitting any moved time into seconds and a microsecond
// remainder, as a timeval requires.
long g_now_usec = 0;

// SetUp installs this as the clock hook, so for code that reads the time through it, time stands
// still until a test changes the two globals. That is what makes limits such as 60 against 61
// seconds testable exactly.
void test_clock(struct timeval *tv)
{
    tv->tv_sec = (time_t)g_now_sec;
    tv->tv_usec = (suseconds_t)g_now_usec;
}

// Consumed from the front, one value per draw. Tests assign a whole new list before a call instead
// of appending, which also drops any value an earlier call left unused.
std::deque<int> g_draws;
int g_draw_count = 0;

// Counts the draw before looking at the queue, so a draw that falls back to the default is counted
// too. The default of 1 is a multiple of neither 5 nor 10, so it stays clear of the one-in-five
// and one-in-ten special cases tested below.
int test_rand(void)
{
    g_draw_count++;
    if (g_draws.empty())
        return 1;
    int v = g_draws.front();
    g_draws.pop_front();
    return v;
}

int g_events = 0;

// Both arguments are ignored: the tests check how many events were raised, and the wording is
// checked through the trace instead.
void count_events(int, const char *)
{
    g_events++;
}

// AddrList is pointed straight at this array, so it needs static storage. AddrListLen says how
// many of the two slots a test has filled.
ULONG g_own_addrs[2];

std::string temp_path(const char *what)
{
    return jextest::tmp_path(std::string("test_loadbal_") + what);
}

std::string trace_path()
{
    return temp_path("trace");
}

// Clears the configuration-changed flag without writing: SaveCfg skips the
// write (and clears the flag) when the configuration file's time differs.
void clear_dirty()
{
    // The root directory stands in for the configuration file because it exists and so has a time
    // to compare.
    snprintf(QVCONF_REC, sizeof QVCONF_REC, "/");
    SaveCfg();
    // The path must not stay at "/", or later saves in the same test would skip their write too;
    // the new-server-list test depends on a file really being written.
    QVCONF_REC[0] = '\0';
}

// inet_addr yields network byte order, so the tests compare results with table addresses directly,
// without any conversion.
QV_U32 ip(const char *text)
{
    return (QV_U32)inet_addr(text);
}

// The code under test works on global tables, flags and counters, so each test starts by resetting
// them. Table-driven tests also call SetUp between rows, without a TearDown in between, so SetUp
// has to be repeatable and must restore everything a row can change.
class LoadBal : public ::testing::Test {
protected:
    // Runs once per suite, and LoadBalEvents inherits it, so the trace file is set up again for
    // that suite after the first one has removed it.
    static void SetUpTestSuite()
    {
        // Trace everything into a private file so texts can be checked.
        jextest::trace_all_to(trace_path());
    }
    static void TearDownTestSuite()
    {
        unlink(trace_path().c_str());
        unlink(temp_path("status").c_str());
    }

    void SetUp() override
    {
        // Zeroing leaves every entry with address 0, which is what marks an entry as empty. A test
        // therefore has to add each server it wants to take part.
        memset(&agentcfg, 0, sizeof agentcfg);
        agentcfg.file_version = 1;
        agentcfg.max_current_time_resp = 8;
        agentcfg.protocol_version = 5;
        agentcfg.wkmmaxreplicas = 15;
        // Any nonzero time means that a server list has been applied. With 0 an unknown server is
        // not reported, which the static-priority test checks separately.
        agentcfg.server_list_time = 1;
        for (int i = 0; i < WKM_MAX_SERVERS; i++)
            snprintf(server_addr[i], sizeof server_addr[i], "0.0.0.0");
        // Raised so that the first choice of a test computes the priorities itself. After that the
        // flag is down, and a test that edits priorities later must raise it again by hand.
        bEvaluateServers = 1;
        bNeedListOfServers = 0;
        gSelectedServers = gEmergencyServers = gTotalSelectedRunPriorities = 0;
        // This counter limits the unknown-server events for the whole process, so without the
        // reset an earlier test could use up the allowance of a later one.
        unknown_server_log_count = 0;
        g_now_sec = 1700000000;
        g_now_usec = 0;
        jex_clock_set_hook(test_clock);
        g_draws.clear();
        g_draw_count = 0;
        jex_lb_set_rand_hook(test_rand);
        g_events = 0;
        jex_set_syslog_hook(count_events);
        // With no address list Test_Local decides nothing, so a test that depends on locality has
        // to supply its own list.
        AddrList = nullptr;
        AddrListLen = 0;
        memset(&user, 0, sizeof user);
        user.protocol_version = 5;
        snprintf(QVSTATUS_FILE, sizeof QVSTATUS_FILE, "%s", temp_path("status").c_str());
        clear_dirty();
        // Comes last so that nothing the setup itself may have traced is mistaken for output of
        // the test.
        ClearTrace();
    }

    void TearDown() override
    {
        // The hooks and the address list outlive the fixture object, so they are taken out again
        // before other tests in the process run.
        jex_clock_set_hook(nullptr);
        jex_lb_set_rand_hook(nullptr);
        jex_set_syslog_hook(nullptr);
        AddrList = nullptr;
        AddrListLen = 0;
    }

    // Puts a server at entry i with the given primary address.
    WKM_SRVR_INFO &Server(int i, const char *addr)
    {
        // Sets the address and its text but leaves the other fields of the entry alone. The
        // returned reference points into the global table, so a later SetUp zeroes what it refers
        // to and the server has to be added again.
        agentcfg.wkm_servers[i].addr = ip(addr);
        snprintf(server_addr[i], sizeof server_addr[i], "%s", addr);
        return agentcfg.wkm_servers[i];
    }

    static void ClearTrace() { jextest::clear_file(trace_path()); }

    // The message texts of the trace lines written since the last clear.
    static std::vector<std::string> Traces() { return jextest::trace_texts(trace_path()); }

    // Compares the whole text, so spelling, double spaces and trailing spaces in the expected
    // strings all matter. The file is read again on each call and holds the lines since the last
    // clear, which in a table-driven test means the current row.
    static bool Traced(const std::string &text)
    {
        for (const std::string &t : Traces())
            if (t == text)
                return true;
        return false;
    }

    sUSER user;
};

// Gives access to an entry without setting an address, so an entry touched only through this
// function stays empty.
WKM_SRVR_INFO &E(int i)
{
    return agentcfg.wkm_servers[i];
}

// ---- Run priorities --------------------------------------------------------

struct ProximityCase {
    const char *name;
    int fastest[5];       // fastest_net_turnaround of entries 0..4; -1: empty entry
    int local;            // entry with SRVR_LOCAL, or -1
    int proximity[5];     // expected classes (0: not checked)
    int priority[5];      // expected run priorities
};

TEST_F(LoadBal, ProximityClassesAndRunPriorities)
{
    // The weight of a class depends on its neighbours. Beside one class 2 entry, class 3 gets 7,
    // but beside two it gets 4; class 4 likewise falls from 2 to 1. Entry 0 gives up one point: 7
    // instead of 8 in class 2, and 9 instead of 10 when local. The last row shows the exception,
    // where entry 0 in class 4 keeps its 2.
    const ProximityCase cases[] = {
        {"two in class 2", {-1, 3, 4, 6, 20}, -1, {0, 2, 2, 3, 9}, {0, 8, 8, 4, 1}},
        {"one in class 2", {-1, 3, 6, 20, -1}, -1, {0, 2, 3, 9, 0}, {0, 8, 7, 1, 0}},
        {"entry 0 in class 2 yields one", {3, 6, -1, -1, -1}, -1, {2, 3, 0, 0, 0}, {7, 7, 0, 0, 0}},
        {"local entry 0", {0, 3, -1, -1, -1}, 0, {1, 3, 0, 0, 0}, {9, 1, 0, 0, 0}},
        {"local among others", {-1, 3, 4, 40, -1}, 2, {0, 0, 1, 0, 0}, {0, 1, 10, 1, 0}},
        {"only unknown turnaround", {-1, 0, -1, -1, -1}, -1, {0, 9, 0, 0, 0}, {0, 1, 0, 0, 0}},
        {"class 4 alone near one best", {-1, 3, 8, -1, -1}, -1, {0, 2, 4, 0, 0}, {0, 8, 2, 0, 0}},
        {"class 4 with two best", {-1, 3, 3, 8, -1}, -1, {0, 2, 2, 4, 0}, {0, 8, 8, 1, 0}},
        {"far entry 0 beside one best keeps 2", {8, 3, 8, -1, -1}, -1, {4, 2, 4, 0, 0}, {2, 8, 2, 0, 0}},
    };
    for (const ProximityCase &c : cases) {
        // Each row needs an empty table again, since a server left from the previous row would
        // take part in the ranking.
        SetUp();
        int selected = 0, emergency = 0, total = 0;
        for (int i = 0; i < 5; i++) {
            if (c.fastest[i] < 0)
                continue;
            char addr[16];
            snprintf(addr, sizeof addr, "10.0.0.%d", i + 1);
            Server(i, addr).fastest_net_turnaround = (QV_UCHAR)c.fastest[i];
        }
        // The flag is set directly, so these rows test the ranking of a local server without
        // depending on how locality is detected.
        if (c.local >= 0)
            E(c.local).server_status |= SRVR_LOCAL;
        EvaluateServers();
        for (int i = 0; i < 5; i++) {
            // Zero in the table leaves the class open. In the row "local among others", for
            // example, only the local entry's class is fixed while all the priorities still are.
            if (c.proximity[i] != 0) {
                EXPECT_EQ(c.proximity[i], E(i).server_proximity) << c.name << " entry " << i;
            }
            EXPECT_EQ(c.priority[i], E(i).run_priority) << c.name << " entry " << i;
            // The expected totals are derived from the expected priorities: above 1 is a selected
            // server, exactly 1 an emergency server whose weight stays out of the total. For 8, 8,
            // 4 and 1 that gives 3 selected, 1 emergency and a total of 20.
            if (c.priority[i] > 1) {
                selected++;
                total += c.priority[i];
            } else if (c.priority[i] == 1) {
                emergency++;
            }
        }
        EXPECT_EQ(selected, gSelectedServers) << c.name;
        EXPECT_EQ(emergency, gEmergencyServers) << c.name;
        EXPECT_EQ(total, gTotalSelectedRunPriorities) << c.name;
        // The evaluation lowers its own request flag, so the following choices reuse these
        // priorities.
        EXPECT_FALSE(bEvaluateServers) << c.name;
    }
}

TEST_F(LoadBal, UnusableEntriesGetNothingAndKeepTheirClass)
{
    Server(1, "10.0.0.2").fastest_net_turnaround = 3;
    for (int i : {2, 3, 4}) {
        char addr[16];
        snprintf(addr, sizeof addr, "10.0.0.%d", i + 1);
        // These entries are faster than entry 1, so if one of them counted towards the best
        // turnaround, the traced best would be 1 and not 3.
        Server(i, addr).fastest_net_turnaround = 1;
        // Start values that differ from the expected outcome of an evaluation, to show that the
        // class is left as it was while the priority is actively cleared to 0.
        E(i).server_proximity = 5;
        E(i).run_priority = 8;
    }
    E(2).server_status = SRVR_SUSPENDED;
    // A suspension starting now has used up none of its waiting time, so the back-off test has no
    // effect here.
    E(2).suspend_time = (QV_I32)g_now_sec;
    E(3).server_status = SRVR_UNAVAILABLE;
    E(4).server_status = SRVR_AVOIDED;
    EvaluateServers();
    EXPECT_EQ(8, E(1).run_priority);  // alone in class 2: the faster unusable ones count for nothing
    for (int i : {2, 3, 4}) {
        EXPECT_EQ(0, E(i).run_priority) << i;
        EXPECT_EQ(5, E(i).server_proximity) << i;
    }
    EXPECT_TRUE(Traced("set_run_priorities_by_proximity server 2 10.0.0.3 SUSPENDED"));
    EXPECT_TRUE(Traced("set_run_priorities_by_proximity server 3 10.0.0.4 UNAVAILABLE or AVOIDED"));
    EXPECT_TRUE(Traced("set_run_priorities_by_proximity server 1 10.0.0.2 priority 8 proximity 2"));
    EXPECT_TRUE(Traced("set_run_priorites_by_proximity() useable best_turnaround 3"));
    EXPECT_TRUE(Traced("EvaluateServers() selected = 1, emergency = 0"));
}

TEST_F(LoadBal, StaticPrioritiesAndUnknownServers)
{
    // With this flag the priorities come from qvopts_priority and not from turnaround, and no
    // entry here has a measured turnaround. An unusable entry still gets 0, whatever priority was
    // configured: entries 3 and 4 both have 5 and end at 0.
    agentcfg.static_priorities = 1;
    Server(0, "10.0.0.1").qvopts_priority = 8;
    Server(1, "10.0.0.2").qvopts_priority = 1;  // an emergency entry
    Server(2, "10.0.0.3");                      // not named by the options file
    Server(3, "10.0.0.4").qvopts_priority = 5;
    E(3).server_status = SRVR_SUSPENDED;
    Server(4, "10.0.0.5").qvopts_priority = 5;
    E(4).server_status = SRVR_UNKNOWN | SRVR_UNAVAILABLE;
    EvaluateServers();
    const int expected[] = {8, 1, 0, 0, 0};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(expected[i], E(i).run_priority) << i;
    EXPECT_EQ(2, E(0).server_proximity);
    EXPECT_EQ(1, gSelectedServers);
    EXPECT_EQ(1, gEmergencyServers);
    // Only entry 0 contributes: the emergency entry's weight of 1 is not part of the total that
    // draws are reduced by.
    EXPECT_EQ(8, gTotalSelectedRunPriorities);
    EXPECT_TRUE(Traced("set_run_priorities() using server 0 10.0.0.1 ACTIVE? on 0.0.0.0 priority 8"));
    EXPECT_TRUE(Traced("UNKNOWN SERVER in QVOPTS indexed by 4 10.0.0.5"));
    EXPECT_EQ(1, g_events);

    // The walk never takes the unnamed entry.
    for (int r : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}) {
        g_draws = {r};
        EXPECT_NE(2, get_server_idx(&user, 0)) << r;
    }

    // At most 15 events in the life of the process, one trace per evaluation.
    for (int i = 0; i < 20; i++)
        EvaluateServers();
    // The first evaluation raised one event and twenty more have followed, so without the limit
    // the count would be 21.
    EXPECT_EQ(15, g_events);
    EXPECT_EQ(15, unknown_server_log_count);

    // Before any server list was applied the unknown entry is not reported.
    SetUp();
    // SetUp has cleared the whole configuration, so the static mode has to be switched on again
    // for this second part.
    agentcfg.static_priorities = 1;
    agentcfg.server_list_time = 0;
    Server(0, "10.0.0.1").server_status = SRVR_UNKNOWN | SRVR_UNAVAILABLE;
    EvaluateServers();
    // Without an applied list the evaluation asks for one, and no event is raised for the unknown
    // entry.
    EXPECT_TRUE(bNeedListOfServers);
    EXPECT_EQ(0, g_events);
}

// ---- The choice ------------------------------------------------------------

TEST_F(LoadBal, FirstChoiceEvaluatesAndSkipsEmptyEntries)
{
    Server(3, "10.0.0.4").fastest_net_turnaround = 5;
    // Entry 3 is alone with weight 8, so 3 mod 8 falls within its share once the three empty
    // entries before it have been passed over.
    g_draws = {3};
    EXPECT_EQ(3, get_server_idx(&user, 0));
    EXPECT_FALSE(bEvaluateServers);
    EXPECT_EQ(8, E(3).run_priority);
    // The trailing spaces are part of the text. On a retry the same message carries the words
    // "another server wanted" there instead.
    EXPECT_TRUE(Traced("Entering get_server_idx  "));
    EXPECT_TRUE(Traced("get_server_idx() returning server index 3  10.0.0.4  "));
}

TEST_F(LoadBal, WeightedWalkWithEmergencyEntry)
{
    // Entry 0 emergency, entry 1 weight 8: one draw in five takes the
    // emergency entry; otherwise entry 0 takes its share when randno mod 8 is 0.
    agentcfg.static_priorities = 1;
    Server(0, "10.0.0.1").qvopts_priority = 1;
    Server(1, "10.0.0.2").qvopts_priority = 8;
    const struct { int randno; int expect; } cases[] = {
        {0, 0}, {5, 0}, {10, 0}, {1, 1}, {3, 1}, {7, 1}, {8, 0}, {16, 0}, {9, 1}, {24, 0}, {26, 1},
    };
    // Two rules apply in turn. 10 is a multiple of 5 and goes to the emergency entry at once. 16
    // is not, but 16 mod 8 is 0, which falls in the share of 1 that entry 0 takes first. 26 mod 8
    // is 2, which is past that share and reaches entry 1.
    for (const auto &c : cases) {
        g_draws = {c.randno};
        EXPECT_EQ(c.expect, get_server_idx(&user, 0)) << c.randno;
    }
    // Several draws above already took the special case, so the trace is emptied to tie the texts
    // below to the single draw of 5.
    ClearTrace();
    g_draws = {5};
    get_server_idx(&user, 0);
    EXPECT_TRUE(Traced("get_server_idx() special case: pick emergency server"));
    EXPECT_TRUE(Traced("get_server_idx() returning server index 0  10.0.0.1 emergency server"));
}

TEST_F(LoadBal, EmergencyShareAmongSeveral)
{
    // Five emergency entries before one selected entry: the one-in-five case
    // always lands on the first emergency entry; without a selected entry the
    // choice is even among the emergency entries.
    agentcfg.static_priorities = 1;
    for (int i = 0; i < 5; i++) {
        char addr[16];
        snprintf(addr, sizeof addr, "10.0.0.%d", i + 1);
        Server(i, addr).qvopts_priority = 1;
    }
    Server(5, "10.0.0.6").qvopts_priority = 6;
    // These multiples of 5 show that the special case is decided before the weighted walk. By
    // weight alone 15 mod 6 would give entry 3, 35 mod 6 entry 5 and 40 mod 6 entry 4, yet each
    // draw lands on entry 0.
    for (int r : {0, 5, 15, 35, 40}) {
        g_draws = {r};
        EXPECT_EQ(0, get_server_idx(&user, 0)) << r;
    }
    // Outside that case the emergency entries still take 1 each from a draw
    // that covers the selected weight only: randno mod 6 of 0..4 lands on them.
    const struct { int randno; int expect; } mixed[] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {11, 5}, {6, 0}};
    // The walk uses up 1 for each emergency entry it passes. For 11, the remainder 11 mod 6 is 5,
    // which is just enough to get past all five and reach entry 5; 6 leaves 0 and stops at entry
    // 0.
    for (const auto &c : mixed) {
        g_draws = {c.randno};
        EXPECT_EQ(c.expect, get_server_idx(&user, 0)) << c.randno;
    }
    // Priority 0 takes the last selected server out of the choice. Changing the field does not
    // raise the evaluation flag, so the next line does it; otherwise the old weights would still
    // apply.
    E(5).qvopts_priority = 0;
    bEvaluateServers = 1;
    for (int r = 0; r < 10; r++) {
        g_draws = {r};
        // With five equal shares of 1 the remainder of the draw by 5 is itself the entry number,
        // and the one-in-five case no longer shows.
        EXPECT_EQ(r % 5, get_server_idx(&user, 0)) << r;
    }
}

TEST_F(LoadBal, WeightedChoiceFollowsThePriorities)
{
    agentcfg.static_priorities = 1;
    // Weights 8 and 2 make a total of 10, hence four fifths and one fifth of the draws.
    Server(2, "10.0.0.3").qvopts_priority = 8;
    Server(6, "10.0.0.7").qvopts_priority = 2;
    jex_lb_set_rand_hook(nullptr);  // the C library's generator itself
    srand(20261221);
    setenv("KORVTRACELEVEL", "0", 1);  // keep 20000 choices off the trace file
    const int draws = 20000;
    int counts[WKM_MAX_SERVERS] = {};
    for (int i = 0; i < draws; i++) {
        int idx = get_server_idx(&user, 0);
        // Must stop the test before the index is used, since a value outside the table would write
        // past the counters.
        ASSERT_TRUE(idx >= 0 && idx < WKM_MAX_SERVERS);
        counts[idx]++;
    }
    // Expected 16000 and 4000; the standard deviation is about 57, so a
    // margin of 800 is 14 deviations: it holds for any seed.
    setenv("KORVTRACELEVEL", "15", 1);
    EXPECT_NEAR(16000, counts[2], 800);
    EXPECT_NEAR(4000, counts[6], 800);
    // Together the two entries must account for every draw, so no empty entry was ever handed out.
    EXPECT_EQ(draws, counts[2] + counts[6]);
}

TEST_F(LoadBal, SuspendedEntryOneDrawInTen)
{
    // Selected entries only: randno mod 10 of 0 hands out a suspended entry.
    agentcfg.static_priorities = 1;
    Server(0, "10.0.0.1").qvopts_priority = 8;
    Server(1, "10.0.0.2").qvopts_priority = 8;
    Server(2, "10.0.0.3").qvopts_priority = 8;
    E(2).server_status = SRVR_SUSPENDED;
    const struct { int randno; int expect; } cases[] = {{10, 2}, {20, 2}, {0, 2}, {5, 0}, {13, 1}, {8, 1}};
    // Entry 2 has no weight while suspended, so the total is 16: remainders 0 to 7 belong to entry
    // 0 and 8 to 15 to entry 1. Draws 5, 8 and 13 follow that rule, while 10, 20 and 0 are
    // multiples of 10 and are diverted to the suspended entry first.
    for (const auto &c : cases) {
        g_draws = {c.randno};
        EXPECT_EQ(c.expect, get_server_idx(&user, 0)) << c.randno;
    }
    EXPECT_TRUE(Traced("getserver_idx() special case: pick suspended server"));
    EXPECT_TRUE(Traced("recover_suspended  picked suspended server 2 10.0.0.3"));
}

TEST_F(LoadBal, RetryAnotherCountsFailuresAndSuspends)
{
    Server(1, "10.0.0.2").fastest_net_turnaround = 2;
    Server(2, "10.0.0.3").fastest_net_turnaround = 2;
    // On a retry this field names the server that just failed: it is charged with the failure and
    // left out of the choice.
    user.server_idx = 1;
    // The draw must miss entry 1 (and its weight) entirely.
    for (int r : {0, 1, 7, 9}) {
        // Reset on each pass, because the third failure in a row would suspend the entry and
        // change what the remaining draws are testing.
        E(1).consecutive_failures = 0;
        g_draws = {r};
        // Both entries have weight 8, so if entry 1 were still counted, remainders 0 to 7 would
        // land on it. Draw 0 is also a multiple of 10, but nothing is suspended here, so the
        // normal walk continues.
        EXPECT_EQ(2, get_server_idx(&user, 1)) << r;
        EXPECT_EQ(1, E(1).consecutive_failures);
    }
    EXPECT_TRUE(Traced("Entering get_server_idx another server wanted"));

    E(1).consecutive_failures = 2;
    g_draws = {1};
    EXPECT_EQ(2, get_server_idx(&user, 1));  // third failure: suspended
    EXPECT_TRUE(E(1).server_status & SRVR_SUSPENDED);
    // Suspension starts the failure count again from 0, and the raised flag below makes the next
    // choice recompute the weights without this entry.
    EXPECT_EQ(0, E(1).consecutive_failures);
    EXPECT_EQ(1, E(1).consecutive_suspensions);
    EXPECT_TRUE(bEvaluateServers);

    // The failure count saturates instead of wrapping to 0.
    E(2).consecutive_failures = 255;
    // The entry is made freshly suspended on purpose. A new suspension would reset the failure
    // count to 0 and hide the saturation, but one this recent is not renewed, so 255 remains
    // visible.
    E(2).server_status = SRVR_SUSPENDED;
    E(2).suspend_time = (QV_I32)g_now_sec;
    user.server_idx = 2;
    get_server_idx(&user, 1);
    EXPECT_EQ(255, E(2).consecutive_failures);
}

TEST_F(LoadBal, RetryAwayFromTheOnlyUsableEntry)
{
    // The only server with weight is the one to be avoided, so the walk has nothing to choose from
    // and the suspended servers are tried next. In the second row the failure count goes from 2 to
    // 3, which suspends entry 1 just before that search, so the search finds entry 1 itself.
    const struct { int failures; bool other_suspended; int expect; } cases[] = {
        {0, false, 0},  // nothing usable, nothing suspended: the default
        {2, false, 1},  // this retry suspends it, so it is the suspended one found
        {0, true, 3},   // another suspended entry is recovered
    };
    for (const auto &c : cases) {
        SetUp();
        Server(1, "10.0.0.2").fastest_net_turnaround = 2;
        E(1).consecutive_failures = (QV_UCHAR)c.failures;
        if (c.other_suspended) {
            Server(3, "10.0.0.4").server_status = SRVR_SUSPENDED;
            E(3).suspend_time = (QV_I32)g_now_sec;
        }
        user.server_idx = 1;
        EXPECT_EQ(c.expect, get_server_idx(&user, 1)) << c.failures << c.other_suspended;
        EXPECT_TRUE(Traced("get_server_idx() no usable or alternate servers, try suspended server"));
        // Entry 0 is empty in every row, so the index alone would not tell a default from a real
        // pick. The trace must appear exactly when the default was used.
        EXPECT_EQ(c.expect == 0, Traced("get_server_idx() no suspended server, use default"));
    }
}

TEST_F(LoadBal, RecoverSuspended)
{
    // With no candidate the result is -1, which callers must not use as an index; get_server_idx
    // turns it into entry 0.
    EXPECT_EQ(-1, recover_suspended());
    EXPECT_TRUE(Traced("recover_suspended  no suspended server found"));
    Server(1, "10.0.0.2").server_status = SRVR_SUSPENDED;
    // Suspended alone is not enough: a server that is also unavailable or avoided is not a
    // candidate, nor is entry 6, which has no address. That leaves 1 and 4.
    Server(2, "10.0.0.3").server_status = SRVR_SUSPENDED | SRVR_UNAVAILABLE;
    Server(3, "10.0.0.4").server_status = SRVR_SUSPENDED | SRVR_AVOIDED;
    Server(4, "10.0.0.5").server_status = SRVR_SUSPENDED;
    Server(5, "10.0.0.6");
    E(6).server_status = SRVR_SUSPENDED;  // empty entry
    g_draws = {7};
    EXPECT_EQ(4, recover_suspended());  // 7 mod 2 -> second of {1, 4}
    g_draws = {6};
    EXPECT_EQ(1, recover_suspended());
    EXPECT_TRUE(Traced("recover_suspended  found server 4 10.0.0.5 SUSPENDED"));
    // Rejected entries are not traced as found, so the trace can be read as the list of
    // candidates.
    EXPECT_FALSE(Traced("recover_suspended  found server 2 10.0.0.3 SUSPENDED"));

    // One candidate: no draw at all.
    E(4).server_status = 0;
    // The counter is cleared because the two draws above were counted too.
    g_draw_count = 0;
    EXPECT_EQ(1, recover_suspended());
    EXPECT_EQ(0, g_draw_count);

    // No usable entry at all and nothing suspended: entry 0.
    E(1).server_status = SRVR_UNAVAILABLE;
    E(4).server_status = SRVR_UNAVAILABLE;
    E(5).server_status = SRVR_AVOIDED;
    ClearTrace();
    EXPECT_EQ(0, get_server_idx(&user, 0));
    EXPECT_TRUE(Traced("get_server_idx() no suspended server, use default"));
}

// ---- Suspension and back-off -----------------------------------------------

TEST_F(LoadBal, BackoffBySuspensionCount)
{
    // The wait is 60 seconds times the square of the suspension count: 60, 240, 540 and 960. It
    // must be exceeded, not just reached, so 240 seconds is too early for the second suspension
    // and 241 is enough. A local server waits 60 seconds whatever its count.
    const struct { int suspensions; bool local; int elapsed; bool autodetect; } cases[] = {
        {1, false, 60, false}, {1, false, 61, true},
        {2, false, 240, false}, {2, false, 241, true},
        {3, false, 540, false}, {3, false, 541, true},
        {4, false, 960, false}, {4, false, 961, true},
        {3, true, 60, false}, {3, true, 61, true},
    };
    for (const auto &c : cases) {
        SetUp();
        WKM_SRVR_INFO &e = Server(1, "10.0.0.2");
        e.server_status = SRVR_SUSPENDED | (c.local ? SRVR_LOCAL : 0);
        e.consecutive_suspensions = (QV_UCHAR)c.suspensions;
        // A nonzero count shows both outcomes: it survives while the wait lasts and is cleared
        // when autodetection is requested.
        e.consecutive_failures = 2;
        e.suspend_time = (QV_I32)g_now_sec;
        g_now_sec += c.elapsed;
        test_unsuspend(1);
        EXPECT_EQ(c.autodetect, (e.addr_status & ADDR_AUTODETECT) != 0)
            << c.suspensions << " " << c.local << " " << c.elapsed;
        EXPECT_EQ(c.autodetect ? 0 : 2, e.consecutive_failures);
        EXPECT_TRUE(e.server_status & SRVR_SUSPENDED);  // only an answer brings it back
        EXPECT_EQ(c.autodetect, Traced("test_unsuspend() request autodetect for server 1 10.0.0.2 "));
        EXPECT_TRUE(Traced("test_unsuspend()  server 1"));
    }
    // The proximity evaluation is what runs the test.
    SetUp();
    WKM_SRVR_INFO &e = Server(1, "10.0.0.2");
    e.server_status = SRVR_SUSPENDED;
    e.consecutive_suspensions = 1;
    // Backdating the suspension by 61 seconds has the same effect as moving the clock, one second
    // past the first wait.
    e.suspend_time = (QV_I32)(g_now_sec - 61);
    EvaluateServers();
    EXPECT_TRUE(e.addr_status & ADDR_AUTODETECT);
    // The request for autodetection does not make the server eligible in this evaluation, as it is
    // still suspended.
    EXPECT_EQ(0, e.run_priority);
}

TEST_F(LoadBal, ResuspensionGuardAndGrowth)
{
    // A suspended server can be suspended again only after 40 seconds. The count grows if the last
    // evaluation still had a usable server, because only then does the failure point at this one.
    // With all servers out it stays as it was, except that 0 is raised to 1. At 255 it stops
    // growing.
    const struct {
        int since;          // seconds since the previous suspension
        bool all_out;       // the last evaluation found no usable entry
        int count_before;
        bool renewed;
        int count_after;
    } cases[] = {
        {39, false, 1, false, 1},
        {40, false, 1, true, 2},
        {40, true, 1, true, 1},
        {40, true, 0, true, 1},
        {600, false, 255, true, 255},  // saturates
    };
    for (const auto &c : cases) {
        SetUp();
        WKM_SRVR_INFO &e = Server(2, "10.0.0.3");
        e.server_status = SRVR_SUSPENDED;
        e.consecutive_suspensions = (QV_UCHAR)c.count_before;
        e.consecutive_failures = 1;
        const QV_I32 before = (QV_I32)g_now_sec;
        e.suspend_time = before;
        // No usable entry means that both the selected and the emergency counter are 0, so the row
        // sets both.
        gSelectedServers = c.all_out ? 0 : 1;
        gEmergencyServers = 0;
        bEvaluateServers = 0;
        g_now_sec += c.since;
        suspend_server(2);
        EXPECT_EQ(c.renewed ? (QV_I32)g_now_sec : before, e.suspend_time) << c.since << c.all_out;
        EXPECT_EQ(c.count_after, e.consecutive_suspensions) << c.since << c.all_out;
        // A refused suspension leaves no mark: no new evaluation, nothing to save, and the old
        // time, count and failures stay in place.
        EXPECT_EQ(c.renewed, bEvaluateServers != 0);
        EXPECT_EQ(c.renewed, bIsConfigDirty() != 0);
        EXPECT_EQ(c.renewed ? 0 : 1, e.consecutive_failures);
        // The trace is written before the guard decides and also appears in the 39-second row, so
        // on its own it does not prove a suspension.
        EXPECT_TRUE(Traced("suspend_server suspending server indexed by 2 10.0.0.3"));
    }
    // A first suspension needs no guard; an empty entry is never suspended.
    SetUp();
    gSelectedServers = 1;
    WKM_SRVR_INFO &e = Server(1, "10.0.0.2");
    // Only 5 seconds will have passed since this time, well under 40, but the server is not marked
    // suspended, so the guard does not apply and the time is renewed.
    e.suspend_time = (QV_I32)g_now_sec;
    g_now_sec += 5;
    suspend_server(1);
    EXPECT_TRUE(e.server_status & SRVR_SUSPENDED);
    EXPECT_EQ((QV_I32)g_now_sec, e.suspend_time);
    EXPECT_EQ(1, e.consecutive_suspensions);
    suspend_server(7);
    EXPECT_EQ(0, E(7).server_status);
    // Indexes just outside both ends of the 15 configured entries. Nothing is compared afterwards;
    // the calls only have to return.
    suspend_server(-1);
    suspend_server(15);
}

// ---- Reported status and locality ------------------------------------------

TEST_F(LoadBal, ReportedStatusTable)
{
    // The result tells whether something worth recording changed. For an available server,
    // verifying the address alone gives 0, but for an unavailable one the first verification
    // counts and gives 1. A report of available or unreachable clears the unavailable and unknown
    // flags and leaves a suspension alone. A report of unknown also marks the server unavailable,
    // asks for a new list and does not verify the address.
    const struct {
        int report;
        int status_before, addr_before;
        int result;
        int status_after, addr_after;
        bool need_list;
        const char *trace;
    } cases[] = {
        {SRVR_REPORT_AVAILABLE, 0, 0, 0, 0, ADDR_VERIFIED, false, nullptr},
        {SRVR_REPORT_AVAILABLE, SRVR_UNAVAILABLE | SRVR_UNKNOWN | SRVR_SUSPENDED, 0, 1, SRVR_SUSPENDED,
         ADDR_VERIFIED, false, "set_changed_server_status() for 1 10.0.0.2 NOW AVAILABLE"},
        {SRVR_REPORT_UNREACHABLE, SRVR_UNAVAILABLE, 0, 1, 0, ADDR_VERIFIED, false,
         "set_changed_server_status() for  1 10.0.0.2 UNREACHABLE implies AVAILABLE"},
        {SRVR_REPORT_UNAVAILABLE, SRVR_UNAVAILABLE, ADDR_VERIFIED, 0, SRVR_UNAVAILABLE, ADDR_VERIFIED,
         false, nullptr},
        {SRVR_REPORT_UNAVAILABLE, SRVR_UNAVAILABLE, 0, 1, SRVR_UNAVAILABLE, ADDR_VERIFIED, false,
         "set_changed_server_status() for  1 10.0.0.2 NOW KNOWN BUT UNAVAILABLE"},
        {SRVR_REPORT_UNAVAILABLE, SRVR_UNKNOWN | SRVR_UNAVAILABLE, ADDR_VERIFIED, 1, SRVR_UNAVAILABLE,
         ADDR_VERIFIED, false, nullptr},
        {SRVR_REPORT_UNAVAILABLE, 0, 0, 1, SRVR_UNAVAILABLE, ADDR_VERIFIED, false, nullptr},
        {SRVR_REPORT_UNKNOWN, SRVR_UNKNOWN, 0, 0, SRVR_UNKNOWN, 0, false, nullptr},
        {SRVR_REPORT_UNKNOWN, SRVR_LOCAL, 0, 1, SRVR_LOCAL | SRVR_UNKNOWN | SRVR_UNAVAILABLE, 0, true,
         "set_changed_server_status() for 1 10.0.0.2 WARNING!!!! became UNKNOWN"},
        {0, SRVR_UNAVAILABLE, 0, 0, SRVR_UNAVAILABLE, 0, false,
         "set_changed_server_status() invalid switch"},
        {5, 0, 0, 0, 0, 0, false, "set_changed_server_status() invalid switch"},
    };
    for (const auto &c : cases) {
        // Both values of the second argument must lead to the same result, status and traces in
        // every row.
        for (QV_BOOL from_list : {0, 1}) {
            SetUp();
            WKM_SRVR_INFO &e = Server(1, "10.0.0.2");
            e.server_status_from_server = (QV_UCHAR)c.report;
            e.server_status = (QV_UCHAR)c.status_before;
            e.addr_status = (QV_UCHAR)c.addr_before;
            EXPECT_EQ(c.result, set_changed_server_status(1, from_list)) << c.report << " " << c.status_before;
            EXPECT_EQ(c.status_after, e.server_status) << c.report << " " << c.status_before;
            EXPECT_EQ(c.addr_after, e.addr_status) << c.report << " " << c.status_before;
            EXPECT_EQ(c.need_list, bNeedListOfServers != 0) << c.report;
            // A null text means that the trace is not checked for that row, not that none is
            // written.
            if (c.trace != nullptr) {
                EXPECT_TRUE(Traced(c.trace)) << c.trace;
            }
        }
    }
    SetUp();
    // An entry without an address ignores the report, even one of unknown, which would otherwise
    // set flags and ask for a list.
    E(4).server_status_from_server = SRVR_REPORT_UNKNOWN;
    EXPECT_EQ(0, set_changed_server_status(4, 1));
    EXPECT_EQ(0, E(4).server_status);
    EXPECT_TRUE(Traced("set_changed_server_status() 0 addr for idx  4 "));
}

TEST_F(LoadBal, TestLocal)
{
    WKM_SRVR_INFO &e = Server(1, "10.0.0.2");
    // Differs from the primary address on purpose: locality is decided by the address the server
    // last answered from.
    e.active_addr = ip("192.0.2.7");
    e.server_status = SRVR_LOCAL;
    Test_Local(1);  // no address list: nothing is decided
    EXPECT_EQ(SRVR_LOCAL, e.server_status);
    EXPECT_TRUE(Traced("Test_Local() cannot determine whether servers are Local"));

    // The matching address is second, so the search has to go past the first element.
    g_own_addrs[0] = ip("127.0.0.1");
    g_own_addrs[1] = ip("192.0.2.7");
    AddrList = g_own_addrs;
    AddrListLen = 2;
    e.server_status = 0;
    Test_Local(1);
    EXPECT_EQ(SRVR_LOCAL, e.server_status);
    EXPECT_TRUE(Traced("Test_Local() server 1 192.0.2.7 is LOCAL"));

    e.active_addr = ip("192.0.2.8");
    e.server_status = SRVR_LOCAL | SRVR_SUSPENDED;
    Test_Local(1);
    // Only the local flag is removed when the address is not one of the machine's own; the
    // suspension is kept.
    EXPECT_EQ(SRVR_SUSPENDED, e.server_status);

    e.active_addr = 0;
    e.server_status = SRVR_LOCAL;
    Test_Local(1);
    // Without an active address there is nothing to compare, so the earlier decision stands.
    EXPECT_EQ(SRVR_LOCAL, e.server_status);
    EXPECT_TRUE(Traced("Test_Local() invalid usage...no active_addr"));
    EXPECT_FALSE(NeedTimeReq());
}

// ---- Turnaround ------------------------------------------------------------

TEST_F(LoadBal, TurnaroundClamps)
{
    // Turnaround is in tenths of a second, cut off towards zero: 250 ms gives 2. The return value
    // is not limited, but the stored one is, so 25600 ms returns 256 and stores 255. A result of 0
    // is stored as 1, because a stored 0 means not measured. A clock set back by 100 ms or more
    // gives a negative result and stores 0.
    const struct { long long elapsed_ms; int result; int stored; } cases[] = {
        {0, 0, 1}, {49, 0, 1}, {99, 0, 1}, {100, 1, 1}, {250, 2, 2}, {25500, 255, 255},
        {25599, 255, 255}, {25600, 256, 255}, {30000, 300, 255}, {-1, 0, 1}, {-100, -1, 0},
        {-5000, -50, 0},
    };
    // The last start value lies just before a full second, so even a short wait crosses into the
    // next one and the difference has to combine seconds and milliseconds correctly.
    for (long start_usec : {0L, 1000L, 999999L}) {
        for (const auto &c : cases) {
            // Each row moves the clock, so it is put back before the next stamp is taken.
            g_now_sec = 1700000000;
            g_now_usec = start_usec;
            set_timestamp(&user);
            EXPECT_EQ((QV_I32)(start_usec / 1000), user.milliseconds);
            // A value no row expects, so a stored 0 or 1 is known to come from the call.
            user.turnaround_time = 77;
            const long long at_us = (long long)g_now_sec * 1000000 + start_usec + c.elapsed_ms * 1000;
            g_now_sec = at_us / 1000000;
            g_now_usec = (long)(at_us % 1000000);
            EXPECT_EQ(c.result, get_turnaround_time(&user)) << c.elapsed_ms << " from " << start_usec;
            EXPECT_EQ(c.stored, user.turnaround_time) << c.elapsed_ms << " from " << start_usec;
        }
    }
    // No stamp, or a downgraded record: nothing measured, nothing stored.
    user.seconds = 0;
    user.milliseconds = 500;
    user.turnaround_time = 0;
    EXPECT_EQ(0, get_turnaround_time(&user));
    EXPECT_EQ(0, user.turnaround_time);
    set_timestamp(&user);
    user.downgraded = 1;
    g_now_sec += 1;
    EXPECT_EQ(0, get_turnaround_time(&user));
    EXPECT_EQ(0, user.turnaround_time);
}

// ---- Events ----------------------------------------------------------------

class LoadBalEvents : public LoadBal {
protected:
    void SetUp() override
    {
        LoadBal::SetUp();
        Server(1, "10.0.0.2");
        user.server_idx = 1;
    }

    // One request to entry 1 answered from `from` after `ms` milliseconds.
    void Exchange(int event, long long ms, const char *from)
    {
        // The stamp has to be taken before the clock moves, because the measured time is the
        // difference between this event and the data-received event.
        set_load_balance_event(LB_EVENT_DATA_SENT, &user);
        const long long at_us = g_now_sec * 1000000 + g_now_usec + ms * 1000;
        g_now_sec = at_us / 1000000;
        g_now_usec = (long)(at_us % 1000000);
        // A null address models an answer that is not measured: the clock advances, but the
        // data-received event is left out, so the turnaround stays at the 0 that the send event
        // stored.
        if (from != nullptr) {
            // Must be set before the events that follow, since a time response copies it into the
            // active address.
            E(1).detected_addr = ip(from);
            set_load_balance_event(LB_EVENT_DATA_RECEIVED, &user);
        }
        set_load_balance_event(event, &user);
    }
};

TEST_F(LoadBalEvents, DataSentStampsAndClears)
{
    g_now_usec = 123456;
    user.turnaround_time = 9;
    set_load_balance_event(LB_EVENT_DATA_SENT, &user);
    EXPECT_EQ((QV_I32)g_now_sec, user.seconds);
    // Microseconds are cut to whole milliseconds: 123456 becomes 123.
    EXPECT_EQ(123, user.milliseconds);
    EXPECT_EQ(0, user.turnaround_time);
    EXPECT_TRUE(Traced("set_load_balance_event() data sent on 1 10.0.0.2"));
}

TEST_F(LoadBalEvents, FirstAndLaterTimeAnswers)
{
    // The machine owns the answering address and not the entry's primary address, so the local
    // flag can only come from where the answer arrived.
    g_own_addrs[0] = ip("10.0.0.9");
    AddrList = g_own_addrs;
    AddrListLen = 1;
    Exchange(LB_EVENT_TIME_RESPONSE, 450, "10.0.0.9");
    EXPECT_EQ(ip("10.0.0.9"), E(1).active_addr);
    EXPECT_EQ(4, E(1).fastest_net_turnaround);
    EXPECT_EQ(4, E(1).current_best_turnaround);
    EXPECT_EQ(1, E(1).current_time_resp_count);
    EXPECT_TRUE(E(1).server_status & SRVR_LOCAL);
    EXPECT_TRUE(Traced("set_load_balance_event() data received on 1 10.0.0.2 turnaround 4"));
    EXPECT_TRUE(Traced("set_load_balance_event() TIME RESP server 1 10.0.0.2 turnaround 4"));
    EXPECT_TRUE(Traced("set_load_balance_event() server 1 10.0.0.2 10.0.0.9 fastest tunraround 4"));

    // A slower answer from the same address keeps the fastest.
    Exchange(LB_EVENT_TIME_RESPONSE, 900, "10.0.0.9");
    EXPECT_EQ(4, E(1).fastest_net_turnaround);
    EXPECT_EQ(2, E(1).current_time_resp_count);

    // From another address of the entry: the measurement starts again.
    Exchange(LB_EVENT_TIME_RESPONSE, 700, "10.0.0.2");
    EXPECT_EQ(ip("10.0.0.2"), E(1).active_addr);
    // 7 is slower than the 4 measured before and still replaces it, because a time measured over
    // one address says nothing about another. The count restarts at 1, and the local flag goes as
    // the new address is not in the list.
    EXPECT_EQ(7, E(1).fastest_net_turnaround);
    EXPECT_EQ(7, E(1).current_best_turnaround);
    EXPECT_EQ(1, E(1).current_time_resp_count);
    EXPECT_FALSE(E(1).server_status & SRVR_LOCAL);
}

TEST_F(LoadBalEvents, UnmeasuredAnswersLeaveTheTable)
{
    // An answer accepted from another entry is not measured (no event 7):
    // event 5 finds turnaround 0 and changes nothing.
    Exchange(LB_EVENT_TIME_RESPONSE, 300, nullptr);
    // The address alone is now present, yet the second time response still changes nothing, so it
    // is the missing measurement that blocks the update.
    E(1).detected_addr = ip("10.0.0.2");
    set_load_balance_event(LB_EVENT_TIME_RESPONSE, &user);
    EXPECT_EQ(0u, E(1).active_addr);
    EXPECT_EQ(0, E(1).fastest_net_turnaround);
    EXPECT_TRUE(Traced("set_load_balance_event() TIME RESP server 1 10.0.0.2 turnaround 0"));
    EXPECT_FALSE(bIsConfigDirty());

    // A send stamped on millisecond 0 is an ordinary stamp: its time answer
    // is measured and sets the active address.
    g_now_usec = 0;
    Exchange(LB_EVENT_TIME_RESPONSE, 200, "10.0.0.2");
    EXPECT_EQ(0, user.milliseconds);
    EXPECT_EQ(ip("10.0.0.2"), E(1).active_addr);
    EXPECT_EQ(2, E(1).fastest_net_turnaround);
    EXPECT_TRUE(bIsConfigDirty());

    // A downgraded record measures nothing.
    SetUp();
    // Has to follow SetUp, which clears the record. The send and receive events still run, but no
    // turnaround results.
    user.downgraded = 1;
    Exchange(LB_EVENT_TIME_RESPONSE, 200, "10.0.0.2");
    EXPECT_EQ(0u, E(1).active_addr);
}

TEST_F(LoadBalEvents, MeasuringWindowDriftsTowardsTheWindowBest)
{
    Exchange(LB_EVENT_TIME_RESPONSE, 200, "10.0.0.2");  // one lucky answer
    // With a limit of 8 answers a window ends at the ninth: the first answer set the count to 1,
    // and the eighth of these brings it back to 0.
    for (int i = 0; i < 8; i++)
        Exchange(LB_EVENT_TIME_RESPONSE, 1000, "10.0.0.2");
    // The first window held the lucky answer: nothing moves; the next starts afresh.
    EXPECT_EQ(0, E(1).current_time_resp_count);
    EXPECT_EQ(2, E(1).fastest_net_turnaround);
    // 0 means that the new window has no answer yet, so the next one becomes its best at any
    // speed. If the 2 were carried over, slower answers could never move the fastest time.
    EXPECT_EQ(0, E(1).current_best_turnaround);
    for (int i = 0; i < 9; i++)
        Exchange(LB_EVENT_TIME_RESPONSE, 1000, "10.0.0.2");
    EXPECT_EQ(6, E(1).fastest_net_turnaround);  // 2 + (10 - 2) / 2
    for (int i = 0; i < 9; i++)
        Exchange(LB_EVENT_TIME_RESPONSE, 1000, "10.0.0.2");
    EXPECT_EQ(8, E(1).fastest_net_turnaround);  // 6 + (10 - 6) / 2
    EXPECT_EQ(ip("10.0.0.2"), E(1).active_addr);
}

TEST_F(LoadBalEvents, LockAcknowledgement)
{
    Exchange(LB_EVENT_LOCK_ACK, 500, "10.0.0.2");
    EXPECT_EQ(5, E(1).current_best_turnaround);
    // A lock acknowledgement does not start a fastest time. While that is 0 there is nothing to
    // improve and nothing to save.
    EXPECT_EQ(0, E(1).fastest_net_turnaround);
    EXPECT_EQ(0u, E(1).active_addr);  // a lock acknowledgement never sets it
    EXPECT_TRUE(Traced("set_load_balance_event() LOCK ACK server 1 10.0.0.2 turnaround 5"));
    EXPECT_FALSE(bIsConfigDirty());
    // Once a fastest time exists, a quicker acknowledgement lowers it: 300 ms gives 3, which
    // replaces both the 5 and the 6. The slower 900 ms afterwards changes neither.
    E(1).fastest_net_turnaround = 6;
    Exchange(LB_EVENT_LOCK_ACK, 300, "10.0.0.2");
    EXPECT_EQ(3, E(1).current_best_turnaround);
    EXPECT_EQ(3, E(1).fastest_net_turnaround);
    EXPECT_TRUE(bIsConfigDirty());
    Exchange(LB_EVENT_LOCK_ACK, 900, "10.0.0.2");
    EXPECT_EQ(3, E(1).current_best_turnaround);
    EXPECT_EQ(3, E(1).fastest_net_turnaround);
}

TEST_F(LoadBalEvents, DataReceivedClearsFailureState)
{
    E(1).consecutive_failures = 2;
    E(1).server_status = SRVR_SUSPENDED | SRVR_LOCAL;
    E(1).suspend_time = 5;
    E(1).consecutive_suspensions = 3;
    // Both address flags are set to show that an answer withdraws only the autodetection request
    // and keeps the address verified.
    E(1).addr_status = ADDR_AUTODETECT | ADDR_VERIFIED;
    bEvaluateServers = 0;
    set_load_balance_event(LB_EVENT_DATA_RECEIVED, &user);
    EXPECT_TRUE(bIsConfigDirty());
    EXPECT_EQ(0, E(1).consecutive_failures);
    EXPECT_EQ(SRVR_LOCAL, E(1).server_status);
    EXPECT_EQ(0, E(1).suspend_time);
    EXPECT_EQ(0, E(1).consecutive_suspensions);
    EXPECT_EQ(ADDR_VERIFIED, E(1).addr_status);
    EXPECT_TRUE(bEvaluateServers);
    EXPECT_TRUE(Traced("set_load_balance_event reset failed count for 1 10.0.0.2"));
    EXPECT_TRUE(Traced("set_load_balance_event reset SUSPEND for server 1 10.0.0.2"));

    // Nothing left to clear: nothing to save.
    clear_dirty();
    // Lowered by hand so that the second, uneventful answer can be seen not to raise it.
    bEvaluateServers = 0;
    set_load_balance_event(LB_EVENT_DATA_RECEIVED, &user);
    EXPECT_FALSE(bIsConfigDirty());
    EXPECT_FALSE(bEvaluateServers);

    // An empty entry: ignored without a trace.
    ClearTrace();
    user.server_idx = 4;
    // A nonzero count that a real entry would have had cleared; for the empty entry it must
    // survive.
    E(4).consecutive_failures = 2;
    set_load_balance_event(LB_EVENT_DATA_RECEIVED, &user);
    EXPECT_EQ(2, E(4).consecutive_failures);
    EXPECT_TRUE(Traces().empty());
}

TEST_F(LoadBalEvents, ReceiveTimeoutSuspendsOnlyAfterTheLastSend)
{
    // The server is suspended when netcount has reached maxretries, so 1 of 3 gives it further
    // chances and 1 of 1 does not. Protocol version 2 and a downgraded record each prevent the
    // suspension even after the last send, and they leave different traces.
    const struct { int netcount, maxretries, proto; bool downgraded; bool suspends; const char *trace; } cases[] = {
        {1, 3, 5, false, false, "set_load_balance_event() receive timeout break on netcount/legacy/autodex"},
        {3, 3, 5, false, true, "suspend_server suspending server indexed by 1 10.0.0.2"},
        {1, 1, 5, false, true, nullptr},
        {3, 3, 2, false, false, "set_load_balance_event() receive timeout break on netcount/legacy/autodex"},
        {3, 3, 5, true, false, "set_load_balance_event() receive timeout break on downgrade"},
    };
    for (const auto &c : cases) {
        SetUp();
        agentcfg.protocol_version = (QV_UCHAR)c.proto;
        gSelectedServers = 1;
        user.netcount = c.netcount;
        user.maxretries = c.maxretries;
        user.downgraded = c.downgraded;
        set_load_balance_event(LB_EVENT_RECEIVE_TIMEOUT, &user);
        EXPECT_EQ(c.suspends, (E(1).server_status & SRVR_SUSPENDED) != 0)
            << c.netcount << "/" << c.maxretries << " proto " << c.proto << " " << c.downgraded;
        EXPECT_TRUE(Traced("set_load_balance_event() receive timeout on 1 10.0.0.2"));
        if (c.trace != nullptr) {
            EXPECT_TRUE(Traced(c.trace)) << c.trace;
        }
    }
}

TEST_F(LoadBalEvents, AuthOkAsksForANewerList)
{
    // A list is requested only when the replication time is strictly newer than the list's own, so
    // equal times ask for nothing. In the last row a signed comparison would read 0x80000000 as
    // negative and miss the newer list. The row with status 0 has a newer time but is not treated
    // as a successful answer.
    const struct { int status; QV_U32 replication, list_time; bool need; } cases[] = {
        {25, 200, 100, true},
        {25, 100, 100, false},
        {25, 99, 100, false},
        {0, 200, 100, false},
        {25, 0x80000000u, 0x7FFFFFFFu, true},  // compared unsigned
    };
    for (const auto &c : cases) {
        SetUp();
        user.status = c.status;
        agentcfg.server_list_time = c.list_time;
        // The field is big-endian in the response while the list time is in host order, so a plain
        // assignment would give wrong comparisons on a little-endian machine.
        jex_store_be32(&user.respmsg.ok2.replication_time, c.replication);
        set_load_balance_event(LB_EVENT_AUTH_OK, &user);
        EXPECT_EQ(c.need, bNeedListOfServers != 0) << c.status << " " << c.replication;
        EXPECT_EQ(c.status == 25, Traced("set_load_balance_event() auth ok, 1 10.0.0.2  "));
        EXPECT_FALSE(bIsConfigDirty());
    }
}

TEST_F(LoadBalEvents, ServerStatusListAndInvalidEvents)
{
    E(1).server_status_from_server = SRVR_REPORT_UNAVAILABLE;
    // This form takes the entry number directly and no request record, since the report does not
    // belong to one request.
    set_load_balance_event(LB_EVENT_SERVER_STATUS, 1);
    EXPECT_EQ(SRVR_UNAVAILABLE, E(1).server_status);
    EXPECT_TRUE(Traced("set_load_balance_event() for server 1"));
    EXPECT_TRUE(bIsConfigDirty());
    clear_dirty();
    // The status is already unavailable and the address was verified by the first call, so the
    // same report is no longer a change.
    set_load_balance_event(LB_EVENT_SERVER_STATUS, 1);  // no change this time
    EXPECT_FALSE(bIsConfigDirty());

    // A new list is saved at once.
    unlink(QVSTATUS_FILE);
    set_load_balance_event(LB_EVENT_NEW_SERVER_LIST, 0);
    EXPECT_TRUE(Traced("set_load_balance_event() new server list"));
    EXPECT_EQ(0, access(QVSTATUS_FILE, F_OK));
    EXPECT_FALSE(bIsConfigDirty());

    WKM_SRVR_INFO before;
    // Copied byte by byte so that the later memcmp, which also covers padding, compares like with
    // like.
    memcpy(&before, &E(1), sizeof before);
    static sUSER user_before;
    memcpy(&user_before, &user, sizeof user);
    for (int ev : {0, 4, 9, 11, -1}) {
        ClearTrace();
        set_load_balance_event(ev, &user);
        const std::vector<std::string> t = Traces();
        // Exactly one line is allowed, so an invalid event must be rejected before any other
        // branch has traced something. This has to be an assertion because the next line reads the
        // first element.
        ASSERT_EQ(1u, t.size()) << ev;
        EXPECT_EQ("set_load_balance_event invalid event " + std::to_string(ev), t[0]);
    }
    EXPECT_EQ(0, memcmp(&before, &E(1), sizeof before));
    EXPECT_EQ(0, memcmp(&user_before, &user, sizeof user));
    EXPECT_FALSE(bIsConfigDirty());
}

}  // namespace
