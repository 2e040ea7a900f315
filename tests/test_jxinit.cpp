// Library start-up and shutdown: results, the guard counter, the seeding,
// the exit handler and the status file written at shutdown.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "creadcfg.h"
#include "jex_platform.h"
#include "jex_seams.h"
#include "jxaddr.h"
#include "jxinit_int.h"
#include "jxtrace.h"
#include "jxutil.h"
#include "qvconf_writer.h"
#include "test_support.h"

namespace {

// Filled by collect_event through the syslog hook. SetUp clears it, and so does each row of
// FailedStartUps, because that test asserts an exact number of events.
std::vector<std::string> g_events;
void collect_event(int, const char *line)
{
    g_events.push_back(line);
}

// Whole seconds that fixed_clock hands out. It must be set before JexInitialize for the seed to be
// predictable.
long long g_now = 0;
void fixed_clock(struct timeval *tv)
{
    tv->tv_sec = (time_t)g_now;
    tv->tv_usec = 0;
}

// Host seams: a host name that resolves to 127.0.0.1 only, or none at all.
int host_name_ok(char *buf, size_t len, int *)
{
    snprintf(buf, len, "%s", "fixturehost");
    return 0;
}
// Reports failure both through the return value and through err. kNoHostName can therefore leave
// its resolver null.
int host_name_fails(char *, size_t, int *err)
{
    *err = 1;
    return -1;
}
// With no room in addrs it reports zero addresses instead of writing. The address is in network
// byte order, the form my_addr.s_addr is compared in later.
int resolve_loopback(const char *, ULONG *addrs, int max, int *)
{
    if (max < 1)
        return 0;
    addrs[0] = inet_addr("127.0.0.1");
    return 1;
}
const jex_addr_hooks kOneAddress = {host_name_ok, resolve_loopback, nullptr, nullptr, nullptr, 0};
const jex_addr_hooks kNoHostName = {host_name_fails, nullptr, nullptr, nullptr, nullptr, 0};

void dummy_callback(void) {}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The state under test is global to the process, so each test gets a fresh directory, trace file
// and set of hooks, and TearDown stops the library again.
class StartupTest : public ::testing::Test {
protected:
    std::string dir_;
    std::string trace_;

    void SetUp() override
    {
        std::string tmpl = jextest::tmp_template("jxinit_");
        // mkdtemp rewrites its argument in place, so it needs the writable buffer, and dir_ may
        // only be copied from it afterwards.
        ASSERT_NE(nullptr, mkdtemp(&tmpl[0]));
        dir_ = tmpl;
        trace_ = dir_ + "/trace.log";
        setenv("KORVTRACELEVEL", "15", 1);
        setenv("KORVTRACEDEST", trace_.c_str(), 1);
        setenv("VAR_JEX", dir_.c_str(), 1);
        unsetenv("UseEchoService");
        jex_set_syslog_hook(collect_event);
        jex_set_addr_hooks(&kOneAddress);
        g_events.clear();
    }

    // The shutdown comes first, while the hooks, environment and directory it may use still exist.
    // After a test that already shut down it has nothing to do and still returns 1.
    void TearDown() override
    {
        JexShutdown(nullptr);
        jex_set_addr_hooks(nullptr);
        jex_set_syslog_hook(nullptr);
        jex_clock_set_hook(nullptr);
        unsetenv("KORVTRACEDEST");
        unsetenv("KORVTRACELEVEL"); // the exit handler's shutdown stays quiet
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }

    void write_current_config(const std::string &d)
    {
        qvconf_spec s;
        qvconf_spec_current(&s);
        s.wkmmaxservers = 1;
        s.servers[0] = inet_addr("127.0.0.9");
        snprintf(s.name[0], sizeof s.name[0], "%s", "master");
        ASSERT_EQ(0, qvconf_write((d + "/qvconf.rec").c_str(), &s, nullptr, QVCONF_REC_LEN));
    }

    // Removing the file after reading means each call returns only the lines traced since the
    // previous one. Repeated use relies on the library creating the file again at the same path.
    std::string take_trace()
    {
        const std::string text = jextest::read_file(trace_);
        unlink(trace_.c_str());
        return text;
    }

