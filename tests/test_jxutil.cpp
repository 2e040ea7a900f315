// User record: handles, allocation, lookup, release, state names and the
// null-pointer tests.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "jex_platform.h"
#include "jex_seams.h"
#include "jxinit_int.h"
#include "jxmgt.h"
#include "jxutil.h"

namespace {

// Seconds value that fixed_clock reports. It is wider than 32 bits so that a test can set a clock
// past 2^32.
long long g_now = 0;
void fixed_clock(struct timeval *tv)
{
    tv->tv_sec = (time_t)g_now;
    tv->tv_usec = 0;
}

// Recomputes a handle from the clock and the counters after they were advanced. All operands are
// uint32_t, so the sum and the square wrap modulo 2^32 instead of overflowing as signed values
// would.
uint32_t expected_handle(uint32_t t, uint32_t seq, uint32_t seq2)
{
    return (t + seq) ^ (seq2 * seq2);
}

class ClockFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = 1700000000;
        jex_clock_set_hook(fixed_clock);
    }
    void TearDown() override
    {
        jex_clock_set_hook(nullptr);
        // A test may end with a live record, and AllocateNewUser refuses a second one, so a
        // leftover would make the next allocating test fail.
        if (pCurrentUser != nullptr)
            DelCurrentUser(pCurrentUser);
        InitFlag = 0;
    }
};

// Must stay the first test of the program: it sees the counters as a new
// process has them.
TEST_F(ClockFixture, FirstHandlesOfAProcess)
{
    const uint32_t t = (uint32_t)g_now;
    // 9333025 is 3055 squared and 9339136 is 3056 squared. The counters therefore start at 1 and
    // 3054, and both are advanced before the handle is computed.
    EXPECT_EQ((QVI_HANDLE)((t + 2) ^ 9333025u), getUserHandle());
    EXPECT_EQ((QVI_HANDLE)((t + 3) ^ 9339136u), getUserHandle());
}

TEST_F(ClockFixture, CountersWrapToTheirResetValues)
{
    struct Case {
        QV_I32 seq, seq2;          // counters before the call
        uint32_t next_seq, next_seq2;
        long long now;
    };
    // Each counter wraps on its own: at INT32_MAX seq restarts at 1 and seq2 at 3054, while the
    // other just goes up by one. In the last row 0xFFFFFFF0 + 101 wraps to 85, and 70001 squared
    // wraps to 605172705.
    const Case cases[] = {
        {5, INT32_MAX, 6, 3054, 1700000000},
        {INT32_MAX, 10, 1, 11, 1700000000},
        {INT32_MAX, INT32_MAX, 1, 3054, 1700000000},
        // A clock past 2^32 seconds is cut to its low 32 bits.
        {7, 100, 8, 101, 0x100000005LL},
        // seq2 squared and time + seq wrap in 32 bits.
        {100, 70000, 101, 70001, 0xFFFFFFF0LL},
    };
    for (const Case &c : cases) {
        g_now = c.now;
        jex_set_handle_counters(c.seq, c.seq2);
        const uint32_t t = (uint32_t)(uint64_t)c.now;
        EXPECT_EQ((QVI_HANDLE)expected_handle(t, c.next_seq, c.next_seq2), getUserHandle())
            << "seq " << c.seq << " seq2 " << c.seq2;
    }
}

TEST_F(ClockFixture, ZeroHandleIsNeverHandedOut)
{
    // Choose the clock so that the next draw computes exactly 0.
    const uint32_t seq = 40, seq2 = 5000;
    // The draw advances to 41 and 5001. With the clock at 25010001 - 41 = 25009960, time + seq
    // equals seq2 squared and the XOR gives 0. The generator must then draw again, which is why
    // the counters end two steps on.
    g_now = (long long)(uint32_t)((seq2 + 1) * (seq2 + 1) - (seq + 1));
    jex_set_handle_counters((QV_I32)seq, (QV_I32)seq2);
    const QVI_HANDLE h = getUserHandle();
    EXPECT_NE(0, h);
    EXPECT_EQ((QVI_HANDLE)expected_handle((uint32_t)g_now, seq + 2, seq2 + 2), h);
}

