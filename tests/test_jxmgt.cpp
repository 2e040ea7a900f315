// The engine's pieces on a record of their own: the form of a passcode, the
// PIN rules, the suspicion entries, the outcome records and the call guard.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "jex_bytes.h"
#include "jex_platform.h"
#include "jex_seams.h"
#include "jxexport.h"
#include "jxmgt.h"
#include "utlhash.h"

namespace {

long long g_now = 0;
void fixed_clock(struct timeval *tv)
{
    tv->tv_sec = (time_t)g_now;
    tv->tv_usec = 0;
}

// The record is a plain zeroed structure, not one from AllocateNewUser, so the engine functions
// are called directly without starting the library.
class Record : public ::testing::Test {
protected:
    sUSER u;
    void SetUp() override
    {
        memset(&u, 0, sizeof u);
        u.protocol_version = 2; /* the legacy builder needs no key to lay out */
        u.wkmRet = JEX_NO_RESULT;
        // A multiple of 60, exactly 30000000 minutes, which makes the rounding cases easy to read.
        g_now = 1800000000;
        jex_clock_set_hook(fixed_clock);
    }
    void TearDown() override { jex_clock_set_hook(nullptr); }
};

struct SplitCase {
    const char *passcode;
    bool ok;
    const char *pin, *prn;
};

// The first separator splits the passcode, and later ones stay in the second part. With a
// separator, the PIN must have 4 to 8 characters: 3, 9 and none are refused. Without one,
// everything is tokencode and the PIN is empty. The tokencode needs at least 4 characters.
TEST_F(Record, PasscodeForm)
{
    const SplitCase cases[] = {
        {"1234:567890", true, "1234", "567890"},
        {"1234567890", true, "", "1234567890"},
        {"abcd efgh", true, "abcd", "efgh"},
        {"abcd\tefgh", true, "abcd", "efgh"},
        {"abcd\\efgh", true, "abcd", "efgh"},
        {"abcd/efgh", true, "abcd", "efgh"},
        {"abcd;efgh", true, "abcd", "efgh"},
        {"abcd,efgh", true, "abcd", "efgh"},
        {"AbCd:XyZ123", true, "abcd", "xyz123"},
        {"12345678:1234567", true, "12345678", "1234567"},
        {"1234:5678:9012", true, "1234", "5678:9012"},
        {"1234", true, "", "1234"},
        {"123:456789", false, "", ""},
        {"123456789:1234", false, "", ""},
        {"1234:567", false, "", ""},
        {"1234:", false, "", ""},
        {":1234567", false, "", ""},
        {"123", false, "", ""},
    };
    for (const SplitCase &c : cases) {
        SCOPED_TRACE(c.passcode);
        // Clears the record again for each row, so numSyntaxErr counts this row alone.
        SetUp();
        snprintf(u.userPasscode, sizeof u.userPasscode, "%s", c.passcode);
        snprintf(u.userName, sizeof u.userName, "%s", "alice");
        DoStateCheck(&u, JEX_CHECK_ORDINARY);
        // Holds for refused passcodes too: they also send a message, a log request in place of the
        // authentication request.
        EXPECT_EQ((QV_U32)STATE_NET_SEND, u.userState);
        EXPECT_STREQ(c.pin, u.pin);
        EXPECT_STREQ(c.prn, u.prn);
        std::string lowered = c.passcode;
        for (char &ch : lowered)
            ch = (char)tolower((unsigned char)ch);
        EXPECT_STREQ(lowered.c_str(), u.userPasscode) << "kept, lower-cased";
        if (c.ok) {
            EXPECT_EQ((QV_U32)MGT_AUTH_REQ, u.mgtState);
            // The two parts are joined without the separator: "1234:567890" becomes "1234567890",
            // and "1234:5678:9012" becomes "12345678:9012".
            EXPECT_EQ(std::string(c.pin) + c.prn, u.validated_passcode);
            EXPECT_STREQ("alice", (const char *)u.reqmsg.bytes + 8);
            EXPECT_EQ(0u, u.numSyntaxErr);
        } else {
            EXPECT_EQ((QV_U32)MGT_LOG_REQ, u.mgtState);
            EXPECT_EQ(WKM_LOG_REQ, u.reqmsg.bytes[0]);
            EXPECT_EQ(4, u.reqmsg.bytes[8]);
            EXPECT_EQ(1u, u.numSyntaxErr);
        }
    }
}

// The value is (now + delta) / 60. 1800000059 still gives 30000000, and 30 - 91 = -61 gives -1
// where rounding down would give -2.
TEST_F(Record, PasscodeTimeTruncatesTowardZero)
{
    struct {
        long long now;
        QV_I32 delta;
        QV_I32 minutes;
    } cases[] = {{1800000000, 0, 30000000}, {1800000000, 59, 30000000}, {1800000000, 60, 30000001},
                 {30, -91, -1}, {0, -60, -1}};
    for (const auto &c : cases) {
        SetUp();
        g_now = c.now;
        u.time_delta = c.delta;
        snprintf(u.userPasscode, sizeof u.userPasscode, "%s", "1234:567890");
        DoStateCheck(&u, JEX_CHECK_ORDINARY);
        EXPECT_EQ(c.minutes, u.passcode_time) << c.now << " " << c.delta;
    }
}

// The offset is server time minus local time: 4600 - 1000 = 3600. A server time of 0 gives offset
// 0, not -1000.
TEST_F(Record, SetClockOffset)
{
    g_now = 1000;
    SetClockOffset(&u, 0);
    EXPECT_EQ(0, u.time_delta);
    SetClockOffset(&u, 4600);
    EXPECT_EQ(3600, u.time_delta);
    // The offset is also kept in globals, outside the record it was set for.
    EXPECT_EQ(3600, g_time_delta);
    EXPECT_EQ(1, g_got_time_delta);
    /* 32-bit arithmetic: a server time below the local one. */
    SetClockOffset(&u, 400);
    EXPECT_EQ(-600, u.time_delta);
}

// The limits are ints here and are narrowed to QV_CHAR in the loop, which lets a row write 0x90
// and get a negative limit.
struct PinRuleCase {
    int min, max, alnum;
    const char *pin;
    bool ok;
};

TEST_F(Record, PinRules)
{
    // 0x90 as a signed byte is 144 - 256 = -112, so even a four-digit PIN is too long. A limit of
    // 20 still stops at 16 characters. The last row splits its literal because "\xb34" would be
    // read as one hex escape.
    const PinRuleCase cases[] = {
        {4, 8, 0, "1234", true},
        {4, 8, 0, "12345678", true},
        {4, 8, 0, "123", false},
        {4, 8, 0, "123456789", false},
        {4, 8, 0, "12a4", false},
        {4, 8, 1, "12a4", true},
        {4, 8, 1, "12-4", false},
        {4, 8, 1, "12 4", false},
        {0, 8, 0, "", true},
        {1, 8, 0, "", false},
        {-1, 8, 0, "", true},         /* signed bytes */
        {4, 0x90, 0, "1234", false},  /* a maximum of -112 */
        {4, 20, 0, "12345678901234567", false}, /* more than the record holds */
        {4, 20, 0, "1234567890123456", true},
        {4, 8, 0, "12\xb3" "4", false},
    };
    for (const PinRuleCase &c : cases) {
        u.min_pin_len = (QV_CHAR)c.min;
        u.max_pin_len = (QV_CHAR)c.max;
        u.alphanumeric = (QV_CHAR)c.alnum;
        EXPECT_EQ(c.ok ? 1 : 0, JexValidPin(&u, c.pin)) << c.pin << " " << c.min << ".." << c.max;
    }
    // A null PIN is refused, not dereferenced.
    EXPECT_EQ(0, JexValidPin(&u, nullptr));
}

/* A legacy denial whose tokencode count points outside the passcode. */
TEST_F(Record, SuspicionEntryWithOutOfRangeTokencodeCount)
{
    const char vp[] = "1234567890";
    snprintf(u.validated_passcode, sizeof u.validated_passcode, "%s", vp);
    // The PIN length is 10 minus the count, giving 15, -10, -117, 138, 0 and 10. Only the last two
    // lie within the passcode: 0 makes all ten characters tokencode, and 10 leaves none.
    const int prn_sizes[] = {-5, 20, 127, -128, 10, 0};
    for (int prn : prn_sizes) {
        SCOPED_TRACE(prn);
        // Keeps every pass on entry 0 and stops the third pass from building the report.
        u.trycount = 0;
        jex_store_be32(u.respmsg.bytes + 12, 0x11223344);
        // Stores the two's complement byte, so -5 goes in as 0xFB and must be read back as signed.
        u.respmsg.bytes[18] = (unsigned char)(signed char)prn;
        DoSuspectCheck(&u);
        EXPECT_EQ(1, u.CallBackReturn);
        const int n = 10 - prn;
        // The expected hash input is 20 bytes: the big-endian value from offset 12 of the
        // response, then the tokencode, then zeros. An out-of-range count leaves the tokencode
        // part all zero.
        unsigned char in[20] = {0};
        jex_store_be32(in, 0x11223344);
        if (n >= 0 && n <= 10)
            memcpy(in + 4, vp + n, (size_t)(10 - n));
        unsigned char want[16];
        qvi_utl_hash(want, 16, in, 20);
        EXPECT_EQ(0, memcmp(want, u.steal_check[0].prn, 16));
        // The low six bits are zero for all of these lengths, unlike the lengths 6 to 8 in the
        // next test, which put hash bits there.
        EXPECT_EQ(0x40, (unsigned char)u.steal_check[0].pin);
    }
}

/* A tokencode count below zero puts the PIN length past the end of the
 * passcode: the PIN part holds the passcode's characters only, zero-filled,
 * never the bytes that follow its terminator. */
TEST_F(Record, SuspicionPinPartStopsAtTheEndOfThePasscode)
{
    // The X filling would show up in the hash if bytes behind the terminator were read. The copy
    // of 6 bytes includes that terminator.
    memset(u.validated_passcode, 'X', sizeof u.validated_passcode);
    memcpy(u.validated_passcode, "12345", 6);
    jex_store_be32(u.respmsg.bytes + 12, 0x01020304);
    // With five characters these counts give PIN lengths of 6, 7 and 8, all past the end of the
    // text.
    const int prn_sizes[] = {-1, -2, -3};
    for (int prn : prn_sizes) {
        SCOPED_TRACE(prn);
        u.trycount = 0;
        u.respmsg.bytes[18] = (unsigned char)(signed char)prn;
        DoSuspectCheck(&u);
        unsigned char in[20] = {0};
        jex_store_be32(in, 0x01020304);
        // The expected input is the same in every pass, since only the five real characters may
        // count.
        memcpy(in + 4, "12345", 5);
        unsigned char h = 0;
        qvi_utl_hash(&h, 1, in, 20);
        // Only six bits of the hash are kept, and the whole byte is compared, so the top two bits
        // must be zero.
        EXPECT_EQ(h & 0x3F, (unsigned char)u.steal_check[0].pin);
    }
}

TEST_F(Record, ThirdDenialBuildsTheReportWithA32CharacterLoginId)
{
    snprintf(u.validated_passcode, sizeof u.validated_passcode, "%s", "1234567890");
    const std::string name(40, 'n');
    snprintf(u.userName, sizeof u.userName, "%s", name.c_str());
    for (int i = 0; i < 3; ++i) {
        // Cleared in each pass to see whether this call sets it. The first two denials report an
        // outcome at once; the third sends the report first and leaves it at 0.
        u.bCallBackReturnSet = 0;
        // A different value in each pass makes the entries recognisable in the finished report.
        jex_store_be32(u.respmsg.bytes + 12, 0x100u + (unsigned)i);
        u.respmsg.bytes[18] = 6;
        DoSuspectCheck(&u);
        EXPECT_EQ(i < 2 ? 1 : 0, u.bCallBackReturnSet) << i;
    }
    // Counting starts afresh once the report is built.
    EXPECT_EQ(0, u.trycount);
    EXPECT_EQ((QV_U32)MGT_SUSPECT_REQ, u.mgtState);
    EXPECT_EQ((QV_U32)STATE_NET_SEND, u.userState);
    const unsigned char *b = u.reqmsg.bytes;
    EXPECT_EQ(WKM_SUSPECT, b[0]);
    // The 40-character name is cut to 32, which fill bytes 8 to 39 exactly, so the entries begin
    // at 40 with no terminator between.
    EXPECT_EQ(std::string(32, 'n'), std::string((const char *)b + 8, 32));
    EXPECT_EQ(0x100u, jex_load_be32(b + 40));
    // Entries are 24 bytes apart, so the third starts at 40 + 48 = 88 and ends at 112.
    EXPECT_EQ(0x102u, jex_load_be32(b + 40 + 48));
    /* Nothing behind the third entry. */
    for (int i = 112; i < WKM_MSG_SIZE; ++i)
        EXPECT_EQ(0, b[i]) << i;
}

TEST_F(Record, NewPinRulesKeepSixteenCharactersWithoutTerminator)
{
    unsigned char *a = u.respmsg.bytes;
    // The sixteen letters run straight into the length byte at 28, so the copy in system_pin has
    // to get its terminator from the code.
    memcpy(a + 12, "ABCDEFGHIJKLMNOP", 16);
    a[28] = 4;
    a[29] = 8;
    a[30] = 2;
    a[31] = 1;
    DoNewPinRequired(&u);
    EXPECT_STREQ("ABCDEFGHIJKLMNOP", u.system_pin);
    EXPECT_EQ(WKM_NEW_PIN_REQUIRED, u.CallBackReturn);
    EXPECT_EQ((QV_U32)MGT_NEW_PIN_USER_ONLY, u.mgtState);
    // Byte 30 selects the PIN mode. An unknown one must give an error and leave mgtState alone,
    // which is why that is first set to a different value.
    a[30] = 0xFF;
    u.mgtState = MGT_AUTH_REQ;
    DoNewPinRequired(&u);
    EXPECT_EQ(JEX_ERR_PIN_MODE, u.CallBackReturn);
    EXPECT_EQ((QV_U32)MGT_AUTH_REQ, u.mgtState);
}

// The steps share one record, and wkmRet carries over between them until it is set again.
TEST_F(Record, OutcomeRecords)
{
    DoCallBack(&u, STATE_CHECK_DONE, WKM_OK_SEGMENTS);
    // WKM_OK_SEGMENTS is handed to the caller as a plain 0.
    EXPECT_EQ(0, u.CallBackReturn);
    EXPECT_EQ(1, u.bCallBackReturnSet);
    DoAccessDenied(&u, STATE_NEXT_DONE);
    EXPECT_EQ(1, u.CallBackReturn);
    EXPECT_EQ((QV_U32)STATE_NEXT_DONE, u.userState);
    // A specific server result replaces the general denial value 1.
    u.wkmRet = WKM_INVALID_SERVER;
    DoAccessDenied(&u, STATE_CHECK_DONE);
    EXPECT_EQ(WKM_INVALID_SERVER, u.CallBackReturn);

    // The kind of request that was cut off decides both the result and the final state.
    u.mgtState = MGT_TIME_REQ;
    DoNetIOAborted(&u);
    EXPECT_EQ(WKM_TIME_REQUEST_FAILED, u.CallBackReturn);
    EXPECT_EQ((QV_U32)STATE_INIT_DONE, u.userState);
    u.mgtState = MGT_NEXT_CODE_REQ;
    DoNetIOAborted(&u);
    EXPECT_EQ(WKM_INVALID_SERVER, u.CallBackReturn);
    EXPECT_EQ((QV_U32)STATE_CHECK_DONE, u.userState);

    /* An answer to a request kind without a handler is a denial. */
    u.mgtState = 1234;
    // Clears the WKM_INVALID_SERVER left from above, so the 1 below is the general denial.
    u.wkmRet = 0;
    DoNetIODone(&u);
    EXPECT_EQ(1, u.CallBackReturn);
}

TEST(CallGuard, AdmitsOneAndRepairsAMiscount)
{
    // The counter is shared by the whole process, so the test first makes sure that no earlier one
    // left it raised.
    ASSERT_EQ(0, CallInProgress);
    EXPECT_EQ(1, CallBeginning());
    EXPECT_EQ(0, CallBeginning());
    // The refused call must not leave its own count behind, or the first call's end would not
    // bring it to 0.
    EXPECT_EQ(1, CallInProgress);
    // CallEnded passes its argument through, so a result can be returned in the same step that
    // releases the guard.
    EXPECT_EQ(42, CallEnded(42));
    EXPECT_EQ(0, CallInProgress);
    /* A count that does not fall to 0 is put back. */
    CallInProgress = 2;
    EXPECT_EQ(7, CallEnded(7));
    EXPECT_EQ(2, CallInProgress);
    // Put back by hand, since the repaired 2 would make later calls in this process be refused.
    CallInProgress = 0;
}

} // namespace
