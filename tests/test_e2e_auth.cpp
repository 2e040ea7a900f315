// The dialogue outcomes end to end, in the current protocol and in the
// legacy layout: accepted, denied, next tokencode, new PIN in each selection
// mode (and PINs refused locally), the node secret exchange and its use on
// the next request, also while other processes of the host store the node
// secret.
#include "e2e_fixture.h"

#include <signal.h>
#include <sys/wait.h>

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
    /* The node secret file as another process of the host writes it (the
     * secret the server delivers), and its path; afterwards there is no
     * file and no node secret is held. */
    void other_process_file(std::string *path, std::string *image)
    {
        uint8_t ns[16];
        srv_->NodeSecret(ns);
        *path = dir_ + "/" + agentcfg.wkmservice;
        ASSERT_EQ(0, put_node_secret((char *)ns));
        *image = e2e::read_file(*path);
        ASSERT_EQ(512u, image->size());
        ASSERT_EQ(0, unlink(path->c_str()));
        jex_node_secret_forget();
    }
    /* The node secret the file now holds, "" when none. */
    static std::string file_secret()
    {
        jex_node_secret_forget();
        char s[16];
        return get_node_secret(s) == 0 ? std::string(s, 16) : std::string();
    }
    std::string server_secret() const
    {
        uint8_t ns[16];
        srv_->NodeSecret(ns);
        return std::string((const char *)ns, 16);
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

/* Another process of the host stores the node secret after this one sent its
 * first authentication request and before the answer arrives (the server
 * writes the file just before it answers).  The answer is judged under the
 * key the request was protected with, and the secret it delivers is stored;
 * the next request then goes under the node secret. */
TEST_P(Outcomes, NodeSecretStoredByAnotherProcessWhileTheRequestIsOut)
{
    start_one();
    std::string path, image;
    ASSERT_NO_FATAL_FAILURE(other_process_file(&path, &image));
    auto armed = std::make_shared<std::atomic<int>>(0);
    srv_->SetAnswerHook([armed, path, image](const jts::Request &r) {
        if (r.kind != jts::RK_AUTH || armed->exchange(0) == 0)
            return;
        const std::string tmp = path + ".other";
        FILE *f = fopen(tmp.c_str(), "wb");
        if (f == nullptr)
            return;
        const bool whole = fwrite(image.data(), 1, image.size(), f) == image.size();
        if (fclose(f) == 0 && whole)
            (void)rename(tmp.c_str(), path.c_str());
    });

    /* An accepted answer, and one that asks for the next tokencode (whose
     * request is then built under the stored node secret). */
    struct Row {
        jts::Kind answer;
        int expect;
    } rows[] = {{jts::ACCEPT, 0}, {jts::NEXT_CODE, WKM_NEXT_CODE_REQUIRED}};
    int tok = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.answer);
        (void)unlink(path.c_str());
        jex_node_secret_forget();
        srv_->ClearRequests();
        srv_->Push(0, e2e::act(row.answer, jts::RK_AUTH));
        armed->store(1);
        EXPECT_EQ(row.expect, QV_Check(h_, passcode(tok++).c_str(), "alice"));
        EXPECT_EQ(0, armed->load()) << "the file was written before the answer";
        std::vector<jts::Request> auth = of_kind(jts::RK_AUTH);
        ASSERT_EQ(1u, auth.size());
        EXPECT_EQ(1, auth[0].request_node_secret) << "built before the file appeared";
        EXPECT_TRUE(auth[0].delivered_secret);
        if (row.answer == jts::NEXT_CODE) {
            EXPECT_EQ(0, QV_Next(h_, token(tok++).c_str()));
            std::vector<jts::Request> next = of_kind(jts::RK_NEXT_CODE);
            ASSERT_EQ(1u, next.size());
            EXPECT_TRUE(next[0].decrypted);
        }
        EXPECT_EQ(server_secret(), file_secret());
    }
    srv_->SetAnswerHook(nullptr);

    srv_->ClearRequests();
    EXPECT_EQ(0, QV_Check(h_, passcode(tok++).c_str(), "alice"));
    std::vector<jts::Request> auth = of_kind(jts::RK_AUTH);
    ASSERT_EQ(1u, auth.size());
    EXPECT_EQ(0, auth[0].request_node_secret);
}

/* One first login of a forked process: waits for the go byte, then
 * QV_Init and QV_Check as user i; the exit status is the check's result
 * (250 start-up failed, 251 a result of 200 or more, 252 no go). */
int first_login(int go, const std::string &user, const std::string &passcode)
{
    char b;
    if (read(go, &b, 1) != 1)
        return 252;
    /* Full one-second passes: a loaded machine does not cut an exchange short. */
    jex_set_exchange_wait_ms(0);
    QVI_HANDLE h = 0;
    if (QV_Init(&h) != 0)
        return 250;
    const int rc = QV_Check(h, passcode.c_str(), user.c_str());
    (void)QV_Close(h);
    return rc < 200 ? rc : 251;
}

/* Many processes of a host without a node secret log in at the same moment,
 * each with a right passcode: every one is authenticated, however their
 * requests and the stores of the node secret interleave. */
TEST_P(Outcomes, ManyFirstLoginsAtOnceAreAllAuthenticated)
{
    constexpr int kProcs = 24;
    auto user = [](int i) { return "user" + std::to_string(i); };
    int go[2];
    ASSERT_EQ(0, pipe(go));
    std::vector<pid_t> kids;
    for (int i = 0; i < kProcs; ++i) {
        const pid_t p = fork();
        if (p == 0) {
            close(go[1]);
            _exit(first_login(go[0], user(i), passcode(i)));
        }
        if (p < 0)
            break;
        kids.push_back(p);
    }
    close(go[0]);
    EXPECT_EQ((size_t)kProcs, kids.size());

    jts::Config c = server_config({"127.0.0.2"});
    c.users.clear();
    for (int i = 0; i < kProcs; ++i)
        c.users.push_back({user(i), "1234", {token(i)}, 0});
    e2e::ConfOpts o;
    o.current = current();
    start(c, o);
    if (!HasFatalFailure()) {
        const std::string bytes((size_t)kids.size(), 'g');
        EXPECT_EQ((ssize_t)bytes.size(), write(go[1], bytes.data(), bytes.size()));
    }
    close(go[1]); /* without the go byte a child ends at once */

    /* Reap within a bound; a child still running then is stopped. */
    std::vector<int> status(kids.size(), -1);
    size_t left = kids.size();
    for (int round = 0; round < 6000 && left > 0; ++round) {
        for (size_t i = 0; i < kids.size(); ++i) {
            int st = 0;
            if (status[i] == -1 && waitpid(kids[i], &st, WNOHANG) == kids[i]) {
                status[i] = WIFEXITED(st) ? WEXITSTATUS(st) : 256 + WTERMSIG(st);
                --left;
            }
        }
        if (left > 0)
            usleep(10000);
    }
    for (size_t i = 0; i < kids.size(); ++i) {
        if (status[i] == -1) {
            kill(kids[i], SIGKILL);
            (void)waitpid(kids[i], nullptr, 0);
        }
        EXPECT_EQ(0, status[i]) << user((int)i);
    }
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ((size_t)kProcs, of_kind(jts::RK_AUTH).size());
    EXPECT_TRUE(srv_->DeliveredNodeSecret());
    /* A process started afterwards finds the secret they delivered. */
    ASSERT_EQ(0, init());
    EXPECT_EQ(server_secret(), file_secret());
}

INSTANTIATE_TEST_SUITE_P(Protocols, Outcomes, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "Current" : "Legacy");
                         });

} // namespace
