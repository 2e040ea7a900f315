// The exchange loop on its real one-second waits: an answer that is there is
// taken at once, and a silent server costs the whole 30 passes.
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
    jex_set_exchange_wait_ms(0);
    start(server_config({"127.0.0.2"}));
    ASSERT_EQ(0, init());
    /* Start-up gathers entropy first, which a loaded machine may slow down;
     * only the check itself is timed. */
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, QV_Check(h_, "1234:111111", "alice"));
    EXPECT_LT(seconds_since(t0), 0.9) << "answers are taken without waiting out a pass";

    jts::Action silent;
    silent.kind = jts::SILENT;
    srv_->SetDefault(0, silent);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(JEX_ERR_LOOP_LIMIT, QV_Check(h_, "1234:222222", "alice"));
    const double s = seconds_since(t0);
    EXPECT_GE(s, 29.5);
    EXPECT_LT(s, 33.0);
    EXPECT_EQ(2u, of_kind(jts::RK_AUTH).size()) << "sent once, never repeated";
}

} // namespace
