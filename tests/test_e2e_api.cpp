// The authentication API end to end: argument and handle errors, the one
// record (402), the call guard (700), start-up failures, the name lock, the
// report of a malformed passcode, secrets kept out of the trace and out of
// the record, and a host program with many open descriptors.
#include "e2e_fixture.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using e2e::act;
using e2e::E2E;

// start_current() leaves the options argument at its default, while the parameterised suites below
// pass their own to choose the protocol.
class Api : public E2E {
protected:
    void start_current() { start(server_config({"127.0.0.2"})); }
    // The text must run from the "# " mark to the line end, so a prefix of a trace line does not
    // match and even a trailing blank counts.
    bool traced(const std::string &text) const
    {
        return traces().find("# " + text + "\n") != std::string::npos;
    }
};

TEST_F(Api, ArgumentErrorsSendNothing)
{
    start_current();
    init_with_secret("111111");
    // u64 is the longest admitted user name and u65 is one character over it.
    const std::string u64(64, 'u'), u65(65, 'u');
    // Counted after init_with_secret(), so its own traffic stays out of the comparison below.
    const size_t before = srv_->RequestCount();
    // The last passcode has 17 characters with its colon (4 + 1 + 12), one more than the longest
    // that is admitted further down.
    struct CheckCase {
        const char *passcode, *user;
        int expect;
    } checks[] = {
        {"1234:222222", nullptr, JEX_ERR_BAD_USERNAME},
        {nullptr, nullptr, JEX_ERR_BAD_USERNAME}, /* the user name is checked first */
        {"1234:222222", "", JEX_ERR_BAD_USERNAME},
        {"1234:222222", u65.c_str(), JEX_ERR_BAD_USERNAME},
        {nullptr, "alice", JEX_ERR_BAD_PASSCODE},
        {"", "alice", JEX_ERR_BAD_PASSCODE},
        {"1234:22222222222Z", "alice", JEX_ERR_BAD_PASSCODE},
    };
    for (const CheckCase &c : checks)
        EXPECT_EQ(c.expect, QV_Check(h_, c.passcode, c.user)) << (c.passcode ? c.passcode : "null");
    // The cast gives the braced list a single element type; a bare nullptr beside the string
    // literals would not compile.
    for (const char *name : {(const char *)nullptr, "", u65.c_str()})
        EXPECT_EQ(JEX_ERR_BAD_USERNAME, QV_Lock(h_, name));
    for (const char *next : {(const char *)nullptr, "", "12345678901234567"})
        EXPECT_EQ(JEX_ERR_BAD_NEXTCODE, QV_Next(h_, next));
    EXPECT_EQ(before, srv_->RequestCount());
    EXPECT_TRUE(traced("DoCheck(): failed to set username"));
    EXPECT_TRUE(traced("DoCheck(): failed to set passcode"));
    EXPECT_TRUE(traced("DoLock(): failed to set username"));
    EXPECT_TRUE(traced("DoNextPasscode(): failed to set nextcode"));

    /* The longest user name and passcode are admitted. */
    EXPECT_EQ(1, QV_Check(h_, "1234:99999999999", "alice"));
    EXPECT_EQ(1, QV_Check(h_, "1234:222222", u64.c_str()));
    std::vector<jts::Request> auth = of_kind(jts::RK_AUTH);
    // The first of the three is the authentication that init_with_secret() made, so the two checks
    // above are at 1 and 2. The limit of 16 counts the colon: 4 + 1 + 11 characters go in, and 15
    // arrive at the server without it.
    ASSERT_EQ(3u, auth.size());
    EXPECT_EQ("123499999999999", auth[1].passcode);
    EXPECT_EQ(u64, auth[2].user);
}

