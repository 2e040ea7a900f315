/* Entropy gathering: the listing commands' child, each source's layout, the passes. */
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "entropy.h"
#include "jex_base_seams.h"
#include "jex_platform.h"
#include "test_support.h"

#if !JEX_SOLARIS
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#endif

extern char **environ;

namespace {

const unsigned char kCanary = 0xEE;

struct Canvas {
    std::vector<unsigned char> b;
    explicit Canvas(size_t n) : b(n, kCanary) {}
    unsigned char *p() { return b.data(); }
    // Index of the first byte at or after `from` that is not the canary, or -1.
    long FirstWritten(size_t from) const
    {
        for (size_t i = from; i < b.size(); i++)
            if (b[i] != kCanary)
                return (long)i;
        return -1;
    }
    std::string Text(size_t from, size_t n) const
    {
        return std::string((const char *)b.data() + from, n);
    }
};

// Restores the system commands, files, clock and the SIGCHLD action.
struct EntropyFixture : ::testing::Test {
    struct sigaction saved_chld;
    void SetUp() override { sigaction(SIGCHLD, nullptr, &saved_chld); }
    void TearDown() override
    {
        EntropySetTestCommands(nullptr, nullptr);
        EntropySetTestFiles(nullptr);
        jex_clock_set_hook(nullptr);
        sigaction(SIGCHLD, &saved_chld, nullptr);
    }
};

double SecondsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// True when pid is no child of ours any more (it was reaped).
bool Reaped(pid_t pid)
{
    return waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

struct RunResult {
    std::string out;
    int status;
    pid_t pid;
};

RunResult RunCommand(const char *cmd, int room = 4096)
{
    RunResult r{"", -1, 0};
    std::vector<unsigned char> buf((size_t)room);
    std::string line = cmd;
    FILE *fp = safe_popen(&line[0]);
    if (fp == nullptr)
        return r;
    r.pid = safe_popen_pid;
    int n = ReadCommandOutput(fp, buf.data(), room);
    r.out.assign((const char *)buf.data(), (size_t)n);
    r.status = safe_pclose(fp);
    return r;
}

} // namespace

TEST_F(EntropyFixture, CommandsRunWithoutShellAndFixedEnvironment)
{
    struct Case { const char *cmd; const char *out; int exit_code; } cases[] = {
        {"echo hello world", "hello world\n", 0},
        {"echo\ta \t  b", "a b\n", 0},
        // words beyond the tenth are dropped (echo is the first word)
        {"echo 1 2 3 4 5 6 7 8 9 10 11 12", "1 2 3 4 5 6 7 8 9\n", 0},
        // no shell: metacharacters are plain arguments
        {"echo $HOME;id|x", "$HOME;id|x\n", 0},
        // the caller's environment does not reach the child
        {"env", "PATH=/bin:/usr/bin:/sbin:/usr/sbin:/etc:/usr/etc\nSHELL=/bin/sh\nIFS= \t\n", 0},
        // a missing program, or no word at all, ends the child with 127
        {"jex-no-such-command -ni", "", 127},
        {" \t ", "", 127},
    };
    setenv("JEX_TEST_LEAK", "1", 1);
    for (const Case &c : cases) {
        RunResult r = RunCommand(c.cmd);
        EXPECT_EQ(c.out, r.out) << c.cmd;
        if (c.exit_code == 127) {
            EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 127) << c.cmd;
        } else {
            // A program may close its output before it exits; when it is
            // still there after the end of its output it is killed.
            EXPECT_TRUE((WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) ||
                        (WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL))
                << c.cmd << " status " << r.status;
        }
        EXPECT_TRUE(Reaped(r.pid)) << c.cmd;
        EXPECT_EQ(0, safe_popen_pid);
    }
    unsetenv("JEX_TEST_LEAK");

    // Standard error goes into the pipe as well.
    RunResult r = RunCommand("ls /jex-no-such-path");
    EXPECT_NE(std::string::npos, r.out.find("jex-no-such-path")) << r.out;

    EXPECT_EQ(-1, safe_pclose(nullptr)); // no child recorded
}