    std::string status_file() const
    {
        return dir_ + "/qvstatus.1";
    }
};

// bAtExitCalled depends on test order: StartUpAndShutdownCycle sees it at 1 after a start-up and
// the fixture does not clear it, so this test expects to run before any start-up in the process.
TEST_F(StartupTest, InitialState)
{
    EXPECT_EQ(0, InitFlag);
    EXPECT_EQ(JEX_ERR_NOT_INITIALIZED, InitRet);
    EXPECT_EQ(0, iSingleLock);
    EXPECT_EQ(0, bAtExitCalled);
    // "@(#)" is the marker the SCCS what command searches for in a binary.
    EXPECT_EQ(0, strncmp(sccs_what, "@(#)", 4));
}

// After the identification text's NUL: the build date as __DATE__ " "
// __TIME__ writes it, "Mmm dd yyyy hh:mm:ss" with the day padded by a blank.
TEST_F(StartupTest, BuildDateText)
{
    const char *date = sccs_what + strlen(sccs_what) + 1;
    ASSERT_EQ(20u, strlen(date)) << date;
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    bool month = false;
    for (int m = 0; m < 12; m++)
        month = month || strncmp(date, months + 3 * m, 3) == 0;
    EXPECT_TRUE(month) << date;
    const char shape[] = "... Dd dddd dd:dd:dd";
    for (size_t i = 3; i < sizeof shape - 1; i++) {
        char c = date[i];
        bool ok = shape[i] == 'd' ? (c >= '0' && c <= '9')
                  : shape[i] == 'D' ? (c == ' ' || (c >= '1' && c <= '3'))
                                    : c == shape[i];
        EXPECT_TRUE(ok) << "position " << i << " of \"" << date << "\"";
    }
    EXPECT_FALSE(date[4] == ' ' && date[5] == '0') << date;
}

// A valid configuration is in place, so the absent status file is due to the library not running
// and not to a missing record. Stopping a stopped library counts as success.
TEST_F(StartupTest, ShutdownBeforeStartUpWritesNothing)
{
    write_current_config(dir_);
    EXPECT_EQ(1, JexShutdown(nullptr));
    EXPECT_NE(std::string::npos, take_trace().find("# JexShutdown: Not initialized"));
    EXPECT_FALSE(exists(dir_ + "/qvstatus.1"));
    EXPECT_EQ(0, iSingleLock);
}

TEST_F(StartupTest, FailedStartUps)
{
    struct Case {
        const char *what;
        int setup;  // 0 no directory, 1 short file, 2 no client address, 3 bad argument
        INT32BIT result;
        const char *trace;
    };
    const Case cases[] = {
        {"missing directory", 0, JEX_ERR_CONFIG_FILE,
         "# JexInitializeEx: Failed to read configuration record"},
        {"path argument that does not exist", 3, JEX_ERR_CONFIG_FILE,
         "# JexInitializeEx: Failed to read configuration record"},
        {"configuration file too short", 1, JEX_ERR_CONFIG_INVALID,
         "# JexInitializeEx: Failed to read configuration record"},
        {"no client address", 2, JEX_ERR_CLIENT_ADDRESS,
         "# JexInitializeEx: Failed to find client address"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Two rows expect the same JEX_ERR_CONFIG_FILE, so a result left over from the row before
        // could pass unnoticed without this reset.
        InitRet = JEX_ERR_NOT_INITIALIZED;
        g_events.clear();
        jex_set_addr_hooks(&kOneAddress);
        std::string arg;
        switch (c.setup) {
        case 0:
            setenv("VAR_JEX", (dir_ + "/missing").c_str(), 1);
            break;
        case 1: {
            // The file can be opened but is too short for a record, which yields
            // JEX_ERR_CONFIG_INVALID where an absent file yields JEX_ERR_CONFIG_FILE.
            const unsigned char junk[100] = {1, 2, 3};
            ASSERT_EQ(0, qvconf_write_bytes((dir_ + "/qvconf.rec").c_str(), junk, sizeof junk));
            break;
        }
        case 2: {
            write_current_config(dir_);
            // The test catalogue gives event 1012 a text with its insert.
            const char *bindir = getenv("JEX_TEST_BINDIR");
            ASSERT_NE(nullptr, bindir);
            std::string cp = std::string("cp '") + bindir + "/tests/catalogue/qvmsg.cat' '" +
                             dir_ + "/'";
            ASSERT_EQ(0, system(cp.c_str()));
            // The configuration is good in this row, so start-up gets past reading it and fails
            // only at the host name.
            jex_set_addr_hooks(&kNoHostName);
            break;
        }
        case 3:
            arg = dir_ + "/missing/qvconf.rec";
            break;
        }
        // Only setup 3 fills arg; the other rows go through JexInitialize and find the directory
        // by VAR_JEX.
        const QV_BOOL ok = arg.empty()
                               ? JexInitialize()
                               : JexInitializeEx(const_cast<char *>(arg.c_str()), nullptr, 0);
        EXPECT_EQ(0, ok);
        EXPECT_EQ(c.result, InitRet);
        EXPECT_EQ(0, InitFlag);
        EXPECT_EQ(0, iSingleLock);
        const std::string trace = take_trace();
        EXPECT_NE(std::string::npos, trace.find(c.trace)) << trace;
        EXPECT_EQ(std::string::npos, trace.find("Leaving JexInitializeEx() OK"));
        if (c.setup == 2) {
            // The copied catalogue has a text for the first event, with the all-ones address as
            // its insert. It has none for 1006, so the fallback sentence is logged instead.
            ASSERT_EQ(2u, g_events.size());
            EXPECT_EQ("DIVIDEZA: Client address 255.255.255.255 chosen", g_events[0]);
            EXPECT_EQ("DIVIDEZA: The message entry does not exist for Message ID: 1006\n",
                      g_events[1]);
            // A later start-up runs the whole start-up again.
            jex_set_addr_hooks(&kOneAddress);
            EXPECT_EQ(1, JexInitialize());
            EXPECT_EQ(1, InitFlag);
            EXPECT_EQ(1, JexShutdown(nullptr));
        }
        // The rows share one directory, so leftovers would change how the next row fails. unlink
        // on a file that was never made just fails, and that is ignored.
        setenv("VAR_JEX", dir_.c_str(), 1);
        unlink((dir_ + "/qvconf.rec").c_str());
        unlink((dir_ + "/qvmsg.cat").c_str());
        unlink((dir_ + "/qvstatus.1").c_str());
    }
}

// One library run is taken through start-up, repeated start-up, refused shutdown, real shutdown
// and repeated shutdown. Each step relies on the state the previous one left, and take_trace keeps
// their messages apart.
TEST_F(StartupTest, StartUpAndShutdownCycle)
{
    write_current_config(dir_);
    ASSERT_EQ(1, JexInitialize());
    EXPECT_EQ(1, InitFlag);
    EXPECT_EQ(1, bAtExitCalled);
    EXPECT_EQ(inet_addr("127.0.0.1"), my_addr.s_addr);
    std::string trace = take_trace();
    EXPECT_NE(std::string::npos, trace.find("# Entering JexInitializeEx()"));
    EXPECT_NE(std::string::npos, trace.find("# JexInitializeEx: libjex "));
    EXPECT_NE(std::string::npos, trace.find("# Leaving JexInitializeEx() OK"));

    // Initialised already: nothing is reloaded, so a vanished file is not
    // noticed.
    const std::string conf = dir_ + "/qvconf.rec";
    struct stat before;
    // The times must be read before the unlink below, as they are lost with the file.
    ASSERT_EQ(0, stat(conf.c_str(), &before));
    unlink(conf.c_str());
    EXPECT_EQ(1, JexInitialize());
    trace = take_trace();
    EXPECT_NE(std::string::npos, trace.find("# JexInitializeEx: Already initialized"));
    EXPECT_EQ(std::string::npos, trace.find("Leaving JexInitializeEx() OK"));
    write_current_config(dir_);
    // The status file is written only while the configuration file keeps the
    // modification time it was loaded with; the rewrite may cross a second.
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    // This has to follow the rewrite, which sets a new modification time itself.
    ASSERT_EQ(0, utimensat(AT_FDCWD, conf.c_str(), times, 0));

    // A callback is refused and leaves the library running.
    EXPECT_EQ(0, JexShutdown(dummy_callback));
    EXPECT_EQ(1, InitFlag);
    EXPECT_NE(std::string::npos, take_trace().find("# JexShutdown invalid arg"));

    // A shutdown with no user record ever released still writes the status
    // file, and hands back 102.
    const std::string status = status_file();
    EXPECT_STREQ(status.c_str(), QVSTATUS_FILE);
    // With any earlier file gone, finding one after the shutdown proves that this shutdown wrote
    // it.
    unlink(status.c_str());
    // A planted error, so that JEX_ERR_NOT_INITIALIZED afterwards shows that shutdown resets
    // InitRet.
    InitRet = JEX_ERR_CONFIG_INVALID;
    EXPECT_EQ(1, JexShutdown(nullptr));
    EXPECT_EQ(0, InitFlag);
    EXPECT_EQ(JEX_ERR_NOT_INITIALIZED, InitRet);
    EXPECT_EQ(0, iSingleLock);
    EXPECT_TRUE(exists(status));
    trace = take_trace();
    EXPECT_NE(std::string::npos, trace.find("# Entering JexShutdown()"));
    EXPECT_NE(std::string::npos, trace.find("# DelCurrentUser, invalid address"));
    EXPECT_NE(std::string::npos, trace.find("# Leaving JexShutdown()"));

    // A second shutdown is a no-op.
    unlink(status.c_str());
    EXPECT_EQ(1, JexShutdown(nullptr));
    EXPECT_FALSE(exists(status));
}

TEST_F(StartupTest, ShutdownReleasesTheUserRecord)
{
    write_current_config(dir_);
    ASSERT_EQ(1, JexInitialize());
    sUSER *u = AllocateNewUser();
    ASSERT_NE(nullptr, u);
    // Saved now because shutdown zeroes the field in the record. The test reads u again after the
    // shutdown, so the record's memory has to stay readable.
    const QVI_HANDLE h = u->qviHandle;
    EXPECT_EQ(1, JexShutdown(nullptr));
    EXPECT_EQ(0, u->qviHandle);
    // The library is started again so that the old handle is looked up in a running library.
    ASSERT_EQ(1, JexInitialize());
    sUSER *found = nullptr;
    EXPECT_EQ(JEX_ERR_INVALID_HANDLE, GetUserAddressFromHandle(h, &found));
}

// A lock_before of 1 plays the part of a call still in progress. A refused call must leave the
// count as it found it, or the outer call's own release would no longer balance.
TEST_F(StartupTest, RefusedCallsLeaveTheCounterAlone)
{
    write_current_config(dir_);
    char name[] = "shm";
    struct Case {
        const char *what;
        int lock_before;
        int call;  // 0 JexInitializeEx(name), 1 JexInitializeEx(size), 2 JexInitialize, 3 JexShutdown
        const char *trace;
    };
    const Case cases[] = {
        {"name given", 0, 0, "# JexInitializeEx: invalid arg"},
        {"size given", 0, 1, "# JexInitializeEx: invalid arg"},
        {"nested start-up", 1, 2, "# JexInitializeEx: Too many callers"},
        {"nested shutdown", 1, 3, "# JexShutdown: Too many callers"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        iSingleLock = c.lock_before;
        // Starts at 1 so that a row that matched no case would fail the check for 0.
        QV_BOOL r = 1;
        switch (c.call) {
        case 0: r = JexInitializeEx(nullptr, name, 0); break;
        case 1: r = JexInitializeEx(nullptr, nullptr, 16); break;
        case 2: r = JexInitialize(); break;
        case 3: r = JexShutdown(nullptr); break;
        }
        EXPECT_EQ(0, r);
        EXPECT_EQ(c.lock_before, iSingleLock);
        EXPECT_EQ(0, InitFlag);
        EXPECT_NE(std::string::npos, take_trace().find(c.trace));
    }
    // The last row leaves the count at 1, and TearDown's JexShutdown would then be refused as a
    // nested call.
    iSingleLock = 0;
}

TEST_F(StartupTest, EveryStartUpSeedsTheLibraryGenerator)
{
    write_current_config(dir_);
    jex_clock_set_hook(fixed_clock);
    // Two different times show that seeding happens at each start-up and not just once per
    // process.
    for (long long t : {1700000000LL, 1800000000LL}) {
        g_now = t;
        ASSERT_EQ(1, JexInitialize());
        const int drawn = rand();
        // Replays the seeding: with pid 4321 and the first time the seed is 1700004321. The
        // library's first number is thrown away, so the test's draw must equal the second of the
        // sequence.
        srand((unsigned)getpid() + (unsigned)t);
        (void)rand();
        EXPECT_EQ(rand(), drawn) << "seeded with pid + " << t << ", one number discarded";
        // Without this the next pass would take the already-initialised path and not seed again.
        EXPECT_EQ(1, JexShutdown(nullptr));
    }
}

} // namespace
