/* The platform seam: hrtime, sysinfo, the clock hook, deadline waits under
 * signals, whole reads and writes, sealed copies. */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <chrono>

#include "jex_base_seams.h"
#include "jex_platform.h"
#include "signal_stream.h"

TEST(Platform, HrtimeIsMonotonic)
{
    jex_hrtime_t a = jex_gethrtime();
    jex_hrtime_t b = jex_gethrtime();
    EXPECT_LE(a, b);
    EXPECT_GT(a, 0);
}

TEST(Platform, SysinfoTextsAndCounts)
{
    for (int cmd : {JEX_SI_MACHINE, JEX_SI_RELEASE, JEX_SI_HW_SERIAL}) {
        char buf[257];
        memset(buf, 'x', sizeof buf);
        long need = jex_sysinfo(cmd, buf, sizeof buf);
        ASSERT_GT(need, 1) << cmd;
        ASSERT_LE(need, (long)sizeof buf);
        EXPECT_EQ((size_t)need - 1, strlen(buf)) << cmd;
        // A short buffer is cut but stays terminated; the count still tells
        // the size the whole text needs.
        char small[2] = {'x', 'x'};
        EXPECT_EQ(need, jex_sysinfo(cmd, small, 2));
        EXPECT_EQ('\0', small[1]);
    }
    char buf[8];
    EXPECT_EQ(-1, jex_sysinfo(12345, buf, sizeof buf));
}

static void fixed_clock(struct timeval *tv)
{
    tv->tv_sec = 1000;
    tv->tv_usec = 42000;
}

TEST(Platform, ClockHook)
{
    jex_clock_set_hook(fixed_clock);
    struct timeval tv;
    jex_gettimeofday(&tv);
    EXPECT_EQ(1000, tv.tv_sec);
    EXPECT_EQ(42000, tv.tv_usec);
    EXPECT_EQ(1000, jex_time_now());
    jex_clock_set_hook(nullptr);
    EXPECT_GT(jex_time_now(), 1600000000);
}

TEST(Platform, ReadFullStopsAtCountOrEnd)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    ASSERT_EQ(7, write(fds[1], "abc", 3) + write(fds[1], "defg", 4));
    close(fds[1]);
    char buf[16];
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(4u, jex_read_full(fds[0], buf, 4)); // two writes joined, no more than asked
    EXPECT_EQ(0, memcmp("abcd", buf, 4));
    EXPECT_EQ(3u, jex_read_full(fds[0], buf, sizeof buf)); // end of file cuts it short
    EXPECT_EQ(0, memcmp("efg", buf, 3));
    EXPECT_EQ(0u, jex_read_full(fds[0], buf, sizeof buf));
    close(fds[0]);
    EXPECT_EQ(0u, jex_read_full(-1, buf, sizeof buf)); // an error reads nothing
}

TEST(Platform, WriteFullWritesEverythingOrFails)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    EXPECT_EQ(0, jex_write_full(fds[1], "abcdefg", 7));
    EXPECT_EQ(0, jex_write_full(fds[1], "", 0));
    close(fds[1]);
    char buf[16];
    EXPECT_EQ(7u, jex_read_full(fds[0], buf, sizeof buf));
    EXPECT_EQ(0, memcmp("abcdefg", buf, 7));
    close(fds[0]);
    EXPECT_EQ(-1, jex_write_full(-1, "x", 1));
}

TEST(Platform, SealedCopyHoldsTheBytesAndRefusesChange)
{
    const char bytes[] = "sealed bytes";
    int fd = jex_sealed_copy(bytes, sizeof bytes);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_NE(0, ftruncate(fd, 0));
    EXPECT_NE(0, ftruncate(fd, 4096));
    EXPECT_EQ(-1, pwrite(fd, "x", 1, 0));
    // Opened again through its path, as catopen opens it: the same bytes.
    char path[32];
    ASSERT_EQ(0, jex_fd_path(fd, path, sizeof path));
    int again = open(path, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(again, 0) << path;
    char got[sizeof bytes + 1];
    EXPECT_EQ(sizeof bytes, jex_read_full(again, got, sizeof got));
    EXPECT_EQ(0, memcmp(bytes, got, sizeof bytes));
    close(again);
    close(fd);
}

static double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

/* Under a stream of signals each wait lasts its whole time and no longer
 * (the upper bounds are generous; a wait that restarted its whole time
 * after each signal would not end while the signals come), also while the
 * test clock stands still: the deadlines are on the monotonic clock. */
TEST(Platform, DeadlineWaitsOutlastSignals)
{
    int p[2];
    ASSERT_EQ(0, pipe(p));
    jex_clock_set_hook(fixed_clock);
    {
        jextest::SignalStream signals;
        struct pollfd pfd = {p[0], POLLIN, 0};
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(0, jex_poll_until(&pfd, 1, jex_deadline_ms(200)));
        double ms = ms_since(t0);
        EXPECT_GE(ms, 200.0) << "a signal ended the wait early";
        EXPECT_LT(ms, 20000.0);

        t0 = std::chrono::steady_clock::now();
        jex_pause_ns(100L * 1000 * 1000);
        ms = ms_since(t0);
        EXPECT_GE(ms, 100.0) << "a signal ended the pause early";
        EXPECT_LT(ms, 20000.0);

        /* A deadline already passed: one look, no wait. */
        EXPECT_EQ(0, jex_poll_until(&pfd, 1, jex_deadline_ms(0)));
        EXPECT_GT(jextest::SignalStream::taken(), 0);
    }
    jex_clock_set_hook(nullptr);
    {
        /* No deadline: the wait ends when the descriptor is ready, however
         * many signals came before. */
        jextest::SignalStream signals([&p] { EXPECT_EQ(1, write(p[1], "x", 1)); });
        struct pollfd pfd = {p[0], POLLIN, 0};
        EXPECT_EQ(1, jex_poll_until(&pfd, 1, JEX_NO_DEADLINE));
        EXPECT_TRUE(pfd.revents & POLLIN);
        EXPECT_GT(jextest::SignalStream::taken(), 0);
    }
    close(p[0]);
    close(p[1]);
}