TEST_F(EntropyFixture, LongOutputIsCutAndHangingChildIsKilled)
{
    // Endless output: the room fills, the child is killed and reaped.
    Canvas c(128);
    std::string yes = "yes";
    FILE *fp = safe_popen(&yes[0]);
    ASSERT_NE(nullptr, fp);
    pid_t pid = safe_popen_pid;
    EXPECT_EQ(100, ReadCommandOutput(fp, c.p(), 100));
    int st = safe_pclose(fp);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
    EXPECT_TRUE(Reaped(pid));
    for (size_t i = 0; i < 100; i++)
        EXPECT_EQ(i % 2 ? '\n' : 'y', c.b[i]);
    EXPECT_EQ(-1, c.FirstWritten(100));

    // A child that writes nothing and never ends does not hold the read up.
    auto t0 = std::chrono::steady_clock::now();
    RunResult r = RunCommand("sleep 60");
    EXPECT_LT(SecondsSince(t0), 10.0);
    EXPECT_EQ("", r.out);
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL) << r.status;
    EXPECT_TRUE(Reaped(r.pid));
}

TEST_F(EntropyFixture, CommandSourcesWriteTheirOutputFromTheStart)
{
    struct Case { const char *cmd; int room; std::string want; } cases[] = {
        {"echo listing", 4096, "listing\n"},
        {"jex-no-such-command", 4096, ""},
        {"yes", 50, std::string(50, 'y')}, // checked below as y\n pairs
    };
    void (*sources[2])(unsigned char *, int) = {LoadProcessInfo, LoadOtherInfo};
    for (int s = 0; s < 2; s++) {
        for (const Case &c : cases) {
            if (s == 0)
                EntropySetTestCommands(c.cmd, nullptr);
            else
                EntropySetTestCommands(nullptr, c.cmd);
            Canvas buf(4200);
            sources[s](buf.p(), c.room);
            if (strcmp(c.cmd, "yes") == 0) {
                for (int i = 0; i < c.room; i++)
                    EXPECT_EQ(i % 2 ? '\n' : 'y', buf.b[(size_t)i]);
            } else {
                EXPECT_EQ(c.want, buf.Text(0, c.want.size()));
            }
            EXPECT_EQ(-1, buf.FirstWritten(c.want.size())) << c.cmd;
            EXPECT_EQ(0, safe_popen_pid);
        }
    }

    // The system commands run and say something.
    EntropySetTestCommands(nullptr, nullptr);
    Canvas ps(4096);
    LoadProcessInfo(ps.p(), 4096);
    EXPECT_EQ("F S", ps.Text(0, 3));
    EXPECT_EQ(0, safe_popen_pid);
}

TEST_F(EntropyFixture, ClockSourceLayout)
{
    jex_clock_set_hook([](struct timeval *tv) {
        tv->tv_sec = 0x11223344;
        tv->tv_usec = 0x00055667;
    });
    struct timeval tv;
    jex_gettimeofday(&tv);
#if JEX_SOLARIS
    unsigned char rec[12];
    int32_t sec = (int32_t)tv.tv_sec, usec = (int32_t)tv.tv_usec;
    memcpy(rec + 4, &sec, 4);
    memcpy(rec + 8, &usec, 4);
    const size_t size = 12, compare_from = 4; // bytes 0-3: the high-resolution clock
#else
    const unsigned char *rec = (const unsigned char *)&tv;
    const size_t size = sizeof tv, compare_from = 0;
#endif
    for (int room : {1024, 6, 1}) {
        Canvas buf(1100);
        LoadClockInfo(buf.p(), room);
        size_t n = (size_t)room < size ? (size_t)room : size;
        for (size_t i = compare_from; i < n; i++)
            EXPECT_EQ(rec[i], buf.b[i]) << "room " << room << " byte " << i;
        EXPECT_EQ(-1, buf.FirstWritten(n)) << room;
    }
}