TEST_F(ClockFixture, AllocateLookupRelease)
{
    InitFlag = 1;
    sUSER *u = AllocateNewUser();
    ASSERT_NE(nullptr, u);
    EXPECT_EQ(&CurrentUser, u);
    EXPECT_EQ(&CurrentUser, pCurrentUser);
    EXPECT_NE(0, u->qviHandle);
    EXPECT_EQ((QV_U32)STATE_INIT, u->userState);
    EXPECT_EQ(JEX_NO_RESULT, u->wkmRet);
    EXPECT_EQ((time_t)g_now, u->last_access_time);
    const QVI_HANDLE first = u->qviHandle;
    unsigned char block1[80];
    // Kept aside because the release below wipes the record. The copy is compared with the block
    // of the next allocation.
    memcpy(block1, u->wpcodes, sizeof(block1));

    // A second allocation is refused and leaves the live record alone.
    strcpy(u->userName, "alice");
    EXPECT_EQ(nullptr, AllocateNewUser());
    EXPECT_EQ(first, u->qviHandle);
    EXPECT_STREQ("alice", u->userName);

    struct Lookup {
        BOOL init;
        QVI_HANDLE handle;
        QV_I32 result;
    };
    // Besides the matching handle, the rows try 0, a handle one bit off, and the right handle with
    // InitFlag at 0, which must fail although the record is live.
    const Lookup lookups[] = {
        {1, first, JEX_SUCCESS},
        {1, 0, JEX_ERR_INVALID_HANDLE},
        {1, first ^ 1, JEX_ERR_INVALID_HANDLE},
        {0, first, JEX_ERR_INVALID_HANDLE},
    };
    for (const Lookup &l : lookups) {
        InitFlag = l.init;
        // A non-null marker shows that a failed lookup really writes nullptr to the output and
        // does not just leave it alone.
        sUSER *found = reinterpret_cast<sUSER *>(1);
        EXPECT_EQ(l.result, GetUserAddressFromHandle(l.handle, &found));
        EXPECT_EQ(l.result == JEX_SUCCESS ? u : nullptr, found);
    }
    InitFlag = 1;

    // Releasing anything but the current record changes nothing.
    sUSER other;
    EXPECT_EQ(JEX_ERR_INVALID_ARG, DelCurrentUser(&other));
    EXPECT_EQ(JEX_ERR_INVALID_ARG, DelCurrentUser(nullptr));
    EXPECT_EQ(first, u->qviHandle);

    strcpy(u->userPasscode, "1234567890");
    strcpy(u->pin, "1234");
    EXPECT_EQ(1, DelCurrentUser(u));
    static sUSER zero; // static storage: every byte zero, padding too
    EXPECT_EQ(0, memcmp(&zero, u, sizeof(sUSER))) << "released record is all zero";
    sUSER *found = nullptr;
    // InitFlag is still 1 here, so the refusal comes from the release and not from the flag.
    EXPECT_EQ(JEX_ERR_INVALID_HANDLE, GetUserAddressFromHandle(first, &found));

    // A new allocation gets a new handle and a new passcode block.
    sUSER *again = AllocateNewUser();
    ASSERT_EQ(u, again);
    EXPECT_NE(first, again->qviHandle);
    EXPECT_NE(0, memcmp(block1, again->wpcodes, sizeof(block1)));
    EXPECT_EQ(JEX_ERR_INVALID_HANDLE, GetUserAddressFromHandle(first, &found));
    EXPECT_EQ(JEX_SUCCESS, GetUserAddressFromHandle(again->qviHandle, &found));
}

TEST_F(ClockFixture, ReleaseClosesTheSocketOnlyWhenThereIsOne)
{
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, fds));
    sUSER *u = AllocateNewUser();
    ASSERT_NE(nullptr, u);
    // The record takes over this descriptor, and DelCurrentUser closes it. The test itself closes
    // only the other end, fds[1].
    u->sock = fds[0];
    EXPECT_EQ(1, DelCurrentUser(u));
    EXPECT_EQ(0, u->sock);
    // Cleared first so that EBADF can only come from the fcntl call, which proves the descriptor
    // is closed.
    errno = 0;
    EXPECT_EQ(-1, fcntl(fds[0], F_GETFD));
    EXPECT_EQ(EBADF, errno);

    // sock 0 means none: standard input stays open.
    u = AllocateNewUser();
    ASSERT_NE(nullptr, u);
    EXPECT_EQ(1, DelCurrentUser(u));
    EXPECT_NE(-1, fcntl(0, F_GETFD));
    EXPECT_NE(-1, fcntl(fds[1], F_GETFD));
    close(fds[1]);
}

TEST(UserState, SettersAndNames)
{
    sUSER u = {};
    setUserState(&u, STATE_NET_WAITING);
    setMgtState(&u, MGT_NAME_LOCK_REQ);
    EXPECT_EQ((QV_U32)STATE_NET_WAITING, u.userState);
    EXPECT_EQ((QV_U32)MGT_NAME_LOCK_REQ, u.mgtState);

    struct Case {
        int state;
        const char *name;
    };
    // The rows sit at the edges of the two named ranges, 1 to 19 and 101 to 105, and just outside
    // them. Values in the gap and negative ones get the fallback text, not a null pointer.
    const Case cases[] = {
        {1, "STATE_INIT"},
        {4, "STATE_CHECK_DONE"},
        {11, "STATE_LOCK_DONE"},
        {12, "STATE_CLIENT_LOG"},
        {19, "STATE_SHELL_REQ_DONE"},
        {101, "STATE_NET_SEND"},
        {105, "STATE_AUTH_DONE"},
        {0, "Unknown state"},
        {20, "Unknown state"},
        {100, "Unknown state"},
        {106, "Unknown state"},
        {-1, "Unknown state"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(c.name, getUserStateName(c.state)) << c.state;
}

void dummy_callback(void) {}

TEST(NullPointerTests, OnlyNullIsBad)
{
    // The buffer is far smaller than the lengths passed below, which shows that the length plays
    // no part in the answer. A null pointer is bad even with length 0.
    char buf[4];
    EXPECT_EQ(1, qvIsBadCodePtr(nullptr));
    EXPECT_EQ(0, qvIsBadCodePtr(dummy_callback));
    EXPECT_EQ(1, qvIsBadReadPtr(nullptr, 4));
    EXPECT_EQ(0, qvIsBadReadPtr(buf, 0xFFFFFFFFu));
    EXPECT_EQ(1, qvIsBadWritePtr(nullptr, 0));
    EXPECT_EQ(0, qvIsBadWritePtr(buf, 4700));
    EXPECT_EQ(1, qvIsBadStringPtr(nullptr, 1));
    EXPECT_EQ(0, qvIsBadStringPtr("x", 0));
}

} // namespace