TEST_F(Api, HandlesAndStates)
{
    start_current();
    QV_PIN rules;
    /* Not started yet: everything but QV_Init is refused. */
    EXPECT_EQ(JEX_ERR_INVALID_HANDLE, QV_Check(12345, "1234:111111", "alice"));
    EXPECT_EQ(JEX_ERR_INVALID_HANDLE, QV_Lock(12345, "alice"));
    EXPECT_EQ(JEX_ERR_INVALID_HANDLE, QV_Close(12345));
    EXPECT_EQ(JEX_ERR_INVALID_HANDLE, JexGetPinParams(12345, &rules));
    EXPECT_EQ(JEX_ERR_INVALID_HANDLE, QV_Init(nullptr));

    ASSERT_EQ(0, init());
    EXPECT_TRUE(traced("Leaving QV_Init()  return(auth status): 0"));
    // Zero needs its own refusal, because a freed record may carry 0 as its handle, as the socket
    // failure test accepts.
    for (QVI_HANDLE bad : {(QVI_HANDLE)0, (QVI_HANDLE)(h_ + 1)}) {
        EXPECT_EQ(JEX_ERR_INVALID_HANDLE, QV_Check(bad, "1234:111111", "alice"));
        EXPECT_EQ(JEX_ERR_INVALID_HANDLE, QV_Pin(bad, "1234"));
        EXPECT_EQ(JEX_ERR_INVALID_HANDLE, JexGetPinParams(bad, &rules));
    }
    /* Follow-ups only after a completed check. */
    EXPECT_EQ(JEX_ERR_INVALID_HANDLE, QV_Next(h_, "222222"));
    EXPECT_EQ(JEX_ERR_INVALID_HANDLE, QV_Pin(h_, "1234"));
    // A null PIN cancels an open PIN dialogue, but even a cancel is refused while no check has
    // been completed.
    EXPECT_EQ(JEX_ERR_INVALID_HANDLE, QV_Pin(h_, nullptr));
    EXPECT_TRUE(traced("Leaving DoNextPasscode(): invalid handle"));
    EXPECT_TRUE(traced("Leaving DoPin(): invalid handle"));

    // The fill pattern makes sure that the zeros expected below were written by the call and were
    // not there before.
    memset(&rules, 0x5A, sizeof rules);
    EXPECT_EQ(JEX_SUCCESS, JexGetPinParams(h_, &rules));
    EXPECT_EQ(0, rules.Min);
    EXPECT_EQ(0, rules.Max);
    EXPECT_EQ(0, rules.Selectable);
    EXPECT_EQ(0, rules.Alphanumeric);
    EXPECT_STREQ("", rules.System);
    // A missing destination is reported with the handle error, although the handle itself is good.
    EXPECT_EQ(JEX_ERR_INVALID_HANDLE, JexGetPinParams(h_, nullptr));

    EXPECT_EQ(0, QV_Close(h_));
    // DoClose() traces 1 for success while QV_Close() returns 0 for the same call. The blank at
    // the end is part of the traced line.
    EXPECT_TRUE(traced("Leaving DoClose() return: 1 "));
    EXPECT_EQ(JEX_ERR_INVALID_HANDLE, QV_Close(h_));
    EXPECT_TRUE(traced("QV_Close(): DoClose() failed returning 101"));
    EXPECT_EQ(JEX_ERR_INVALID_HANDLE, QV_Check(h_, "1234:111111", "alice"));
    h_ = 0;
    // Refused calls must release the guard as completed ones do; if it stayed set, the next call
    // would be answered with the call-in-progress error.
    EXPECT_EQ(0, CallInProgress);
}

TEST_F(Api, SecondInitIsRefusedAndTheFirstRecordStays)
{
    start_current();
    ASSERT_EQ(0, init());
    // A recognisable value shows that a refused QV_Init does not write to the caller's handle.
    QVI_HANDLE other = 777;
    EXPECT_EQ(JEX_ERR_USER_ALLOCATION, QV_Init(&other));
    EXPECT_EQ(777, other);
    EXPECT_TRUE(has_event(MSGID_USER_ALLOCATION_FAILED));
    EXPECT_TRUE(traced("Leaving commonJexInit(): failed"));
    EXPECT_EQ(0, QV_Check(h_, "1234:111111", "alice"));
}

TEST_F(Api, FailedStartUpLeavesTheHandleAndIsRetried)
{
    QVI_HANDLE h = 555;
    // No start() has run yet, so start-up fails on the configuration. The same process must be
    // able to start once one exists, so the failure must not stick.
    EXPECT_EQ(JEX_ERR_CONFIG_FILE, QV_Init(&h));
    EXPECT_EQ(555, h);
    EXPECT_TRUE(traced("Leaving DoInit() return: 201"));
    EXPECT_EQ(JEX_ERR_INVALID_HANDLE, QV_Check(555, "1234:111111", "alice"));
    start_current();
    EXPECT_EQ(0, init());
    EXPECT_NE(0, h_);
}

