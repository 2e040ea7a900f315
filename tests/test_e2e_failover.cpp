// Silent and failing servers end to end: the loop limit, the time request
// moving to another entry, rejected datagrams before and after the time
// limit, aborted exchanges, and what a time answer sets.
#include "e2e_fixture.h"

#include <stddef.h>

#include "jex_bytes.h"
#include "signal_stream.h"

#include <chrono>
#include <thread>

namespace {

using e2e::act;
using e2e::E2E;

class Failover : public E2E {
protected:
    /* Before the first wait of the calls that follow, moves the clock past
     * every time limit, as if the seconds had passed, and with bytes puts a
     * datagram from 127.0.0.2 into the socket: the exchange meets both at a
     * known pass, however slowly the machine runs. */
    void past_limit_at_first_wait(std::vector<uint8_t> bytes = {})
    {
        on_wait([bytes](int sock, int n) {
            if (n != 1)
                return;
            e2e::skew() += 10;
            if (!bytes.empty()) {
                EXPECT_TRUE(e2e::inject(sock, bytes));
            }
        });
    }

    static uint16_t app_id(const std::vector<uint8_t> &datagram)
    {
        return jex_load_be16(datagram.data() + offsetof(WKM_MSG_HDR, application_id));
    }

    /* 508 bytes no key deciphers, under an application identifier that no
     * request carries (a request of the current layout draws one from 0 to
     * 32767, a legacy-layout one carries 16): every exchange refuses them
     * at the identifier.  With the identifier of the request they would be
     * judged further, and an authentication answer that does not open under
     * a held node secret is taken as a denial; an identifier in the drawn
     * range would make the verdict hang on one draw in 32768. */
    static std::vector<uint8_t> garbage()
    {
        std::vector<uint8_t> g(508);
        for (size_t i = 0; i < g.size(); i++)
            g[i] = static_cast<uint8_t>(i * 37 + 11);
        jex_store_be16(g.data() + offsetof(WKM_MSG_HDR, application_id), 0xFFFF);
        return g;
    }
};

/* While it lives, the client's random bytes come from a fixed seed from the
 * next library start on, so its requests carry known identifiers. */
struct FixedClientSeed {
    FixedClientSeed()
    {
        static const unsigned char seed[20] = {0x66, 0x61, 0x69, 0x6c, 0x6f, 0x76, 0x65,
                                               0x72, 0x2d, 0x73, 0x65, 0x65, 0x64, 0x01,
                                               0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
        PRNGSetTestSeed(seed);
    }
    ~FixedClientSeed() { PRNGSetTestSeed(nullptr); }
};

struct SilentCase {
    bool current;
    int retries;
};

class SilentServer : public Failover, public ::testing::WithParamInterface<SilentCase> {};

/* Silence moves only the time request on: an ordinary request stays sent
 * once, also when its sends are used up and the clock passes its time limit
 * within the passes. */
TEST_P(SilentServer, OrdinaryRequestIsSentOnceAndEndsAtTheLoopLimit)
{
    e2e::ConfOpts o;
    o.current = GetParam().current;
    o.retries = GetParam().retries;
    start(server_config({"127.0.0.2"}), o);
    ASSERT_EQ(0, init());
    const size_t before = srv_->RequestCount();
    srv_->SetDefault(0, act(jts::SILENT, 0));
    on_wait([](int, int n) {
        if (n == 2)
            e2e::skew() += 10;
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(JEX_ERR_LOOP_LIMIT, QV_Check(h_, "1234:111111", "alice"));
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 30 * wait_ms_ * 0.9);
    EXPECT_TRUE(srv_->WaitForRequests(before + 1, 30000));
    EXPECT_EQ(1u, of_kind(jts::RK_AUTH).size());
    EXPECT_EQ((QV_U32)STATE_NET_WAITING, record()->userState);
    EXPECT_EQ(JEX_ERR_LOOP_LIMIT, record()->wkmRet);
    /* The follow-up calls are refused until a check completes. */
    EXPECT_EQ(JEX_ERR_INVALID_HANDLE, QV_Next(h_, "222222"));
    /* The silent server still used up the tokencode. */
    srv_->SetDefault(0, act(jts::AUTO, 0));
    EXPECT_EQ(0, QV_Check(h_, "1234:222222", "alice"));
}

INSTANTIATE_TEST_SUITE_P(Protocols, SilentServer,
                         ::testing::Values(SilentCase{true, 3}, SilentCase{false, 3},
                                           SilentCase{true, 1}, SilentCase{false, 1}),
                         [](const ::testing::TestParamInfo<SilentCase> &i) {
                             return std::string(i.param.current ? "Current" : "Legacy") +
                                    "Retries" + std::to_string(i.param.retries);
                         });

/* The move counts the failure of the entry it leaves and raises the
 * receive time-out before the resend: with the one send of a time request
 * used up, the entry is suspended first, then counted by the draw that
 * avoids it. */
TEST_F(Failover, SilentTimeRequestMovesToTheNextEntry)
{
    start(server_config({"127.0.0.2", "127.0.0.3"}));
    srv_->SetDefault(0, act(jts::SILENT, 0));
    past_limit_at_first_wait();
    EXPECT_EQ(0, init());
    std::vector<jts::Request> t = of_kind(jts::RK_TIME);
    ASSERT_EQ(2u, t.size());
    EXPECT_EQ(0, t[0].server);
    EXPECT_EQ(1, t[1].server);
    EXPECT_EQ(t[0].raw, t[1].raw) << "the same request again";
    EXPECT_EQ(1, record()->server_idx);
    const WKM_SRVR_INFO &left = agentcfg.wkm_servers[0];
    EXPECT_EQ(1, left.consecutive_failures);
    EXPECT_TRUE(left.server_status & SRVR_SUSPENDED);
    EXPECT_EQ(1, left.consecutive_suspensions);
    EXPECT_EQ(0, agentcfg.wkm_servers[1].consecutive_failures);
    EXPECT_EQ(0, QV_Check(h_, "1234:111111", "alice"));
    EXPECT_EQ(1, of_kind(jts::RK_AUTH).back().server);
}

TEST_F(Failover, UnansweredTimeRequestStillHandsOutTheHandle)
{
    e2e::ConfOpts o;
    o.current = false;
    start(server_config({"127.0.0.2"}), o);
    srv_->SetDefault(0, act(jts::SILENT, 0));
    hold_clock();
    EXPECT_EQ(JEX_ERR_LOOP_LIMIT, init());
    ASSERT_NE(0, h_);
    EXPECT_TRUE(srv_->WaitForRequests(1, 30000));
    EXPECT_EQ(1u, of_kind(jts::RK_TIME).size()) << "no repeat before the time limit";
    srv_->SetDefault(0, act(jts::AUTO, 0));
    EXPECT_EQ(0, QV_Check(h_, "1234:111111", "alice"));
}

TEST_F(Failover, TimeAnswerRejectedPastTheLimitAbortsWith23)
{
    start(server_config({"127.0.0.2"}));
    srv_->Push(0, act(jts::SILENT, jts::RK_TIME));
    past_limit_at_first_wait(garbage());
    EXPECT_EQ(WKM_TIME_REQUEST_FAILED, init());
    EXPECT_NE(0, h_);
    EXPECT_TRUE(has_event(MSGID_TIME_REQUEST_ABORTED));
    EXPECT_EQ((QV_U32)STATE_INIT_DONE, record()->userState);
}

struct RetryCase {
    int retries;
    int expect;
    size_t sends;
};

class RejectedPastLimit : public Failover, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RejectedPastLimit, ResendsWhileSendsAreLeftElseAborts)
{
    const RetryCase c = GetParam();
    e2e::ConfOpts o;
    o.retries = c.retries;
    start(server_config({"127.0.0.2"}), o);
    init_with_secret("111111");
    const size_t before = srv_->RequestCount();
    srv_->Push(0, act(jts::SILENT, jts::RK_AUTH));
    srv_->Push(0, act(jts::ACCEPT, jts::RK_AUTH));
    past_limit_at_first_wait(garbage());
    EXPECT_EQ(c.expect, QV_Check(h_, "1234:222222", "alice"));
    EXPECT_TRUE(srv_->WaitForRequests(before + c.sends, 30000));
    std::vector<jts::Request> auth = of_kind(jts::RK_AUTH);
    ASSERT_EQ(1 + c.sends, auth.size());
    if (c.sends == 2) {
        EXPECT_EQ(auth[1].raw, auth[2].raw) << "the same request again";
        EXPECT_EQ(auth[1].server, auth[2].server);
    } else {
        EXPECT_TRUE(has_event(MSGID_REQUEST_ABORTED));
        EXPECT_EQ((QV_U32)STATE_CHECK_DONE, record()->userState);
    }
}

INSTANTIATE_TEST_SUITE_P(Retries, RejectedPastLimit,
                         ::testing::Values(RetryCase{3, 0, 2}, RetryCase{1, 1, 1}),
                         [](const ::testing::TestParamInfo<RetryCase> &i) {
                             return "Retries" + std::to_string(i.param.retries);
                         });

/* Giving an exchange up after its last send lets the next request choose
 * its entry afresh and reports the time-out, which suspends the entry that
 * used up every send: the next call goes to the other entry. */
TEST_F(Failover, GivingUpFreesTheEntryChoiceAndSuspendsTheEntry)
{
    e2e::ConfOpts o;
    o.retries = 1;
    start(server_config({"127.0.0.2", "127.0.0.3"}), o);
    init_with_secret("111111");
    ASSERT_EQ(0, of_kind(jts::RK_AUTH).back().server);
    /* Entry 1 has an address to send to, as if it had answered before. */
    agentcfg.wkm_servers[1].active_addr = inet_addr("127.0.0.3");
    ASSERT_TRUE(record()->nextauthsame && record()->authretrysame);
    srv_->Push(0, act(jts::SILENT, jts::RK_AUTH));
    past_limit_at_first_wait(garbage());
    EXPECT_EQ(WKM_ACCESS_DENIED, QV_Check(h_, "1234:222222", "alice"));
    EXPECT_EQ((QV_U32)STATE_CHECK_DONE, record()->userState);
    EXPECT_FALSE(record()->nextauthsame);
    EXPECT_FALSE(record()->authretrysame);
    const WKM_SRVR_INFO &spent = agentcfg.wkm_servers[0];
    EXPECT_TRUE(spent.server_status & SRVR_SUSPENDED);
    EXPECT_EQ(1, spent.consecutive_suspensions);
    on_wait(nullptr);
    EXPECT_EQ(0, QV_Check(h_, "1234:333333", "alice"));
    EXPECT_EQ(1, of_kind(jts::RK_AUTH).back().server) << "a freshly chosen entry";
    EXPECT_EQ(1, record()->server_idx);
}

/* The repeat is refused by its application identifier, that of the
 * request it answered.  Were the new request's identifier the same (one
 * draw in 32768), the repeat would be judged on, would not open under the
 * node secret now held and would count as a denial: the client's draws come
 * from a fixed seed under which the two differ. */
TEST_F(Failover, RepeatOfTheLastAnswerBeforeTheLimitIsDroppedAndTheLoopWaits)
{
    const FixedClientSeed seeded;
    start(server_config({"127.0.0.2"}));
    init_with_secret("111111");
    const std::vector<uint8_t> last = srv_->Requests().back().answer_sent;
    ASSERT_FALSE(last.empty());
    const size_t before = srv_->RequestCount();
    /* The server sends the repeat to the client's socket just before the
     * true answer, so the repeat is read first. */
    const int sock = record()->sock;
    srv_->SetAnswerHook([sock, last](const jts::Request &r) {
        if (r.kind == jts::RK_AUTH) {
            EXPECT_NE(app_id(last), app_id(r.raw)) << "the seed gives the request another identifier";
            EXPECT_TRUE(e2e::inject(sock, last, false));
        }
    });
    EXPECT_EQ(0, QV_Check(h_, "1234:222222", "alice"));
    EXPECT_EQ(before + 1, srv_->RequestCount()) << "sent once";
    EXPECT_GE(record()->numMsgRcv, 2u);
}

TEST_F(Failover, WhatTheTimeAnswerSets)
{
    start(server_config({"127.0.0.2"}));
    struct Case {
        jts::Kind kind;
        int32_t status;
        int64_t server_time; /* -1 server clock; else offset from now, 0 none */
        int expect;
        int delta;           /* expected clock offset; -1: unchanged (0) */
    } cases[] = {
        {jts::TIME, -1, 0, 0, 0},
        {jts::TIME, -1, 3600, 0, 3600},
        {jts::TIME, -1, -7200, 0, -7200},
        {jts::STATUS, 1, 0, WKM_ACCESS_DENIED, 0},
        {jts::STATUS, 25, 0, WKM_OK, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.delta);
        jts::Action a = act(c.kind, jts::RK_TIME);
        a.status = c.status;
        a.server_time = c.server_time == 0 ? 0 : (int64_t)jex_time_now() + c.server_time;
        srv_->Push(0, a);
        EXPECT_EQ(c.expect, init());
        ASSERT_NE(0, h_);
        EXPECT_NEAR(c.delta, record()->time_delta, 2);
        ASSERT_EQ(0, QV_Close(h_));
        h_ = 0;
    }
}

/* A host that takes signals: a handled signal (no SA_RESTART) reaches the
 * calling thread every 2 ms through a whole silent exchange.  Each of the
 * thirty passes still waits out its time and no longer: the call ends at the
 * loop limit after at least thirty waits, well before the stream would stop
 * by itself.  A pass that restarts its whole wait after every signal would
 * never end while the stream runs; one that a signal ends would make the
 * call far shorter than thirty waits. */
class UnderSignals : public Failover {
protected:
    /* Runs call with the signal stream on the calling thread; the stream
     * stops when the call returns, or after 60 s if it does not. */
    int under_signals(const std::function<int()> &call, double *ms)
    {
        on_wait(nullptr);
        jextest::SignalStream signals;
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = call();
        *ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        return rc;
    }

