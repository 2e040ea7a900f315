/* Trace lines, system-log events with catalogue texts, and the start-up state. */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "creadcfg.h"
#include "jex_platform.h"
#include "jex_seams.h"
#include "jxinit_int.h"
#include "jxtrace.h"
#include "jxutil.h"
#include "test_support.h"

namespace {

// The text is copied into a string, so a test can compare it after the logging call has returned.
struct Logged {
    int priority;
    std::string line;
};
// Filled by capture_syslog and shared by the event tests. It is cleared before each event that is
// checked, so a size of 1 means that this event gave exactly one line.
std::vector<Logged> g_logged;

void capture_syslog(int priority, const char *line)
{
    g_logged.push_back({priority, line});
}

// The time handed out by fake_clock, as seconds since the epoch and microseconds. The values
// outlive a test, so a test that compares the printed time must set both first.
time_t g_fake_sec;
long g_fake_usec;
void fake_clock(struct timeval *tv)
{
    tv->tv_sec = g_fake_sec;
    tv->tv_usec = g_fake_usec;
}

using jextest::read_file;

// Gives each test its own directory for the trace file, a fixed time zone and a fake clock, and
// puts the process-wide trace state back afterwards.
class TraceTest : public ::testing::Test {
protected:
    char dir[jextest::tmp_template_size];
    std::string dest;

    void SetUp() override
    {
        // A fatal failure inside a helper ends only the helper; the macro makes SetUp stop as
        // well.
        ASSERT_NO_FATAL_FAILURE(jextest::make_trace_dir(dir, sizeof dir, jextest::tmp_template("jextrace").c_str(), &dest));
        // The printed hour is local time. Fixing the zone to UTC lets the expected strings hold on
        // any machine, and tzset makes the C library take up the new value.
        setenv("TZ", "UTC0", 1);
        tzset();
        // The flag is global and drops to 0 once a trace call finds no level variable. Without
        // this reset, the tests that run after such a one would write nothing.
        bGotTrace = 1;
        jex_clock_set_hook(fake_clock);
    }
    void TearDown() override
    {
        jex_clock_set_hook(nullptr);
        unsetenv("KORVTRACEDEST");
        unsetenv("KORVTRACELEVEL");
        // The file has to go first, because rmdir removes only an empty directory.
        unlink(dest.c_str());
        rmdir(dir);
        bGotTrace = 1;
    }
};

} // namespace

TEST_F(TraceTest, LineFormatWithSpaceFilledHour)
{
    setenv("KORVTRACELEVEL", "15", 1);
    g_fake_sec = 9 * 3600 + 5 * 60 + 7; // 09:05:07 UTC
    // 42999 microseconds print as .042: the milliseconds are cut off, where rounding would give
    // .043.
    g_fake_usec = 42999;
    QVTraceMessage(TRACE_DIAG, 6, "/a/b/jxmgt.cpp", 123, "value %d", 7);
    QVTraceMessage(TRACE_DETAIL, 6, "plain.cpp", 9, "%s", "x");
    // The hour is two characters wide and filled with a space, hence two spaces before the 9. Only
    // the last component of the source path is printed, and a name without a slash stays as it is.
    EXPECT_EQ("[plaz]  9:05:07.042 File:jxmgt.cpp Line:123 # value 7\n"
              "[plaz]  9:05:07.042 File:plain.cpp Line:9 # x\n",
              read_file(dest));
    struct stat st;
    ASSERT_EQ(0, stat(dest.c_str(), &st));
    // The mask keeps the permission bits only: the new file is readable and writable by its owner
    // and nobody else.
    EXPECT_EQ(0600u, st.st_mode & 0777u);
}