TEST_F(Api, SocketFailureFreesTheRecord)
{
    start_current();
    // Start-up is done before the descriptors run out, so that the QV_Init in the child fails at
    // the socket and not earlier at a file.
    ASSERT_EQ(1, JexInitialize());
    // The descriptors are used up in a child, which leaves the test process usable. Test
    // assertions made there would not reach the parent, so the outcome travels in the exit status.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        /* Every descriptor taken: the socket cannot be made. */
        std::vector<int> fds;
        for (int i = 0; i < 100000; ++i) {
            int fd = open("/dev/null", O_RDONLY);
            if (fd < 0)
                break;
            fds.push_back(fd);
        }
        QVI_HANDLE h = 99;
        const int r = QV_Init(&h);
        // Judged while the descriptors are still taken: the error, the untouched handle, the
        // logged event and the released record.
        const bool ok = r == JEX_ERR_SOCKET && h == 99 && has_event(MSGID_SOCKET_FAILED) &&
                        (pCurrentUser == nullptr || pCurrentUser->qviHandle == 0);
        for (int fd : fds)
            close(fd);
        /* The record is free again for the next QV_Init. */
        const int again = QV_Init(&h);
        // Zero needs both results to be right. Otherwise the status hints at the first one: a
        // result of 402 gives 10 + 2 = 12, and 0 gives 10, so a failure is never mistaken for
        // success.
        _exit(ok && again == 0 ? 0 : 10 + (r % 100));
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(Api, CallGuardRefusesEveryCallWhileOneRuns)
{
    start_current();
    ASSERT_EQ(0, init());
    const size_t before = srv_->RequestCount();
    /* The check holds at its first wait until every refused call below has
     * run. */
    std::promise<void> waiting, done;
    std::future<void> in_call = waiting.get_future();
    std::shared_future<void> calls_done = done.get_future().share();
    on_wait([&waiting, calls_done](int, int n) {
        if (n != 1)
            return;
        waiting.set_value();
        (void)calls_done.wait_for(std::chrono::seconds(60));
    });
    int first = -1;
    std::thread t([&] { first = QV_Check(h_, "1234:111111", "alice"); });
    if (in_call.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        done.set_value();
        t.join();
        FAIL() << "the check never reached its wait";
    }
    QVI_HANDLE other = 0;
    QV_PIN rules;
    EXPECT_EQ(JEX_ERR_CALL_IN_PROGRESS, QV_Init(&other));
    EXPECT_EQ(JEX_ERR_CALL_IN_PROGRESS, QV_Lock(h_, "alice"));
    EXPECT_EQ(JEX_ERR_CALL_IN_PROGRESS, QV_Check(h_, "1234:111111", "alice"));
    EXPECT_EQ(JEX_ERR_CALL_IN_PROGRESS, QV_Next(h_, "222222"));
    EXPECT_EQ(JEX_ERR_CALL_IN_PROGRESS, QV_Pin(h_, "1234"));
    EXPECT_EQ(JEX_ERR_CALL_IN_PROGRESS, JexGetPinParams(h_, &rules));
    EXPECT_EQ(JEX_ERR_CALL_IN_PROGRESS, QV_Close(h_));
    done.set_value();
    t.join();
    on_wait(nullptr);
    EXPECT_EQ(0, first) << "the running call is undisturbed";
    EXPECT_EQ(0, other);
    EXPECT_EQ(0, CallInProgress);
    EXPECT_TRUE(traced("QV_Check(): too many users (multithreading?)"));
    EXPECT_TRUE(traced("QV_Init too many users (multithreading?)"));
    EXPECT_EQ(before + 1, srv_->RequestCount());
}

TEST_F(Api, NameLock)
{
    start_current();
    ASSERT_EQ(0, init());
    /* Without a node secret the name lock does not apply. */
    EXPECT_EQ(0, QV_Lock(h_, "alice"));
    EXPECT_TRUE(of_kind(jts::RK_LOCK_NAME).empty());
    // This accepted check brings the node secret, so the next QV_Lock really goes to the server.
    ASSERT_EQ(0, QV_Check(h_, "1234:111111", "alice"));
    EXPECT_EQ(0, QV_Lock(h_, "alice"));
    jts::Action refuse = act(jts::STATUS, jts::RK_LOCK_NAME);
    refuse.status = 1;
    srv_->Push(0, refuse);
    EXPECT_EQ(1, QV_Lock(h_, "alice"));
    std::vector<jts::Request> locks = of_kind(jts::RK_LOCK_NAME);
    // Two requests for three calls, as the first QV_Lock succeeded without sending. The state
    // checks below show that a refused lock still completes the exchange.
    ASSERT_EQ(2u, locks.size());
    EXPECT_EQ("alice", locks[0].user);
    EXPECT_EQ((QV_U32)STATE_LOCK_DONE, record()->userState);
    EXPECT_EQ((QV_U32)MGT_LOCK_DONE, record()->mgtState);
}

// The parameter selects the current protocol (true) or the legacy layout (false).
class Malformed : public Api, public ::testing::WithParamInterface<bool> {};

TEST_P(Malformed, PasscodeIsReportedAndDenied)
{
    e2e::ConfOpts o;
    o.current = GetParam();
    start(server_config({"127.0.0.2"}), o);
    init_with_secret("111111");
    // These pass the argument checks but have the wrong form: a first part of three or nine
    // characters, a short second part, no colon, an empty second part. They are reported to the
    // server, and the caller sees a plain denial instead of an argument error.
    const char *bad[] = {"123:222222", "123456789:2222", "1234:222", "222", "1234:"};
    unsigned errors = 0;
    for (const char *p : bad) {
        SCOPED_TRACE(p);
        const size_t before = srv_->RequestCount();
        /* Each answer differs: an answer equal to the last accepted one
         * would be dropped as a repeat. */
        jts::Action deny = act(jts::DENY, jts::RK_LOG);
        deny.suspkey = 0x100 + (int32_t)errors;
        srv_->Push(0, deny);
        EXPECT_EQ(1, QV_Check(h_, p, "alice"));
        EXPECT_EQ(++errors, record()->numSyntaxErr);
        std::vector<jts::Request> r = srv_->Requests();
        ASSERT_EQ(before + 1, r.size());
        const jts::Request &log = r.back();
        EXPECT_EQ(jts::RK_LOG, log.kind);
        // The report has the same shape under both parameters, unlike authentication requests,
        // whose shape follows the protocol.
        EXPECT_EQ(2, log.shape);
        ASSERT_EQ(124u, log.raw.size());
        EXPECT_EQ(4, log.raw[8]);
        /* Nothing of the earlier authentication request rides along. */
        for (size_t i = 9; i < log.raw.size(); ++i)
            EXPECT_EQ(0, log.raw[i]) << i;
    }
    // The one authentication request comes from init_with_secret(); no malformed passcode was sent
    // as one.
    EXPECT_EQ(1u, of_kind(jts::RK_AUTH).size());
    EXPECT_EQ(0, QV_Check(h_, "1234:222222", "alice"));
    // An accepted check sets the count of malformed passcodes back to zero.
    EXPECT_EQ(0u, record()->numSyntaxErr);
}

INSTANTIATE_TEST_SUITE_P(Protocols, Malformed, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "Current" : "Legacy");
                         });

