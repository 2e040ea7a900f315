// The exchange loop on its real waits: an answer that is there is taken at
// once, not when the wait ends, and a silent server costs the whole 30
// passes of one second.
#include "e2e_fixture.h"

#include <chrono>

namespace {

using e2e::E2E;

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(E2E, RealWaits)
{
    start(server_config({"127.0.0.2"}));
    ASSERT_EQ(0, init());
    /* Start-up gathers entropy first, which a loaded machine may slow down;
     * only the check itself is timed.  A pass that waited out its time would
     * take 8 seconds: half of that leaves a loaded machine room enough. */
    jex_set_exchange_wait_ms(8000);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, QV_Check(h_, "1234:111111", "alice"));
    EXPECT_LT(seconds_since(t0), 4.0) << "answers are taken without waiting out a pass";

    jex_set_exchange_wait_ms(0);
    jts::Action silent;
    silent.kind = jts::SILENT;
    srv_->SetDefault(0, silent);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(JEX_ERR_LOOP_LIMIT, QV_Check(h_, "1234:222222", "alice"));
    const double s = seconds_since(t0);
    EXPECT_GE(s, 29.5);
    EXPECT_LT(s, 40.0);
    EXPECT_TRUE(srv_->WaitForRequests(3, 30000));
    EXPECT_EQ(2u, of_kind(jts::RK_AUTH).size()) << "sent once, never repeated";
}

} // namespace
