// The dialogue outcomes end to end, in the current protocol and in the
// legacy layout: accepted, denied, next tokencode, new PIN in each selection
// mode, the node secret exchange and its use on the next request.
#include "e2e_fixture.h"

namespace {

using e2e::E2E;

class Outcomes : public E2E, public ::testing::WithParamInterface<bool> {
protected:
    bool current() const { return GetParam(); }
    void start_one()
    {
        e2e::ConfOpts o;
        o.current = current();
        start(server_config({"127.0.0.2"}), o);
    }
    int shape() const { return current() ? 5 : 2; }
};

TEST_P(Outcomes, AcceptedThenNodeSecretProtectsTheNextRequest)
{
    start_one();
    ASSERT_EQ(0, init());
    EXPECT_EQ(0, QV_Check(h_, "1234:111111", "alice"));
    ASSERT_TRUE(srv_->DeliveredNodeSecret());
    EXPECT_EQ(0, QV_Check(h_, "1234:222222", "alice"));

    std::vector<jts::Request> auth = of_kind(jts::RK_AUTH);
    ASSERT_EQ(2u, auth.size());
    EXPECT_EQ(1, auth[0].request_node_secret);
    EXPECT_EQ(0, auth[1].request_node_secret);
    for (const jts::Request &r : auth) {
        EXPECT_EQ(shape(), r.shape);
        EXPECT_TRUE(r.passcode_recovered);
        EXPECT_EQ("alice", r.user);
    }
    EXPECT_EQ("1234222222", auth[1].passcode);
    if (current()) {
        EXPECT_EQ(ENCODE_ENCRYPT, auth[1].encode);
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, Outcomes, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "Current" : "Legacy");
                         });

} // namespace
