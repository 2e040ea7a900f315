#include <gtest/gtest.h>

#include <string.h>

#include "jex_platform.h"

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
