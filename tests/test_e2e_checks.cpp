// Answer checks and loop limits end to end: the MAC of each legacy answer
// that carries one, the pass limit of an exchange whose answers are all
// rejected, and the trace level of an answer that does not open under the
// node secret.
#include "e2e_fixture.h"

namespace {

using e2e::act;

/* The fixture with a catalogue that shows the insert of the answer-check
 * event. */
class Checks : public e2e::E2E {
protected:
    void SetUp() override
    {
        E2E::SetUp();
        ASSERT_NO_FATAL_FAILURE(
            jextest::make_catalogue(dir_.c_str(), "$set 1\n1011 answer check failed: %1\n"));
    }

    bool has_event_text(const std::string &text) const
    {
        std::lock_guard<std::mutex> g(e2e::event_mu());
        for (const std::string &e : e2e::events())
            if (e.find(text) != std::string::npos)
                return true;
        return false;
    }
};

enum Record {
    STAMPED,             /* legacy configuration of file version 7 */
    DOWNGRADED,          /* current configuration, fallen back to the legacy layout */
    DOWNGRADED_UNCHECKED, /* legacy configuration of file version 3 (no answer checks), fallen back */
};

enum Exchange { AUTH, NEXT_CODE, NEW_PIN };

struct MacCase {
    const char *name;
    Record record;
    Exchange exchange;
    int accepted; /* result with the right MAC */
    int spoiled;  /* result with a wrong MAC */
};

class AnswerMac : public Checks, public ::testing::WithParamInterface<MacCase> {};

/* Each answer that the legacy checks vouch for by its MAC: the right MAC
 * is taken, a wrong one turns the answer into a denial (a rejected PIN for
 * a new-PIN answer) with the event naming the MAC. */
TEST_P(AnswerMac, WrongMacIsRefused)
{
    const MacCase c = GetParam();
    e2e::ConfOpts o;
    o.current = c.record == DOWNGRADED;
    o.version = c.record == DOWNGRADED_UNCHECKED ? 3 : 7;
    jts::Config cfg = server_config({"127.0.0.2"});
    cfg.users[0].tokens.clear();
    for (int i = 0; i < 8; ++i)
        cfg.users[0].tokens.push_back(std::to_string(700000 + 1111 * i));
    start(cfg, o);
    init_with_secret("700000");
    int tok = 1;
    auto passcode = [&tok]() { return "1234:" + std::to_string(700000 + 1111 * tok++); };

    for (bool spoil : {false, true}) {
        SCOPED_TRACE(spoil ? "wrong MAC" : "right MAC");
        {
            std::lock_guard<std::mutex> g(e2e::event_mu());
            e2e::events().clear();
        }
        if (c.record != STAMPED && record()->downgraded == 0)
            srv_->Push(0, act(jts::DOWNGRADE, jts::RK_AUTH));

        jts::Action answer;
        int rc = -1;
        switch (c.exchange) {
        case AUTH:
            answer = act(jts::ACCEPT, jts::RK_AUTH);
            answer.wrong_mac = spoil;
            srv_->Push(0, answer);
            rc = QV_Check(h_, passcode().c_str(), "alice");
            break;
        case NEXT_CODE:
            srv_->Push(0, act(jts::NEXT_CODE, jts::RK_AUTH));
            ASSERT_EQ(WKM_NEXT_CODE_REQUIRED, QV_Check(h_, passcode().c_str(), "alice"));
            answer = act(jts::ACCEPT, jts::RK_NEXT_CODE);
            answer.wrong_mac = spoil;
            srv_->Push(0, answer);
            rc = QV_Next(h_, std::to_string(700000 + 1111 * tok++).c_str());
            break;
        case NEW_PIN: {
            jts::Action need = act(jts::NEW_PIN, jts::RK_AUTH);
            need.pin_mode = PIN_SELECTABLE;
            srv_->Push(0, need);
            ASSERT_EQ(WKM_NEW_PIN_REQUIRED, QV_Check(h_, passcode().c_str(), "alice"));
            answer = act(jts::PIN_ACCEPTED, jts::RK_NEW_PIN);
            answer.wrong_mac = spoil;
            srv_->Push(0, answer);
            rc = QV_Pin(h_, "2468");
            break;
        }
        }
        EXPECT_EQ(spoil ? c.spoiled : c.accepted, rc);
        EXPECT_EQ(spoil, has_event_text("answer check failed: MAC"));
        EXPECT_FALSE(has_event_text("answer check failed: Node Secret"));
        EXPECT_EQ(WKM_PROTOCOL_LEGACY, record()->protocol_version);
        EXPECT_EQ(c.record != STAMPED, record()->downgraded != 0);
        /* The server took the PIN; the next round starts from the old one. */
        jts::User u;
        ASSERT_TRUE(srv_->GetUser("alice", &u));
        u.pin = "1234";
        srv_->SetUser(u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerMac,
    ::testing::Values(
        MacCase{"StampedNextCode", STAMPED, NEXT_CODE, 0, WKM_ACCESS_DENIED},
        MacCase{"StampedNewPin", STAMPED, NEW_PIN, WKM_NEW_PIN_ACCEPTED, WKM_NEW_PIN_REJECTED},
        MacCase{"DowngradedAuth", DOWNGRADED, AUTH, 0, WKM_ACCESS_DENIED},
        MacCase{"DowngradedNextCode", DOWNGRADED, NEXT_CODE, 0, WKM_ACCESS_DENIED},
        /* A fallen-back record checks the MAC even where its configuration
         * asks for no check of the answers. */
        MacCase{"DowngradedUncheckedAuth", DOWNGRADED_UNCHECKED, AUTH, 0, WKM_ACCESS_DENIED}),
    [](const ::testing::TestParamInfo<MacCase> &i) { return std::string(i.param.name); });

/* A server whose every answer is rejected, with the time limit already past
 * at each answer and sends to spare: one send a pass, so the sends count
 * the passes, 30 of them before 751. */
TEST_F(Checks, RejectedAnswersEndAfterThirtyPasses)
{
    e2e::ConfOpts o;
    o.retries = 100;
    start(server_config({"127.0.0.2"}), o);
    init_with_secret("111111");
    const size_t before = of_kind(jts::RK_AUTH).size();

    jts::Action reject = act(jts::ACCEPT, jts::RK_AUTH);
    reject.wrong_app_id = true;
    srv_->SetDefault(0, reject);
    record()->net_timeout = 0;
    /* Each answer comes long before the wait ends, so every pass takes one. */
    jex_set_exchange_wait_ms(5000);
    EXPECT_EQ(JEX_ERR_LOOP_LIMIT, QV_Check(h_, "1234:222222", "alice"));
    EXPECT_EQ(30u, of_kind(jts::RK_AUTH).size() - before);
    EXPECT_EQ(30, record()->netcount);
    EXPECT_EQ(JEX_ERR_LOOP_LIMIT, record()->wkmRet);
}

/* "failed to decrypt with nodesecret, ACCESS_DENIED" is a decision line:
 * written at level 8 and at no other. */
TEST_F(Checks, AnswerNotOpeningUnderTheNodeSecretIsTracedAtLevel8)
{
    const std::string line = "failed to decrypt with nodesecret, ACCESS_DENIED";
    start(server_config({"127.0.0.2"}));
    init_with_secret("111111");
    for (const char *level : {"1", "2", "4", "8"}) {
        SCOPED_TRACE(level);
        setenv("KORVTRACELEVEL", level, 1);
        jextest::clear_file(trace_);
        jts::Action a = act(jts::ACCEPT, jts::RK_AUTH);
        a.key = jts::KEY_RANDOM;
        srv_->Push(0, a);
        EXPECT_EQ(WKM_ACCESS_DENIED, QV_Check(h_, "1234:999999", "alice"));
        const std::string t = traces();
        EXPECT_EQ(strcmp(level, "8") == 0, t.find(line) != std::string::npos) << t;
    }
    setenv("KORVTRACELEVEL", "15", 1);
}

} // namespace
