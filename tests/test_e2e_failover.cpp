// Silent and failing servers end to end: the loop limit, the time request
// moving to another entry, rejected datagrams before and after the time
// limit, aborted exchanges, and what a time answer sets.
#include "e2e_fixture.h"

#include <sys/socket.h>

#include <chrono>
#include <thread>

namespace {

using e2e::act;
using e2e::E2E;

class Failover : public E2E {
protected:
    std::thread bumper_;

    void TearDown() override
    {
        if (bumper_.joinable())
            bumper_.join();
        E2E::TearDown();
    }

    /* Moves the clock past every time limit once the server holds n
     * requests, as if the seconds had passed. */
    void bump_clock_after(size_t n)
    {
        jts::Server *srv = srv_.get();
        bumper_ = std::thread([srv, n] {
            if (srv->WaitForRequests(n, 5000))
                e2e::skew() += 10;
        });
    }

    /* Sends bytes from 127.0.0.2 to the socket the n-th request came from,
     * once the server holds it; with past_limit the clock is first moved
     * past every time limit, so the datagram is sure to arrive after them. */
    void inject_after(size_t n, std::vector<uint8_t> bytes, bool past_limit = false)
    {
        jts::Server *srv = srv_.get();
        bumper_ = std::thread([srv, n, bytes, past_limit] {
            if (!srv->WaitForRequests(n, 5000))
                return;
            const uint16_t port = srv->Requests().at(n - 1).from.sin_port;
            if (past_limit)
                e2e::skew() += 10;
            int s = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in from{}, to{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = inet_addr("127.0.0.2");
            to.sin_family = AF_INET;
            to.sin_port = port;
            to.sin_addr.s_addr = inet_addr("127.0.0.1");
            if (s >= 0 && bind(s, (sockaddr *)&from, sizeof from) == 0)
                (void)sendto(s, bytes.data(), bytes.size(), 0, (sockaddr *)&to, sizeof to);
            if (s >= 0)
                close(s);
        });
    }

    /* 508 bytes no key deciphers. */
    static std::vector<uint8_t> garbage()
    {
        std::vector<uint8_t> g(508);
        for (size_t i = 0; i < g.size(); i++)
            g[i] = static_cast<uint8_t>(i * 37 + 11);
        return g;
    }
};

class SilentServer : public Failover, public ::testing::WithParamInterface<bool> {};

TEST_P(SilentServer, OrdinaryRequestIsSentOnceAndEndsAtTheLoopLimit)
{
    e2e::ConfOpts o;
    o.current = GetParam();
    start(server_config({"127.0.0.2"}), o);
    ASSERT_EQ(0, init());
    srv_->SetDefault(0, act(jts::SILENT, 0));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(JEX_ERR_LOOP_LIMIT, QV_Check(h_, "1234:111111", "alice"));
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 30 * wait_ms_ * 0.9);
    EXPECT_EQ(1u, of_kind(jts::RK_AUTH).size());
    EXPECT_EQ((QV_U32)STATE_NET_WAITING, record()->userState);
    EXPECT_EQ(JEX_ERR_LOOP_LIMIT, record()->wkmRet);
    /* The follow-up calls are refused until a check completes. */
    EXPECT_EQ(JEX_ERR_INVALID_HANDLE, QV_Next(h_, "222222"));
    /* The silent server still used up the tokencode. */
    srv_->SetDefault(0, act(jts::AUTO, 0));
    EXPECT_EQ(0, QV_Check(h_, "1234:222222", "alice"));
}

INSTANTIATE_TEST_SUITE_P(Protocols, SilentServer, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "Current" : "Legacy");
                         });

TEST_F(Failover, SilentTimeRequestMovesToTheNextEntry)
{
    start(server_config({"127.0.0.2", "127.0.0.3"}));
    srv_->SetDefault(0, act(jts::SILENT, 0));
    bump_clock_after(1);
    EXPECT_EQ(0, init());
    std::vector<jts::Request> t = of_kind(jts::RK_TIME);
    ASSERT_EQ(2u, t.size());
    EXPECT_EQ(0, t[0].server);
    EXPECT_EQ(1, t[1].server);
    EXPECT_EQ(t[0].raw, t[1].raw) << "the same request again";
    EXPECT_EQ(1, record()->server_idx);
    EXPECT_EQ(0, QV_Check(h_, "1234:111111", "alice"));
    EXPECT_EQ(1, of_kind(jts::RK_AUTH).back().server);
}

TEST_F(Failover, UnansweredTimeRequestStillHandsOutTheHandle)
{
    e2e::ConfOpts o;
    o.current = false;
    start(server_config({"127.0.0.2"}), o);
    srv_->SetDefault(0, act(jts::SILENT, 0));
    EXPECT_EQ(JEX_ERR_LOOP_LIMIT, init());
    ASSERT_NE(0, h_);
    EXPECT_EQ(1u, of_kind(jts::RK_TIME).size()) << "no repeat before the time limit";
    srv_->SetDefault(0, act(jts::AUTO, 0));
    EXPECT_EQ(0, QV_Check(h_, "1234:111111", "alice"));
}

TEST_F(Failover, TimeAnswerRejectedPastTheLimitAbortsWith23)
{
    start(server_config({"127.0.0.2"}));
    srv_->Push(0, act(jts::SILENT, jts::RK_TIME));
    /* A wait long enough that the datagram, not the silence, ends it. */
    jex_set_exchange_wait_ms(1000);
    inject_after(1, garbage(), true);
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
    inject_after(before + 1, garbage(), true);
    EXPECT_EQ(c.expect, QV_Check(h_, "1234:222222", "alice"));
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

TEST_F(Failover, RepeatOfTheLastAnswerBeforeTheLimitIsDroppedAndTheLoopWaits)
{
    start(server_config({"127.0.0.2"}));
    init_with_secret("111111");
    const std::vector<uint8_t> last = srv_->Requests().back().answer_sent;
    ASSERT_FALSE(last.empty());
    const size_t before = srv_->RequestCount();
    /* The true answer comes late enough that the repeat is surely first. */
    jts::Action late = act(jts::AUTO, jts::RK_AUTH);
    late.delay_ms = 1000;
    srv_->Push(0, late);
    jex_set_exchange_wait_ms(100);
    inject_after(before + 1, last);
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

} // namespace
