// The dialogue outcomes end to end, in the current protocol and in the
// legacy layout: accepted, denied, next tokencode, new PIN in each selection
// mode (and PINs refused locally), the node secret exchange and its use on
// the next request.
#include "e2e_fixture.h"

namespace {

using e2e::E2E;

std::string field(const std::vector<uint8_t> &b, size_t off, size_t max)
{
    size_t n = 0;
    while (n < max && off + n < b.size() && b[off + n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char *>(b.data() + off), n);
}

class Outcomes : public E2E, public ::testing::WithParamInterface<bool> {
protected:
    bool current() const { return GetParam(); }
    int shape() const { return current() ? 5 : 2; }

    void start_one()
    {
        jts::Config c = server_config({"127.0.0.2"});
        c.users[0].tokens.clear();
        for (int i = 0; i < 30; ++i)
            c.users[0].tokens.push_back(std::to_string(100000 + 1111 * i));
        e2e::ConfOpts o;
        o.current = current();
        start(c, o);
        ASSERT_EQ(0, init());
    }
    /* The passcode of the i-th tokencode of the sequence. */
    static std::string passcode(int i) { return "1234:" + token(i); }
    static std::string token(int i) { return std::to_string(100000 + 1111 * i); }

    void push_new_pin(int mode, int min, int max, int alnum, const std::string &system_pin)
    {
        jts::Action a = e2e::act(jts::NEW_PIN, jts::RK_AUTH);
        a.pin_mode = mode;
        a.min_len = min;
        a.max_len = max;
        a.alnum = alnum;
        a.system_pin = system_pin;
        srv_->Push(0, a);
    }
    std::string last_new_pin() const
    {
        std::vector<jts::Request> p = of_kind(jts::RK_NEW_PIN);
        if (p.empty() || !p.back().decrypted)
            return "<none>";
        return field(p.back().clear, 8, 16);
    }
};

TEST_P(Outcomes, AcceptedThenNodeSecretProtectsTheNextRequest)
{
    start_one();
    EXPECT_EQ(0, QV_Check(h_, passcode(0).c_str(), "alice"));
    ASSERT_TRUE(srv_->DeliveredNodeSecret());
    EXPECT_EQ(0, QV_Check(h_, passcode(1).c_str(), "alice"));

    std::vector<jts::Request> auth = of_kind(jts::RK_AUTH);
    ASSERT_EQ(2u, auth.size());
    EXPECT_EQ(1, auth[0].request_node_secret);
    EXPECT_TRUE(auth[0].passcode_recovered);
    EXPECT_EQ(0, auth[1].request_node_secret);
    EXPECT_EQ("1234" + token(1), auth[1].passcode);
    for (const jts::Request &r : auth) {
        EXPECT_EQ(shape(), r.shape);
        EXPECT_EQ("alice", r.user);
    }
    if (current()) {
        EXPECT_EQ(ENCODE_WPCODE_SHA1, auth[0].encode);
        EXPECT_EQ(ENCODE_ENCRYPT, auth[1].encode);
    }
    sUSER *u = record();
    ASSERT_NE(nullptr, u);
    EXPECT_EQ((QV_U32)STATE_CHECK_DONE, u->userState);
    EXPECT_EQ((QV_U32)MGT_USER_OK, u->mgtState);
}

TEST_P(Outcomes, DeniedAndUpperCaseSentLowered)
{
    start_one();
    srv_->SetUser({"carol", "wxyz", {"abcdef"}, 0});
    /* Accepted only when PIN and tokencode went out lower-cased. */
    EXPECT_EQ(0, QV_Check(h_, "WXYZ:ABCDEF", "carol"));
    /* With the node secret held, a denial can be told from an unknown
     * passcode's unreadable answer. */
    ASSERT_TRUE(srv_->DeliveredNodeSecret());
    EXPECT_EQ(1, QV_Check(h_, "1234:999999", "alice"));
    EXPECT_EQ(1, QV_Check(h_, passcode(0).c_str(), "bob"));
    EXPECT_EQ(3u, of_kind(jts::RK_AUTH).size());
    jts::User u;
    ASSERT_TRUE(srv_->GetUser("alice", &u));
    EXPECT_EQ(0u, u.next_token) << "no denied passcode moved the sequence";
}

TEST_P(Outcomes, NextTokencode)
{
    start_one();
    jts::Action a = e2e::act(jts::NEXT_CODE, jts::RK_AUTH);
    srv_->Push(0, a);
    EXPECT_EQ(2, QV_Check(h_, passcode(0).c_str(), "alice"));
    EXPECT_EQ(0, QV_Next(h_, token(1).c_str()));
    EXPECT_EQ((QV_U32)MGT_USER_OK, record()->mgtState);

    srv_->Push(0, a);
    EXPECT_EQ(2, QV_Check(h_, passcode(2).c_str(), "alice"));
    EXPECT_EQ(1, QV_Next(h_, "999999"));
    EXPECT_EQ((QV_U32)STATE_NEXT_DONE, record()->userState);
    EXPECT_EQ(JEX_ERR_INVALID_HANDLE, QV_Next(h_, token(3).c_str()));

    std::vector<jts::Request> next = of_kind(jts::RK_NEXT_CODE);
    ASSERT_EQ(2u, next.size());
    for (const jts::Request &r : next)
        EXPECT_EQ(shape(), r.shape);
    ASSERT_TRUE(next[0].decrypted);
    EXPECT_EQ(token(1), field(next[0].clear, 8, 16));
}

struct PinCase {
    int mode, min, max, alnum;
    const char *system_pin;
    const char *pin;       /* nullptr: the system PIN handed out */
    const char *expect_sent;
};

TEST_P(Outcomes, NewPinInEachSelectionMode)
{
    start_one();
    const PinCase cases[] = {
        {PIN_SYSTEM_ONLY, 4, 8, 0, "13579", nullptr, "13579"},
        {PIN_SELECTABLE, 4, 8, 0, "97531", "2468", "2468"},
        {PIN_SELECTABLE, 4, 8, 0, "97531", nullptr, "97531"},
        {PIN_USER_ONLY, 4, 6, 1, "", "ab12cd", "ab12cd"},
        /* An empty PIN passes a minimum of 0 and sends the system PIN. */
        {PIN_SELECTABLE, 0, 8, 0, "86420", "", "86420"},
    };
    int tok = 0;
    for (const PinCase &c : cases) {
        SCOPED_TRACE(c.expect_sent);
        push_new_pin(c.mode, c.min, c.max, c.alnum, c.system_pin);
        ASSERT_EQ(WKM_NEW_PIN_REQUIRED, QV_Check(h_, passcode(tok++).c_str(), "alice"));
        QV_PIN rules;
        memset(&rules, 0x5A, sizeof rules);
        ASSERT_EQ(JEX_SUCCESS, JexGetPinParams(h_, &rules));
        EXPECT_EQ(c.mode, rules.Selectable);
        EXPECT_EQ(c.min, rules.Min);
        EXPECT_EQ(c.max, rules.Max);
        EXPECT_EQ(c.alnum, rules.Alphanumeric);
        EXPECT_STREQ(c.system_pin, rules.System);
        const std::string pin = c.pin != nullptr ? c.pin : rules.System;
        EXPECT_EQ(WKM_NEW_PIN_ACCEPTED, QV_Pin(h_, pin.c_str()));
        EXPECT_EQ(c.expect_sent, last_new_pin());
        EXPECT_EQ((QV_U32)STATE_PIN_DONE, record()->userState);
        EXPECT_EQ((QV_U32)MGT_PIN_ACCEPTED, record()->mgtState);
        /* The server took the new PIN; the next round starts from the old. */
        jts::User u;
        ASSERT_TRUE(srv_->GetUser("alice", &u));
        u.pin = "1234";
        srv_->SetUser(u);
    }
}

TEST_P(Outcomes, PinBreakingTheRulesIsRefusedWithoutSending)
{
    start_one();
    push_new_pin(PIN_USER_ONLY, 4, 20, 0, "");
    ASSERT_EQ(WKM_NEW_PIN_REQUIRED, QV_Check(h_, passcode(0).c_str(), "alice"));
    const size_t before = srv_->RequestCount();
    /* The maximum of 20 is above what the record holds: 17 digits are refused,
     * not cut to 16. */
    for (const char *bad : {"123", "12a4", "12 34", "12345678901234567", "1234567890123456789"})
        EXPECT_EQ(JEX_ERR_INVALID_ARG, QV_Pin(h_, bad)) << bad;
    EXPECT_EQ(before, srv_->RequestCount());
    EXPECT_EQ((QV_U32)STATE_CHECK_DONE, record()->userState);
    EXPECT_EQ(WKM_NEW_PIN_ACCEPTED, QV_Pin(h_, "1234567890123456"));
    EXPECT_EQ("1234567890123456", last_new_pin());
}

TEST_P(Outcomes, PinRejectedAndPinCancel)
{
    start_one();
    push_new_pin(PIN_SELECTABLE, 4, 8, 0, "5555");
    jts::Action rej;
    rej.kind = jts::PIN_REJECTED;
    rej.only_kind = jts::RK_NEW_PIN;
    srv_->Push(0, rej);
    ASSERT_EQ(WKM_NEW_PIN_REQUIRED, QV_Check(h_, passcode(0).c_str(), "alice"));
    EXPECT_EQ(WKM_NEW_PIN_REJECTED, QV_Pin(h_, "2468"));
    EXPECT_EQ((QV_U32)MGT_PIN_REJECTED, record()->mgtState);
    /* After a completed PIN exchange the record is not where a PIN call is
     * allowed. */
    EXPECT_EQ(JEX_ERR_INVALID_HANDLE, QV_Pin(h_, nullptr));

    push_new_pin(PIN_SELECTABLE, 4, 8, 0, "5555");
    ASSERT_EQ(WKM_NEW_PIN_REQUIRED, QV_Check(h_, passcode(1).c_str(), "alice"));
    EXPECT_EQ(WKM_ACCESS_DENIED, QV_Pin(h_, nullptr));
    EXPECT_EQ((QV_U32)STATE_CHECK_DONE, record()->userState);
    std::vector<jts::Request> p = of_kind(jts::RK_NEW_PIN);
    ASSERT_EQ(2u, p.size());
    ASSERT_TRUE(p[1].decrypted);
    EXPECT_EQ(1, p[1].clear[24]) << "canceled";
    EXPECT_EQ("", field(p[1].clear, 8, 16));
}

TEST_P(Outcomes, InvalidSelectionModeKeepsTheRules)
{
    start_one();
    push_new_pin(3, 4, 8, 0, "ABCDEFGHIJKLMNOP"); /* 16 characters, no zero byte */
    EXPECT_EQ(JEX_ERR_PIN_MODE, QV_Check(h_, passcode(0).c_str(), "alice"));
    struct {
        QV_PIN rules;
        char guard[8];
    } out;
    memset(&out, 0x5A, sizeof out);
    ASSERT_EQ(JEX_SUCCESS, JexGetPinParams(h_, &out.rules));
    EXPECT_EQ(3, out.rules.Selectable);
    EXPECT_STREQ("ABCDEFGHIJKLMNOP", out.rules.System);
    for (char g : out.guard)
        EXPECT_EQ(0x5A, g);
    EXPECT_EQ((QV_U32)MGT_AUTH_REQ, record()->mgtState);
    /* The PIN dialogue is open to the caller all the same. */
    EXPECT_EQ(WKM_NEW_PIN_ACCEPTED, QV_Pin(h_, "1234"));
}

INSTANTIATE_TEST_SUITE_P(Protocols, Outcomes, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "Current" : "Legacy");
                         });

} // namespace