TEST_F(TraceTest, LevelMasks)
{
    // The value is a bit mask read in the manner of strtol, with leading blanks, a sign and
    // trailing text allowed. "  6x" counts as 6, which has the exit bit but not the diagnostic bit
    // 8; "-1" sets every bit; "abc" and "" give 0, which lets nothing through.
    struct Case { const char *value; unsigned long level; bool written; } cases[] = {
        {"8", TRACE_DIAG, true},    {"8", TRACE_DETAIL, false}, {"8", TRACE_ENTRY, false},
        {"15", TRACE_DETAIL, true}, {"15", TRACE_EXIT, true},   {"-1", TRACE_ENTRY, true},
        {"  6x", TRACE_EXIT, true}, {"  6x", TRACE_DIAG, false}, {"abc", TRACE_DIAG, false},
        {"+2", TRACE_ENTRY, true},  {"", TRACE_DIAG, false},
    };
    g_fake_sec = 13 * 3600;
    g_fake_usec = 0;
    for (const Case &c : cases) {
        // Each case starts without a file, so text found afterwards can only come from this case.
        // The level is looked up at every call, which is why changing the variable is enough.
        unlink(dest.c_str());
        setenv("KORVTRACELEVEL", c.value, 1);
        QVTraceMessage(c.level, 6, "f.cpp", 1, "t");
        EXPECT_EQ(c.written, !read_file(dest).empty()) << "'" << c.value << "' " << c.level;
        EXPECT_EQ(1, bGotTrace); // a value that is no number does not switch tracing off
    }
}

TEST_F(TraceTest, LongTextIsCutAndEndsWithNewline)
{
    setenv("KORVTRACELEVEL", "8", 1);
    std::string big(3000, 'q');
    QVTraceMessage(TRACE_DIAG, 6, "f.cpp", 1, "%s", big.c_str());
    std::string line = read_file(dest);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ('\n', line.back());
    // The text starts behind the "# " separator. Leaving out the final newline as well, 1023 of
    // the 3000 characters remain.
    size_t text = line.find("# ") + 2;
    EXPECT_EQ(1023u, line.size() - 1 - text);
}

TEST_F(TraceTest, UnwritableDestinationFallsBackToStandardError)
{
    setenv("KORVTRACELEVEL", "8", 1);
    setenv("KORVTRACEDEST", "/nonexistent-dir/x/trace.log", 1);
    testing::internal::CaptureStderr();
    QVTraceMessage(TRACE_DIAG, 6, "f.cpp", 5, "to stderr");
    std::string err = testing::internal::GetCapturedStderr();
    // Only the end of the line is searched for, because the time in front of it depends on what an
    // earlier test left in the fake clock.
    EXPECT_NE(std::string::npos, err.find("File:f.cpp Line:5 # to stderr\n"));
}

TEST_F(TraceTest, SymlinkDestinationIsNotFollowed)
{
    setenv("KORVTRACELEVEL", "8", 1);
    std::string target = std::string(dir) + "/target";
    // The target is never created, so the link dangles. A writer that followed it would create the
    // target, and the access check below would then succeed.
    ASSERT_EQ(0, symlink(target.c_str(), dest.c_str()));
    testing::internal::CaptureStderr();
    QVTraceMessage(TRACE_DIAG, 6, "f.cpp", 5, "x");
    // Ends the capture and drops its text; this test looks only at the file system.
    testing::internal::GetCapturedStderr();
    EXPECT_NE(0, access(target.c_str(), F_OK));
    unlink(dest.c_str());
}

TEST_F(TraceTest, WritingALineKeepsErrno)
{
    setenv("KORVTRACELEVEL", "8", 1);
    // A destination that cannot be opened fails with its own errno inside.
    setenv("KORVTRACEDEST", "/nonexistent-dir/x/trace.log", 1);
    testing::internal::CaptureStderr();
    // Set after the capture has started and read back before it ends, because the capture calls do
    // file work that may change errno themselves.
    errno = EADDRINUSE;
    QVTraceMessage(TRACE_DIAG, 6, "f.cpp", 1, "x");
    const int after = errno;
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("# x\n"));
    EXPECT_EQ(EADDRINUSE, after);
}