TEST_F(EntropyFixture, SystemSourceLayout)
{
#if JEX_SOLARIS
    // machine, release and serial texts, each behind the previous one's NUL
    std::string want;
    const int requests[3] = {JEX_SI_MACHINE, JEX_SI_RELEASE, JEX_SI_HW_SERIAL};
    for (int r : requests) {
        char text[257];
        ASSERT_GT(jex_sysinfo(r, text, sizeof text), 0);
        want += text;
        want += '\0';
    }
    size_t cut = strlen(want.c_str()) + 3; // inside the second text
    for (size_t room : {(size_t)4096, cut, (size_t)2}) {
        Canvas buf(4200);
        LoadSystemInfo(buf.p(), (int)room);
        size_t n = room < want.size() ? room : want.size();
        std::string got = buf.Text(0, n);
        if (room < want.size()) {
            // a cut text still ends in a NUL at the end of the room
            EXPECT_EQ(want.substr(0, n - 1), got.substr(0, n - 1)) << room;
            EXPECT_EQ('\0', got[n - 1]) << room;
        } else {
            EXPECT_EQ(want, got);
        }
        EXPECT_EQ(-1, buf.FirstWritten(n)) << room;
    }
#else
    struct utsname un;
    memset(&un, 0, sizeof un);
    ASSERT_EQ(0, uname(&un));
    const size_t si = sizeof(struct sysinfo);
    EXPECT_EQ(sizeof(long) == 8 ? 112u : 64u, si);
    for (size_t room : {(size_t)4096, si + 10, (size_t)20}) {
        Canvas buf(4200);
        LoadSystemInfo(buf.p(), (int)room);
        size_t total = si + sizeof un;
        size_t n = room < total ? room : total;
        if (room > si) {
            EXPECT_EQ(0, memcmp(&un, buf.p() + si, n - si)) << room;
        }
        EXPECT_EQ(-1, buf.FirstWritten(n)) << room;
    }
#endif
}

TEST_F(EntropyFixture, FileSourceOffsetsAndCaps)
{
    std::string dir_tmpl = jextest::tmp_template("jex_entropy_");
    ASSERT_NE(nullptr, mkdtemp(&dir_tmpl[0]));
    std::string dir = dir_tmpl;
    auto make = [&](const char *name, size_t n, char ch) {
        std::string path = dir + "/" + name;
        FILE *f = fopen(path.c_str(), "w");
        std::string data(n, ch);
        fwrite(data.data(), 1, n, f);
        fclose(f);
        return path;
    };
    std::string big = make("big", 5000, 'A'), b100 = make("b100", 100, 'B'),
                d10 = make("d10", 10, 'D'), c30 = make("c30", 30, 'C'),
                missing = dir + "/missing";

    struct Seg { size_t off, len; char ch; };
    struct Case {
        std::vector<std::string> paths;
        int room;
        std::vector<Seg> want; // the rest of the room keeps the canary
    } cases[] = {
        // a long first file fills the room; the next one read starts at 819,
        // a later short one follows it, a directory reads nothing
        {{big, b100, missing, d10, dir}, 4096,
         {{0, 819, 'A'}, {819, 100, 'B'}, {919, 10, 'D'}, {929, 3167, 'A'}}},
        // short files lie back to back, whatever their slot
        {{missing, d10, c30, missing, b100}, 4096,
         {{0, 10, 'D'}, {10, 30, 'C'}, {40, 100, 'B'}}},
        // the slots are fifths of the room
        {{big, missing, missing, missing, d10}, 100, {{0, 80, 'A'}, {80, 10, 'D'}, {90, 10, 'A'}}},
        {{missing, missing, missing, missing, missing}, 4096, {}},
    };
    for (const Case &c : cases) {
        const char *paths[5];
        for (int k = 0; k < 5; k++)
            paths[k] = c.paths[(size_t)k].c_str();
        EntropySetTestFiles(paths);
        Canvas buf(4200);
        LoadFileInfo(buf.p(), c.room);
        size_t end = 0;
        for (const Seg &s : c.want) {
            EXPECT_EQ(std::string(s.len, s.ch), buf.Text(s.off, s.len)) << "at " << s.off;
            end = s.off + s.len;
        }
        EXPECT_EQ(-1, buf.FirstWritten(end)) << "room " << c.room;
    }
    for (const std::string &p : {big, b100, d10, c30})
        unlink(p.c_str());
    rmdir(dir.c_str());
}

