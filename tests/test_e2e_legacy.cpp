// The legacy protocol end to end: the fall-back from the current protocol,
// the suspect report of the third denial, the node secret comparison and
// the invalid-server result, the raise of the configured protocol, and the
// master and slave pair.
#include "e2e_fixture.h"

#include <sys/stat.h>

#include "jex_bytes.h"
#include "utlhash.h"

namespace {

using e2e::E2E;

jts::Action deny(int32_t suspkey, int prn_size)
{
    jts::Action a = e2e::act(jts::DENY, jts::RK_AUTH);
    a.suspkey = suspkey;
    a.prn_size = prn_size;
    return a;
}

jts::Action on_auth(jts::Kind k)
{
    return e2e::act(k, jts::RK_AUTH);
}

e2e::ConfOpts legacy(int version = -1)
{
    e2e::ConfOpts o;
    o.current = false;
    o.version = version;
    return o;
}

/* A denial that the client must read as one.  A legacy denial of a passcode
 * that the server cannot work out goes out under code 0 of the passcode
 * codes, and the client tries code 1 first: the codes change with the
 * minute, and in about one minute in 256 that first try passes the 8-bit
 * checksum and reads the answer as noise (status, suspkey, prn_size).  The
 * server knows this passcode (a tokencode of alice that is never due) and
 * answers its denial under code 1, which the client reads every minute. */
const char kDeniedPasscode[] = "1234:555555";
const char kDeniedValidated[] = "1234555555";

/* Every authentication request from index `from` on carried a passcode
 * that the server worked out. */
void expect_recovered(const std::vector<jts::Request> &auth, size_t from)
{
    for (size_t i = from; i < auth.size(); ++i)
        EXPECT_TRUE(auth[i].passcode_recovered) << i;
}

/* The hash of a suspicion entry: suspkey bytes and 16 zero-filled bytes. */
std::vector<uint8_t> susp_hash(int32_t suspkey, const std::string &code, int outlen)
{
    unsigned char in[20] = {0};
    jex_store_be32(in, (uint32_t)suspkey);
    memcpy(in + 4, code.data(), code.size());
    std::vector<uint8_t> out((size_t)outlen);
    qvi_utl_hash(out.data(), outlen, in, 20);
    return out;
}

TEST_F(E2E, DowngradeResendsTheSamePasscodeInTheLegacyLayout)
{
    start(server_config({"127.0.0.2"}));
    ASSERT_EQ(0, init());
    srv_->Push(0, on_auth(jts::DOWNGRADE));
    srv_->Push(0, on_auth(jts::ACCEPT));
    EXPECT_EQ(0, QV_Check(h_, "1234:111111", "alice"));
    std::vector<jts::Request> auth = of_kind(jts::RK_AUTH);
    ASSERT_EQ(2u, auth.size());
    EXPECT_EQ(5, auth[0].shape);
    EXPECT_EQ(2, auth[1].shape);
    EXPECT_TRUE(auth[1].passcode_recovered);
    EXPECT_EQ("1234111111", auth[1].passcode);
    EXPECT_NE(0, auth[1].raw[6] & HDR_OPT_DOWNGRADED);
    sUSER *u = record();
    EXPECT_EQ(WKM_PROTOCOL_LEGACY, u->protocol_version);
    EXPECT_EQ(1, u->downgraded);

    /* Later calls on the record speak the legacy layout without asking, and
     * the name lock no longer applies. */
    EXPECT_EQ(0, QV_Check(h_, "1234:222222", "alice"));
    EXPECT_EQ(0, QV_Lock(h_, "alice"));
    auth = of_kind(jts::RK_AUTH);
    ASSERT_EQ(3u, auth.size());
    EXPECT_EQ(2, auth[2].shape);
    EXPECT_TRUE(of_kind(jts::RK_LOCK_NAME).empty());
}

TEST_F(E2E, ThirdLegacyDenialSendsTheSuspectReport)
{
    start(server_config({"127.0.0.2"}), legacy());
    init_with_secret("111111");
    /* prn_size 6 leaves a 4-character PIN; 7 and 1 leave 3 and 9 characters,
     * which mark the entry's PIN byte 0x40. */
    const int32_t keys[] = {0x0A0B0C01, 0x0A0B0C02, 0x0A0B0C03, 0x0A0B0C04};
    srv_->Push(0, deny(keys[0], 6));
    srv_->Push(0, deny(keys[1], 7));
    srv_->Push(0, deny(keys[2], 1));
    srv_->Push(0, deny(keys[3], 6));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(1, QV_Check(h_, kDeniedPasscode, "alice")) << i;
    std::vector<jts::Request> rep = of_kind(jts::RK_SUSPECT);
    ASSERT_EQ(1u, rep.size());
    EXPECT_EQ(2, rep[0].shape);
    const std::vector<uint8_t> &b = rep[0].raw;
    ASSERT_EQ(124u, b.size());
    EXPECT_EQ("alice", std::string((const char *)b.data() + 8));
    for (int k = 13; k < 32; ++k)
        EXPECT_EQ(0, b[8 + k]);
    const std::string vp = kDeniedValidated;
    const int prn[] = {6, 7, 1};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const uint8_t *e = b.data() + 40 + 24 * i;
        EXPECT_EQ((uint32_t)keys[i], jex_load_be32(e));
        const int n = 10 - prn[i];
        const uint8_t pin = (n >= 4 && n <= 8) ? (uint8_t)(susp_hash(keys[i], vp.substr(0, n), 1)[0] & 0x3F) : 0x40;
        EXPECT_EQ(pin, e[20]);
        EXPECT_EQ(susp_hash(keys[i], vp.substr(n), 16), std::vector<uint8_t>(e + 4, e + 20));
    }
    /* The fourth denial fills entry 0 again and sends nothing more. */
    EXPECT_EQ(1, QV_Check(h_, kDeniedPasscode, "alice"));
    expect_recovered(of_kind(jts::RK_AUTH), 1);
    EXPECT_EQ(1u, of_kind(jts::RK_SUSPECT).size());
    uint8_t key0[4];
    memcpy(key0, &record()->steal_check[0].key, 4);
    EXPECT_EQ((uint32_t)keys[3], jex_load_be32(key0));
    EXPECT_EQ(1, record()->trycount);
}

