/* Binding of requests to server table entries, by configuration and request kind. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "creadcfg.h"
#include "jxnetsub.h"
#include "jxutil.h"
#include "loadbal.h"
#include "qvproto.h"
#include "test_support.h"

namespace {

// One path serves the whole suite: tracing is sent here once, SetUp empties the file before a test
// or a case, and Traced reads it back.
std::string trace_path()
{
    return jextest::tmp_path("test_jxnetsub_trace");
}

constexpr int kChosen = 3;      // the only entry the chooser can take
constexpr int kAnswered = 6;    // the entry of the last accepted answer
constexpr int kBound = 9;       // where every record starts

// The record starts at entry 9, which has no address, so the index found after a call tells which
// path set it: 3 means the chooser was asked, 6 means the last accepted answer was followed, and 9
// means the binding was left alone.
class Binding : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        jextest::trace_all_to(trace_path());
    }
    static void TearDownTestSuite()
    {
        unlink(trace_path().c_str());
    }

    // Besides running before each test, this is called by the table-driven tests at the top of
    // every case, so it must rebuild all globals and record fields that a case can change.
    void SetUp() override
    {
        memset(&agentcfg, 0, sizeof agentcfg);
        agentcfg.protocol_version = 5;
        agentcfg.wkmmaxreplicas = 15;
        agentcfg.wkmport = 5500;
        agentcfg.server_list_time = 1;
        agentcfg.static_priorities = 1;
        agentcfg.wkm_servers[kChosen].addr = inet_addr("10.0.0.4");
        agentcfg.wkm_servers[kChosen].qvopts_priority = 8;
        // This entry gets an address but keeps priority 0, so under static priorities the chooser
        // has no reason to take it and a result of 6 can come from AuthServer alone.
        agentcfg.wkm_servers[kAnswered].addr = inet_addr("10.0.0.7");
        snprintf(agentcfg.name[kAnswered], sizeof agentcfg.name[kAnswered], "auth-b.example");
        bEvaluateServers = 1;
        AuthSucceed = 0;
        AuthServer = 0;
        memset(&user, 0, sizeof user);
        user.protocol_version = 5;
        user.server_idx = kBound;
        // A count of 5 and a port of 1 are deliberately stale: a reset has to replace both, which
        // lets ExpectReset tell a reset record from an untouched one.
        user.netcount = 5;
        user.DestAddress.sin_port = 1;
        jextest::clear_file(trace_path());
    }

    // The whole text must match, not a part of it, so the expected string has to carry the server
    // name and the full wording.
    static bool Traced(const std::string &text)
    {
        for (const std::string &t : jextest::trace_texts(trace_path()))
            if (t == text)
                return true;
        return false;
    }

    // InitPacket must leave no sends counted, the configured port in network byte order and a
    // destination address of all ones. SetUp leaves different values in all four fields, so none
    // of these checks passes by accident right after it.
    void ExpectReset() const
    {
        EXPECT_EQ(0, user.netcount);
        EXPECT_EQ(AF_INET, user.DestAddress.sin_family);
        EXPECT_EQ(htons(5500), user.DestAddress.sin_port);
        EXPECT_EQ(0xFFFFFFFFu, user.DestAddress.sin_addr.s_addr);
    }

    sUSER user;
};

// The second argument of InitPacket decides whether a new entry is looked for. With 1 the index
// moves from 9 to 3.
TEST_F(Binding, InitPacketCurrentConfigurationAsksTheChooser)
{
    InitPacket(&user, 1);
    EXPECT_EQ(kChosen, user.server_idx);
    ExpectReset();

    user.server_idx = kBound;
    user.netcount = 2;
    InitPacket(&user, 0);  // the entry stays, the send state is reset all the same
    EXPECT_EQ(kBound, user.server_idx);
    ExpectReset();
}

// Under a version 2 configuration a new binding comes from AuthSucceed and AuthServer. Without a
// success the index falls to 0, even when AuthServer still names entry 6.
TEST_F(Binding, InitPacketLegacyConfigurationFollowsTheLastAnswer)
{
    agentcfg.protocol_version = 2;
    const struct { BOOL succeeded; int server; int expect; bool traced; } cases[] = {
        {0, 0, 0, false},           // nothing accepted yet
        {0, kAnswered, 0, false},   // the last datagram judged was rejected
        {1, kAnswered, kAnswered, true},
        {1, 0, 0, true},
    };
    for (const auto &c : cases) {
        SetUp();
        // SetUp has just put the version back to 5, so the legacy setting must be made again after
        // it.
        agentcfg.protocol_version = 2;
        AuthSucceed = c.succeeded;
        AuthServer = c.server;
        InitPacket(&user, 1);
        EXPECT_EQ(c.expect, user.server_idx) << c.succeeded << " " << c.server;
        ExpectReset();
        const std::string name = agentcfg.name[c.server];
        // The first and last rows both end at entry 0; the trace line is what separates falling
        // back to 0 from following an accepted answer of server 0.
        EXPECT_EQ(c.traced, Traced("InitPacket: using server " + name +
                                   " which authenticated successfully previously"));
        EXPECT_TRUE(bEvaluateServers);  // the chooser was never asked
    }
}

// Each row gives the state before BindRequest and the result expected after it. For example, a
// time request on a current record with both flags clear moves the index from 9 to 3, allows
// another server on retry and sets nextauthsame, which then makes an authentication stay on that
// entry.
TEST_F(Binding, RetryTypeAndBindingByRequestKind)
{
    enum { Cur, Leg, Down };  // current record, legacy configuration, downgraded record
    const struct {
        int kind;
        int record;
        // Values put in before the call; secret is passed as the last argument of BindRequest,
        // while the other two are fields of the record.
        QV_BOOL nextauthsame, authretrysame, secret;
        int rc, retry;
        bool new_entry;
        // The two record flags after the call. A refused kind must leave them as they were.
        QV_BOOL nextauthsame_after, authretrysame_after;
    } cases[] = {
        {JEX_KIND_LOCK_NAME, Cur, 0, 0, 1, 0, RETRY_SAME_SERVER, true, 1, 1},
        {JEX_KIND_LOCK_NAME, Cur, 1, 0, 1, 0, RETRY_SAME_SERVER, false, 1, 1},
        {JEX_KIND_AUTH, Cur, 0, 0, 1, 0, RETRY_SAME_SERVER, true, 0, 1},
        {JEX_KIND_AUTH, Cur, 1, 0, 0, 0, RETRY_SAME_SERVER, false, 1, 1},
        {JEX_KIND_CLIENT_AUTH, Cur, 0, 0, 0, 0, RETRY_SAME_SERVER, true, 0, 1},
        {JEX_KIND_NEXT_CODE, Cur, 0, 0, 1, 0, RETRY_SAME_SERVER, false, 0, 0},
        {JEX_KIND_NEW_PIN, Cur, 0, 0, 1, 0, RETRY_SAME_SERVER, false, 1, 0},
        {JEX_KIND_TIME, Cur, 0, 0, 0, 0, RETRY_OTHER_SERVER, true, 1, 0},
        {JEX_KIND_TIME, Cur, 1, 1, 0, 0, RETRY_OTHER_SERVER, true, 1, 1},
        {JEX_KIND_LOG, Cur, 0, 0, 0, 0, RETRY_OTHER_SERVER, true, 0, 0},
        {JEX_KIND_LOG, Cur, 0, 1, 0, 0, RETRY_SAME_SERVER, false, 0, 1},
        {JEX_KIND_SUSPECT, Cur, 0, 0, 0, 0, RETRY_SAME_SERVER, false, 0, 0},
        {JEX_KIND_SHELL, Cur, 1, 1, 0, 0, RETRY_OTHER_SERVER, true, 1, 1},
        {JEX_KIND_CLIENT_LOG, Cur, 1, 1, 0, 0, RETRY_OTHER_SERVER, true, 1, 1},
        {JEX_KIND_CLIENT_USER_CHECK, Cur, 1, 1, 0, 0, RETRY_SAME_SERVER, true, 1, 1},
        {JEX_KIND_CLIENT_ENABLE, Cur, 1, 1, 0, 0, RETRY_SAME_SERVER, true, 1, 1},
        {999, Cur, 0, 0, 0, -1, 0, false, 0, 0},

        {JEX_KIND_LOCK_NAME, Leg, 0, 0, 1, -1, 0, false, 0, 0},
        {JEX_KIND_AUTH, Leg, 1, 0, 1, 0, RETRY_OTHER_SERVER, true, 1, 0},
        {JEX_KIND_AUTH, Leg, 0, 0, 0, 0, RETRY_SAME_SERVER, true, 0, 0},
        {JEX_KIND_CLIENT_AUTH, Leg, 0, 0, 1, 0, RETRY_OTHER_SERVER, true, 0, 0},
        {JEX_KIND_NEXT_CODE, Leg, 0, 0, 1, 0, RETRY_SAME_SERVER, false, 0, 0},
        {JEX_KIND_NEW_PIN, Leg, 0, 0, 1, 0, RETRY_SAME_SERVER, false, 0, 0},
        {JEX_KIND_TIME, Leg, 0, 0, 0, 0, RETRY_OTHER_SERVER, true, 1, 0},
        {JEX_KIND_LOG, Leg, 0, 1, 0, 0, RETRY_SAME_SERVER, false, 0, 1},
        {JEX_KIND_LOG, Leg, 0, 0, 0, 0, RETRY_OTHER_SERVER, true, 0, 0},
        {JEX_KIND_SUSPECT, Leg, 0, 0, 0, 0, RETRY_SAME_SERVER, false, 0, 0},

        {JEX_KIND_AUTH, Down, 1, 1, 1, 0, RETRY_SAME_SERVER, false, 1, 1},
        {JEX_KIND_AUTH, Down, 0, 0, 0, 0, RETRY_SAME_SERVER, false, 0, 0},
        {JEX_KIND_NEXT_CODE, Down, 0, 0, 1, 0, RETRY_SAME_SERVER, false, 0, 0},
        {JEX_KIND_TIME, Down, 0, 0, 0, 0, RETRY_OTHER_SERVER, true, 1, 0},
    };
    for (const auto &c : cases) {
        SetUp();
        if (c.record == Leg) {
            agentcfg.protocol_version = 2;
            AuthSucceed = 1;
            AuthServer = kAnswered;
        }
        // Legacy and downgraded rows both carry record version 2. They differ in that the first
        // also has a version 2 configuration, while the second keeps version 5 and sets the
        // downgraded flag.
        user.protocol_version = c.record == Cur ? 5 : 2;
        user.downgraded = c.record == Down;
        user.nextauthsame = c.nextauthsame;
        user.authretrysame = c.authretrysame;
        // The index a new binding must give: 6 where the legacy configuration follows the last
        // answer, 3 where the chooser is asked.
        const int fresh = c.record == Leg ? kAnswered : kChosen;
        EXPECT_EQ(c.rc, BindRequest(&user, c.kind, c.record != Cur, c.secret)) << c.kind << " record " << c.record;
        // Rows with result -1 expect 0 here, the value SetUp's memset left, so a retry type
        // written before the refusal would show.
        EXPECT_EQ(c.retry, user.retry_type) << c.kind << " record " << c.record;
        EXPECT_EQ(c.new_entry ? fresh : kBound, user.server_idx) << c.kind << " record " << c.record;
        EXPECT_EQ(c.nextauthsame_after, user.nextauthsame) << c.kind << " record " << c.record;
        EXPECT_EQ(c.authretrysame_after, user.authretrysame) << c.kind << " record " << c.record;
        if (c.rc == 0)
            ExpectReset();
        else
            EXPECT_EQ(5, user.netcount);  // a refused kind changes nothing
    }
    EXPECT_EQ(-1, BindRequest(nullptr, JEX_KIND_TIME, 0, 0));
}

// Joins two steps that the table tests apart: the flag set by the time request must hold the
// authentication on whatever entry the record has by then, not on the one first chosen.
TEST_F(Binding, TimeRequestThenAuthenticationKeepTheEntry)
{
    ASSERT_EQ(0, BindRequest(&user, JEX_KIND_TIME, 0, 1));
    EXPECT_EQ(kChosen, user.server_idx);
    user.server_idx = kAnswered;  // the answer came from another entry's address
    ASSERT_EQ(0, BindRequest(&user, JEX_KIND_AUTH, 0, 1));
    // Index 3 here would mean that the chooser had been asked again and the entry that really
    // answered was lost.
    EXPECT_EQ(kAnswered, user.server_idx);
    EXPECT_EQ(RETRY_SAME_SERVER, user.retry_type);
}

}  // namespace