TEST_F(TraceTest, MissingVariableSwitchesTracingOffForGood)
{
    unsetenv("KORVTRACELEVEL");
    QVTraceMessage(TRACE_DIAG, 6, "f.cpp", 1, "a");
    EXPECT_EQ(0, bGotTrace);
    // Bringing the variable back does not help: the call above has cleared bGotTrace, and the
    // second line is not written either.
    setenv("KORVTRACELEVEL", "15", 1);
    QVTraceMessage(TRACE_DIAG, 6, "f.cpp", 1, "b");
    EXPECT_TRUE(read_file(dest).empty());
}

namespace {
// Counts how often counted() runs, which shows whether the macro evaluated its arguments.
int g_formatted;
int counted(int v)
{
    ++g_formatted;
    return v;
}
} // namespace

/* The macro asks before it evaluates its arguments: nothing is prepared for a
 * line that is not written, and a written line is the one QVTraceMessage
 * writes.  Asking keeps errno, which callers pass as an argument, also when
 * the level's value is out of range for strtol. */
TEST_F(TraceTest, MacroEvaluatesArgumentsOnlyForWrittenLines)
{
    g_fake_sec = 13 * 3600;
    g_fake_usec = 0;
    // The absent variable must stay the last case, since it switches tracing off for the rest of
    // the test. The 20-digit number is out of range, where strtol sets errno to ERANGE, yet the
    // line must still be written with the caller's errno.
    struct Case { const char *value; bool written; } cases[] = {
        {"1", false}, {"8", true}, {"99999999999999999999", true}, {nullptr, false},
    };
    for (const Case &c : cases) {
        unlink(dest.c_str());
        if (c.value != nullptr)
            setenv("KORVTRACELEVEL", c.value, 1);
        else
            unsetenv("KORVTRACELEVEL");
        g_formatted = 0;
        errno = EADDRINUSE;
        // The macro records its own source line, so it must stay directly below this one.
        const int line = __LINE__ + 1;
        QVTRACE(TRACE_DIAG, "v %d errno %d", counted(5), errno);
        EXPECT_EQ(EADDRINUSE, errno) << (c.value ? c.value : "absent");
        EXPECT_EQ(c.written ? 1 : 0, g_formatted) << (c.value ? c.value : "absent");
        const std::string want = c.written ? "[plaz] 13:00:00.000 File:test_trace.cpp Line:" + std::to_string(line) +
                                                 " # v 5 errno " + std::to_string(EADDRINUSE) + "\n"
                                           : "";
        EXPECT_EQ(want, read_file(dest)) << (c.value ? c.value : "absent");
    }
    EXPECT_EQ(0, bGotTrace);
    /* Off for good: the macro does not even look at the variable again. */
    setenv("KORVTRACELEVEL", "15", 1);
    g_formatted = 0;
    QVTRACE(TRACE_DIAG, "%d", counted(1));
    EXPECT_EQ(0, g_formatted);
    EXPECT_TRUE(read_file(dest).empty());
}

// Diverts system-log lines into g_logged, so no event reaches the real log while a test runs.
class EventTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_logged.clear();
        jex_set_syslog_hook(capture_syslog);
    }
    void TearDown() override
    {
        jex_set_syslog_hook(nullptr);
        unsetenv("VAR_JEX");
    }
    // Points the library at a base directory through VAR_JEX. A failed assertion returns from this
    // helper only; the calling test goes on.
    static void use_dir(const char *dir)
    {
        setenv("VAR_JEX", dir, 1);
        ASSERT_EQ(0, ResolveBasePath(nullptr, nullptr));
    }
};

TEST_F(EventTest, FallbackTextWithoutCatalogue)
{
    use_dir("/nonexistent-jex-dir");
    QVLogEvent(1, MSGID_NO_CLIENT_ADDRESS, nullptr, nullptr, 0);
    ASSERT_EQ(1u, g_logged.size());
    EXPECT_EQ(LOG_ERR | LOG_USER, g_logged[0].priority);
    EXPECT_EQ("DIVIDEZA: The message entry does not exist for Message ID: 1006\n",
              g_logged[0].line);
}