class Secrets : public Api, public ::testing::WithParamInterface<bool> {};

TEST_P(Secrets, NeverReachTheTraceAndLeaveTheRecord)
{
    jts::Config c = server_config({"127.0.0.2"});
    // The trace is searched for these strings, so they must not turn up in it by chance as short
    // digit runs might. The three tokencodes are used in order: first check, QV_Next, second
    // check.
    c.users = {{"alice", "zqxw", {"kqjvxz", "vzqjkx", "jxkqvz"}, 0}};
    e2e::ConfOpts o;
    o.current = GetParam();
    start(c, o);
    ASSERT_EQ(0, init());
    srv_->Push(0, act(jts::NEXT_CODE, jts::RK_AUTH));
    ASSERT_EQ(WKM_NEXT_CODE_REQUIRED, QV_Check(h_, "zqxw:kqjvxz", "alice"));
    ASSERT_EQ(0, QV_Next(h_, "vzqjkx"));
    jts::Action pin = act(jts::NEW_PIN, jts::RK_AUTH);
    pin.pin_mode = PIN_USER_ONLY;
    // The PIN chosen below contains letters, which are refused unless the rules allow them.
    pin.alnum = 1;
    pin.system_pin = "ywqzkj";
    srv_->Push(0, pin);
    ASSERT_EQ(WKM_NEW_PIN_REQUIRED, QV_Check(h_, "zqxw:jxkqvz", "alice"));
    ASSERT_EQ(WKM_NEW_PIN_ACCEPTED, QV_Pin(h_, "wzqkx1"));

    const std::string t = traces();
    // Proves that the trace was really written; in an empty one the searches below would succeed
    // without showing anything.
    ASSERT_NE(std::string::npos, t.find("Entering QV_Pin()"));
    uint8_t ns[16];
    srv_->NodeSecret(ns);
    // The node secret is built with an explicit length, so a zero byte inside it does not shorten
    // the search.
    for (const std::string &s : {std::string("zqxw"), std::string("kqjvxz"), std::string("vzqjkx"),
                                 std::string("jxkqvz"), std::string("wzqkx1"),
                                 std::string((const char *)ns, 16)})
        EXPECT_EQ(std::string::npos, t.find(s)) << s;

    // The record is examined with the handle still open, so the fields must have been cleared by
    // the calls themselves and not by QV_Close.
    const sUSER *u = record();
    // Looks at the whole field, since a terminator at the front could leave old characters behind
    // it.
    auto zero = [](const void *p, size_t n) {
        const unsigned char *b = static_cast<const unsigned char *>(p);
        for (size_t i = 0; i < n; ++i)
            if (b[i] != 0)
                return false;
        return true;
    };
    EXPECT_TRUE(zero(u->userPasscode, sizeof u->userPasscode));
    EXPECT_TRUE(zero(u->userPin, sizeof u->userPin));
    EXPECT_TRUE(zero(u->userNext, sizeof u->userNext));
    EXPECT_TRUE(zero(u->pin, sizeof u->pin));
    EXPECT_TRUE(zero(u->prn, sizeof u->prn));
    EXPECT_TRUE(zero(u->validated_passcode, sizeof u->validated_passcode));
    EXPECT_TRUE(zero(&u->reqmsg, sizeof u->reqmsg));
    EXPECT_TRUE(zero(&u->unencrypted_req, sizeof u->unencrypted_req));
}