TEST_F(EntropyFixture, EnvironmentSourceCopiesBackToBack)
{
    std::string s2000a(2000, 'a'), s2000b(2000, 'b'), s2000c(2000, 'c');
    char e1[] = "A=1", e2[] = "BB=22", e3[] = "C=3", empty[] = "";
    struct Case { std::vector<char *> env; int room; std::string want; } cases[] = {
        {{e1, e2, e3}, 4096, "A=1BB=22C=3"},
        {{e1, empty, e3}, 4096, "A=1"}, // an empty string ends the copy
        {{&s2000a[0], &s2000b[0], &s2000c[0]}, 4096,
         s2000a + s2000b + std::string(96, 'c')},
        {{e1, e2, e3}, 5, "A=1BB"},
        {{}, 4096, ""},
    };
    char **saved = environ;
    for (Case &c : cases) {
        c.env.push_back(nullptr);
        environ = c.env.data();
        Canvas buf(4200);
        LoadEnvironmentInfo(buf.p(), c.room);
        environ = saved;
        EXPECT_EQ(c.want, buf.Text(0, c.want.size()));
        EXPECT_EQ(-1, buf.FirstWritten(c.want.size())) << c.want.size();
    }
}

TEST_F(EntropyFixture, SignalActionIsDefaultDuringAPassAndRestoredAfter)
{
    struct sigaction ign, cur, old;
    memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ign, nullptr);

    SetSignalHandler(SIGCHLD, 1, nullptr); // no save area: nothing happens
    sigaction(SIGCHLD, nullptr, &cur);
    EXPECT_EQ(SIG_IGN, cur.sa_handler);

    memset(&old, 0, sizeof old);
    SetSignalHandler(SIGCHLD, 1, &old);
    sigaction(SIGCHLD, nullptr, &cur);
    EXPECT_EQ(SIG_DFL, cur.sa_handler);
    EXPECT_EQ(SIG_IGN, old.sa_handler);
    // With the default action the exit status can still be collected.
    RunResult r = RunCommand("jex-no-such-command");
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 127) << r.status;
    SetSignalHandler(SIGCHLD, 0, &old);
    sigaction(SIGCHLD, nullptr, &cur);
    EXPECT_EQ(SIG_IGN, cur.sa_handler);

    // A whole pass leaves the caller's action in place.
    EntropySetTestCommands("true", "true");
    unsigned char out[20];
    EXPECT_EQ(0, EntropyGetBytes(out, 20));
    sigaction(SIGCHLD, nullptr, &cur);
    EXPECT_EQ(SIG_IGN, cur.sa_handler);
}

static int g_clock_reads = 0;

TEST_F(EntropyFixture, OnePassPerTwentyBytes)
{
    EntropySetTestCommands("true", "true");
    jex_clock_set_hook([](struct timeval *tv) {
        g_clock_reads++; // the clock source reads the clock once per pass
        tv->tv_sec = 1000 + g_clock_reads;
        tv->tv_usec = 0;
    });
    struct Case { int n; int passes; } cases[] = {{0, 0}, {1, 1}, {20, 1}, {25, 2}, {41, 3}};
    for (const Case &c : cases) {
        g_clock_reads = 0;
        Canvas buf(64);
        EXPECT_EQ(0, EntropyGetBytes(buf.p(), c.n));
        EXPECT_EQ(c.passes, g_clock_reads) << c.n;
        EXPECT_EQ(-1, buf.FirstWritten((size_t)c.n)) << c.n;
    }
    // The second pass of a 25-byte draw is a pass of its own (the clock
    // moved on), not the first digest again.
    unsigned char two[25];
    EntropyGetBytes(two, 25);
    EXPECT_NE(0, memcmp(two, two + 20, 5));
}

TEST_F(EntropyFixture, MissingOrHangingCommandsDoNotStallAPass)
{
    struct Case { const char *ps; const char *netstat; } cases[] = {
        {nullptr, "jex-no-such-netstat -ni"},
        {"sleep 60", "sleep 60"},
    };
    for (const Case &c : cases) {
        EntropySetTestCommands(c.ps, c.netstat);
        auto t0 = std::chrono::steady_clock::now();
        unsigned char out[20];
        EXPECT_EQ(0, EntropyGetBytes(out, 20));
        EXPECT_LT(SecondsSince(t0), 10.0) << (c.ps ? c.ps : "ps");
        EXPECT_EQ(0, safe_popen_pid);
        // every child of the pass was reaped
        EXPECT_TRUE(waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD);
    }
}

TEST_F(EntropyFixture, SystemPassesDiffer)
{
    unsigned char a[20], b[20];
    EXPECT_EQ(0, EntropyGetBytes(a, 20));
    EXPECT_EQ(0, EntropyGetBytes(b, 20));
    EXPECT_NE(0, memcmp(a, b, 20));
}