TEST_F(EventTest, SeverityToPriority)
{
    use_dir("/nonexistent-jex-dir");
    // The top two bits of the identifier choose the priority: 11 error, 10 warning, 01
    // information, 00 notice. The low part is 0x3F4 in all four, so each text shows 1012.
    struct Case { unsigned long id; int priority; } cases[] = {
        {0xC00003F4UL, LOG_ERR}, {0x800003F4UL, LOG_WARNING},
        {0x400003F4UL, LOG_INFO}, {0x000003F4UL, LOG_NOTICE},
    };
    for (const Case &c : cases) {
        g_logged.clear();
        QVEVENT(c.id, nullptr);
        ASSERT_EQ(1u, g_logged.size());
        EXPECT_EQ(c.priority | LOG_USER, g_logged[0].priority) << std::hex << c.id;
        EXPECT_NE(std::string::npos, g_logged[0].line.find("Message ID: 1012\n"))
            << g_logged[0].line;
    }
}

TEST_F(EventTest, CatalogueTextsAndInsert)
{
    // The environment must name the build directory, which holds the test catalogue; without it
    // the test fails rather than being skipped.
    const char *bindir = getenv("JEX_TEST_BINDIR");
    ASSERT_NE(nullptr, bindir);
    std::string dir = std::string(bindir) + "/tests/catalogue";
    use_dir(dir.c_str());
    struct Case { unsigned long id; const char *insert; const char *line; } cases[] = {
        {MSGID_FILE_UNREADABLE, "/x/qvconf.rec", "DIVIDEZA: Cannot read file /x/qvconf.rec"},
        // only the first "%1" takes the insert
        {MSGID_CONFIG_FILE_INVALID, "/y", "DIVIDEZA: Invalid configuration in /y (see %1)"},
        {MSGID_CLIENT_ADDRESS, "10.1.2.3", "DIVIDEZA: Client address 10.1.2.3 chosen"},
        // an event without an insert drops the placeholder
        {MSGID_TIME_REQUEST_ABORTED, nullptr, "DIVIDEZA: Time request aborted  here"},
        // a number the catalogue does not hold gets the fallback text
        {MSGID_REQUEST_ABORTED, nullptr,
         "DIVIDEZA: The message entry does not exist for Message ID: 1008\n"},
    };
    for (const Case &c : cases) {
        g_logged.clear();
        QVEVENT(c.id, c.insert);
        ASSERT_EQ(1u, g_logged.size());
        EXPECT_EQ(c.line, g_logged[0].line);
    }
}

TEST_F(EventTest, OverlongInsertStaysInsideTheLine)
{
    const char *bindir = getenv("JEX_TEST_BINDIR");
    ASSERT_NE(nullptr, bindir);
    use_dir((std::string(bindir) + "/tests/catalogue").c_str());
    std::string big(5000, 'z');
    QVEVENT(MSGID_FILE_UNREADABLE, big.c_str());
    ASSERT_EQ(1u, g_logged.size());
    // The catalogue text and the 5000-character insert together are cut to 1023 characters.
    EXPECT_EQ(1023u, g_logged[0].line.size());
}

TEST(EnvironmentSwitch, PresenceCounts)
{
    setenv("JEX_TEST_SWITCH", "", 1);
    // An empty value still counts as set; only a removed variable gives 0.
    EXPECT_EQ(1, IsEnvironmentVariableSet("JEX_TEST_SWITCH"));
    unsetenv("JEX_TEST_SWITCH");
    EXPECT_EQ(0, IsEnvironmentVariableSet("JEX_TEST_SWITCH"));
}

TEST(StartupState, InitialValues)
{
    // Both are process-wide, so this holds only while nothing earlier in the same process has
    // changed them.
    EXPECT_EQ(0, InitFlag);
    EXPECT_EQ(102, InitRet);
}