TEST_F(E2E, CurrentProtocolDenialsSendNoSuspectReport)
{
    start(server_config({"127.0.0.2"}));
    init_with_secret("111111");
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(1, QV_Check(h_, "1234:999999", "alice"));
    EXPECT_TRUE(of_kind(jts::RK_SUSPECT).empty());
    EXPECT_EQ(0, record()->trycount);
}

/* File version 5 compares the node secret an answer carries (a failure is
 * an invalid server, 24); version 7 checks the answer's MAC (1). */
struct SpoiledCase {
    int version;
    int expect;
};

class SpoiledAnswer : public E2E, public ::testing::WithParamInterface<SpoiledCase> {};

TEST_P(SpoiledAnswer, IsTakenAsDenialAndSticksUntilAnotherResult)
{
    const SpoiledCase c = GetParam();
    start(server_config({"127.0.0.2"}), legacy(c.version));
    init_with_secret("111111");
    jts::Action bad = on_auth(jts::ACCEPT);
    bad.wrong_mac = true;
    srv_->Push(0, bad);
    EXPECT_EQ(c.expect, QV_Check(h_, "1234:222222", "alice"));
    EXPECT_TRUE(has_event(MSGID_ANSWER_CHECK_FAILED));
    /* A later denial on the record reads as the last result did, until an
     * exchange ends with another one (here the skipped name lock). */
    srv_->Push(0, on_auth(jts::DENY));
    EXPECT_EQ(c.expect, QV_Check(h_, kDeniedPasscode, "alice"));
    EXPECT_EQ(0, QV_Lock(h_, "alice"));
    srv_->Push(0, on_auth(jts::DENY));
    EXPECT_EQ(1, QV_Check(h_, kDeniedPasscode, "alice"));
    expect_recovered(of_kind(jts::RK_AUTH), 2);
}