    void expect_whole_passes(double ms)
    {
        EXPECT_EQ(JEX_EXCHANGE_PASSES, e2e::waits_seen().load());
        EXPECT_GE(ms, JEX_EXCHANGE_PASSES * wait_ms_) << "a signal ended a pass early";
        EXPECT_LT(ms, 45000) << "the passes ran on while the signals came";
        EXPECT_GT(jextest::SignalStream::taken(), 0) << "no signal reached the call";
    }
};

TEST_F(UnderSignals, SilentCheckRunsOutItsPasses)
{
    start(server_config({"127.0.0.2"}));
    ASSERT_EQ(0, init());
    srv_->SetDefault(0, act(jts::SILENT, 0));
    double ms = 0;
    EXPECT_EQ(JEX_ERR_LOOP_LIMIT, under_signals([this] { return QV_Check(h_, "1234:111111", "alice"); }, &ms));
    expect_whole_passes(ms);
}

TEST_F(UnderSignals, SilentTimeRequestRunsOutItsPasses)
{
    start(server_config({"127.0.0.2", "127.0.0.3"}));
    srv_->SetDefault(0, act(jts::SILENT, 0));
    double ms = 0;
    EXPECT_EQ(JEX_ERR_LOOP_LIMIT, under_signals([this] { return init(); }, &ms));
    expect_whole_passes(ms);
}

} // namespace