INSTANTIATE_TEST_SUITE_P(Protocols, Secrets, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "Current" : "Legacy");
                         });

// An fd_set holds descriptors below FD_SETSIZE, commonly 1024, so waiting on a higher one needs
// another method such as poll.
TEST_F(Api, SocketAboveDescriptor1024)
{
    struct rlimit rl;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < 1200)
        GTEST_SKIP() << "descriptor limit " << rl.rlim_max;
    struct rlimit raised = rl;
    // Only the soft limit is raised, and not beyond the hard one, which needs no privilege.
    raised.rlim_cur = rl.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(rl.rlim_max, 4096);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
    std::vector<int> fds;
    // open() returns the lowest free number, so after 1100 of them the next descriptor is at least
    // 1100. This has to come before init(), which makes the socket.
    for (int i = 0; i < 1100; ++i) {
        int fd = open("/dev/null", O_RDONLY);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    start_current();
    EXPECT_EQ(0, init());
    ASSERT_NE(nullptr, record());
    EXPECT_GE(record()->sock, 1024);
    EXPECT_EQ(0, QV_Check(h_, "1234:111111", "alice"));
    // The second check runs with the node secret that the first one obtained, so both kinds of
    // exchange pass over the high descriptor.
    EXPECT_EQ(0, QV_Check(h_, "1234:222222", "alice"));
    (void)QV_Close(h_);
    h_ = 0;
    for (int fd : fds)
        close(fd);
    (void)setrlimit(RLIMIT_NOFILE, &rl);
}

} // namespace