INSTANTIATE_TEST_SUITE_P(FileVersions, SpoiledAnswer,
                         ::testing::Values(SpoiledCase{5, WKM_INVALID_SERVER},
                                           SpoiledCase{7, WKM_ACCESS_DENIED}),
                         [](const ::testing::TestParamInfo<SpoiledCase> &i) {
                             return "Version" + std::to_string(i.param.version);
                         });

TEST_F(E2E, AcceptedAnswerOfferingProtocol5RaisesTheConfiguration)
{
    start(server_config({"127.0.0.2"}), legacy());
    ASSERT_EQ(0, init());
    jts::Action ok = on_auth(jts::ACCEPT);
    ok.high_protocol_version = 5;
    srv_->Push(0, ok);
    EXPECT_EQ(0, QV_Check(h_, "1234:111111", "alice"));
    EXPECT_EQ(WKM_PROTOCOL_CURRENT, agentcfg.protocol_version);
    EXPECT_EQ(5, agentcfg.server_hi_protocol);
    struct stat st;
    EXPECT_EQ(0, stat((dir_ + "/qvstatus.1").c_str(), &st)) << "configuration saved";
    EXPECT_EQ(WKM_PROTOCOL_LEGACY, record()->protocol_version);
    EXPECT_EQ(0, QV_Lock(h_, "alice")) << "no name lock for a legacy record";

    /* A record opened afterwards speaks the current protocol. */
    ASSERT_EQ(0, QV_Close(h_));
    h_ = 0;
    ASSERT_EQ(0, init());
    EXPECT_EQ(0, QV_Check(h_, "1234:222222", "alice"));
    std::vector<jts::Request> auth = of_kind(jts::RK_AUTH);
    ASSERT_EQ(2u, auth.size());
    EXPECT_EQ(2, auth[0].shape);
    EXPECT_EQ(5, auth[1].shape);
    EXPECT_TRUE(of_kind(jts::RK_LOCK_NAME).empty());
}

TEST_F(E2E, MasterSilentSlaveAnswers)
{
    start(server_config({"127.0.0.2", "127.0.0.3"}), legacy());
    jts::Action silent;
    silent.kind = jts::SILENT;
    srv_->SetDefault(0, silent);
    ASSERT_EQ(0, init());
    EXPECT_EQ(0, QV_Check(h_, "1234:111111", "alice"));
    int to_master = 0, to_slave = 0;
    for (const jts::Request &r : of_kind(jts::RK_TIME))
        (r.server == 0 ? to_master : to_slave)++;
    EXPECT_EQ(1, to_master);
    EXPECT_EQ(1, to_slave);
    std::vector<jts::Request> auth = of_kind(jts::RK_AUTH);
    ASSERT_FALSE(auth.empty());
    EXPECT_EQ(1, auth.back().server);
}

TEST_F(E2E, SendMasterSlaveControlKeepsTheRequestOnTheMaster)
{
    setenv("SendMasterSlaveControl", "", 1);
    start(server_config({"127.0.0.2", "127.0.0.3"}), legacy());
    jts::Action silent;
    silent.kind = jts::SILENT;
    srv_->SetDefault(0, silent);
    /* No time limit passes, so the one send is the whole exchange. */
    hold_clock();
    EXPECT_EQ(JEX_ERR_LOOP_LIMIT, init());
    EXPECT_NE(0, h_);
    EXPECT_TRUE(srv_->WaitForRequests(1, 30000));
    EXPECT_EQ(1u, of_kind(jts::RK_TIME).size());
    for (const jts::Request &r : of_kind(jts::RK_TIME))
        EXPECT_EQ(0, r.server);
    unsetenv("SendMasterSlaveControl");
}

} // namespace
