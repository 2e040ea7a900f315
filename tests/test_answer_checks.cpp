/* Answer checks: a delivered node secret stored, node secret and MAC comparisons. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "creadcfg.h"
#include "jex_bytes.h"
#include "jex_seams.h"
#include "jxmgt.h"
#include "jxmgtsub_checks.h"
#include "jxtrace.h"
#include "jxutil.h"
#include "proto_mac.h"
#include "qvdiskio.h"
#include "test_support.h"
#include "udpmsg_legacy.h"

namespace {

const char kHeld[17] = "HeldNodeSecret!!";
const char kNew[17] = "DeliveredSecret.";

std::vector<std::string> g_events;
void capture(int, const char *line)
{
    g_events.push_back(line);
}

class AnswerChecks : public ::testing::Test {
protected:
    char dir[jextest::tmp_template_size];
    sUSER *u;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(jextest::make_config_dir(dir, sizeof dir, jextest::tmp_template("jexck").c_str()));
        // A catalogue that shows the insert of the answer-check event.
        ASSERT_NO_FATAL_FAILURE(jextest::make_catalogue(dir, "$set 1\n1011 answer check failed: %1\n"));

        set_defaults();
        snprintf(agentcfg.wkmservice, sizeof agentcfg.wkmservice, "%s", "jexsvc");
        jex_node_secret_forget();
        g_events.clear();
        jex_set_syslog_hook(capture);

        u = new sUSER;
        memset(u, 0, sizeof *u);
        u->protocol_version = 2;
        u->mgtState = MGT_AUTH_REQ;
        u->msg_type = 101;
        u->net_addr.sin_addr.s_addr = inet_addr("127.0.0.9");
        u->net_addr.sin_port = htons(40001);
        for (int i = 0; i < 508; ++i) {
            u->respmsg.bytes[i] = (unsigned char)(i * 7 + 1);
            u->unencrypted_req.bytes[i] = (unsigned char)(i * 3 + 2);
        }
    }

    void TearDown() override
    {
        delete u;
        jex_set_syslog_hook(nullptr);
        jex_node_secret_forget();
        jextest::remove_config_dir(dir);
    }

    // Writes the node secret file; the request in flight is then built
    // (the builders record what they find) only when `built` is set.
    void hold(const char *secret, bool built = true)
    {
        ASSERT_EQ(put_node_secret((char *)secret), 0);
        jex_node_secret_forget();
        if (built)
            (void)record_request_secret(u);
    }

    void remove_secret_file()
    {
        std::string cmd = std::string("rm -f ") + dir + "/jexsvc";
        ASSERT_EQ(system(cmd.c_str()), 0);
        jex_node_secret_forget();
    }

    void set_status(QV_I32 status)
    {
        u->status = status;
        jex_store_be32(u->respmsg.bytes + 8, (uint32_t)status);
    }

    // The node secret that the process now holds, or "" when none.
    std::string held_secret()
    {
        jex_node_secret_forget();
        char s[16];
        if (get_node_secret(s) != 0)
            return "";
        return std::string(s, 16);
    }
};

TEST_F(AnswerChecks, DeliveredNodeSecretIsStoredFromItsField)
{
    struct Case {
        int record_version;
        QV_I32 status;
        int field;  // offset of the stored bytes, -1 none stored
    } cases[] = {
        {2, 0, 76}, {2, 25, 76}, {2, 2, 16}, {2, 5, 32}, {2, 6, -1}, {2, 7, -1},
        {5, 25, 76}, {5, 2, 16}, {5, 5, 32},
        // A current-protocol answer with status 0 ends its checked part at
        // byte 32: bytes 76..91 are unchecked fill and are not stored.
        {5, 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "v" << c.record_version << " status " << c.status);
        std::string cmd = std::string("rm -f ") + dir + "/jexsvc";
        ASSERT_EQ(system(cmd.c_str()), 0);
        jex_node_secret_forget();
        u->protocol_version = (QV_CHAR)c.record_version;
        set_status(c.status);
        if (c.field >= 0)
            memcpy(u->respmsg.bytes + c.field, kNew, 16);
        u->wantsecret = 1;
        receiveNodeSecret(u);
        EXPECT_EQ(u->wantsecret, 0);
        EXPECT_EQ(held_secret(), c.field >= 0 ? std::string(kNew, 16) : std::string());
    }

    // Not asked for: nothing is stored.
    jex_node_secret_forget();
    std::string cmd = std::string("rm -f ") + dir + "/jexsvc";
    ASSERT_EQ(system(cmd.c_str()), 0);
    set_status(0);
    u->wantsecret = 0;
    receiveNodeSecret(u);
    EXPECT_EQ(held_secret(), "");
}

TEST_F(AnswerChecks, NodeSecretComparison)
{
    struct Case {
        QV_I32 status;
        int field;   // where the held secret is placed, -1 nowhere
        bool fails;
    } cases[] = {
        {0, 76, false}, {25, 76, false}, {2, 16, false}, {5, 32, false},
        {0, -1, true},  {2, 76, true},   {5, 16, true},
        {6, 76, true},  {7, 76, true},   {10, 76, true}, {26, 76, true},
    };
    hold(kHeld);
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "status " << c.status << " field " << c.field);
        for (int i = 0; i < 124; ++i)
            u->respmsg.bytes[i] = (unsigned char)(i * 7 + 1);
        set_status(c.status);
        if (c.field >= 0)
            memcpy(u->respmsg.bytes + c.field, kHeld, 16);
        u->wkmRet = 150;
        g_events.clear();
        compareNodeSecrets(u);
        EXPECT_EQ(u->status, c.fails ? 1 : c.status);
        EXPECT_EQ(u->wkmRet, c.fails ? 24 : 150);
        ASSERT_EQ(g_events.size(), c.fails ? 1u : 0u);
        if (c.fails) {
            EXPECT_NE(g_events[0].find("answer check failed: Node Secret"), std::string::npos) << g_events[0];
        }
    }

    // Without a node secret the answer stands.
    remove_secret_file();
    (void)record_request_secret(u);
    set_status(7);
    g_events.clear();
    compareNodeSecrets(u);
    EXPECT_EQ(u->status, 7);
    EXPECT_TRUE(g_events.empty());
}

typedef void (*MacFn)(const unsigned char *, const struct in_addr, const unsigned short, const WKM_MSG *,
                      const WKM_MSG_ALL *, unsigned char *);

TEST_F(AnswerChecks, MacComparison)
{
    struct Case {
        QV_U32 mgt;
        QV_I32 status;
        MacFn fn;    // the MAC the answer carries; null: it carries garbage
        int field;
        bool fails;
    } cases[] = {
        {MGT_AUTH_REQ, 0, vQV_WKM_REQ_AUTH_OK_MAC, 76, false},
        {MGT_AUTH_REQ, 2, vQV_WKM_REQ_AUTH_2_STEP_MAC, 16, false},
        {MGT_AUTH_REQ, 5, vQV_WKM_REQ_AUTH_2_STEP_MAC, 32, false},
        {MGT_AUTH_REQ, 0, nullptr, 76, true},
        {MGT_AUTH_REQ, 0, vQV_WKM_REQ_AUTH_2_STEP_MAC, 76, true},  // MAC of another kind
        {MGT_AUTH_REQ, 6, vQV_WKM_REQ_AUTH_OK_MAC, 76, true},      // no MAC exists for it
        {MGT_AUTH_REQ, 25, nullptr, 76, false},
        {MGT_AUTH_REQ, 7, nullptr, 76, false},
        {MGT_NEXT_CODE_REQ, 0, vQV_WKM_NEXT_CODE_MAC, 76, false},
        {MGT_NEXT_CODE_REQ, 0, nullptr, 76, true},
        {MGT_NEW_PIN_REQ, 6, vQV_WKM_NEW_PIN_MAC, 76, false},
        {MGT_NEW_PIN_REQ, 6, vQV_WKM_NEXT_CODE_MAC, 76, true},
        {MGT_NEW_PIN_REQ, 25, nullptr, 76, false},
        {MGT_LOG_REQ, 0, nullptr, 76, true},  // no function: no MAC can match
    };
    hold(kHeld);
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "mgt " << c.mgt << " status " << c.status);
        for (int i = 12; i < 124; ++i)
            u->respmsg.bytes[i] = (unsigned char)(i * 7 + 1);
        u->mgtState = c.mgt;
        set_status(c.status);
        if (c.fn != nullptr) {
            unsigned char mac[8];
            c.fn((const unsigned char *)kHeld, u->net_addr.sin_addr, u->net_addr.sin_port,
                 (const WKM_MSG *)&u->unencrypted_req, &u->respmsg, mac);
            memcpy(u->respmsg.bytes + c.field, mac, 8);
        }
        g_events.clear();
        compareMAC(u);
        EXPECT_EQ(u->status, c.fails ? 1 : c.status);
        ASSERT_EQ(g_events.size(), c.fails ? 1u : 0u);
        if (c.fails) {
            EXPECT_NE(g_events[0].find("answer check failed: MAC"), std::string::npos) << g_events[0];
        }
    }
}

TEST_F(AnswerChecks, MacCheckWithoutNodeSecretFails)
{
    char buf[8];
    EXPECT_EQ(getMAC(u, buf), 0);
    for (QV_I32 status : {0, 25}) {
        set_status(status);
        u->wkmRet = 150;
        compareMAC(u);
        EXPECT_EQ(u->status, 1);
        EXPECT_EQ(u->wkmRet, 150) << "a MAC failure leaves wkmRet";
    }
    hold(kHeld);
    set_status(7);
    memset(buf, 0x55, sizeof buf);
    EXPECT_EQ(getMAC(u, buf), 1);
    for (char b : buf)
        EXPECT_EQ((unsigned char)b, 0x55) << "no function for the status: buffer not written";
}

// The checks judge an answer by the node secret its request was built with:
// a file that appears, is replaced or goes away after the request went out
// (another process of the host stores one) changes nothing.
TEST_F(AnswerChecks, NodeSecretOfTheRequestNotOfTheFileDecides)
{
    struct Case {
        const char *name;
        const char *at_build;  // node secret file when the request is built, null none
        const char *at_answer; // and when its answer is checked, null none
    } cases[] = {
        {"file appears after the send", nullptr, kNew},
        {"file replaced after the send", kHeld, kNew},
        {"file removed after the send", kHeld, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        remove_secret_file();
        if (c.at_build != nullptr)
            hold(c.at_build);
        else
            (void)record_request_secret(u);
        remove_secret_file();
        if (c.at_answer != nullptr)
            hold(c.at_answer, false);
        const bool held = c.at_build != nullptr;

        // Node secret comparison: the answer carries the build's secret, or,
        // when none was held then, one that differs from the file's.
        u->mgtState = MGT_AUTH_REQ;
        set_status(0);
        memcpy(u->respmsg.bytes + 76, held ? c.at_build : kHeld, 16);
        u->wkmRet = 150;
        g_events.clear();
        compareNodeSecrets(u);
        EXPECT_EQ(u->status, 0) << "matches the build's secret, or none was held";
        EXPECT_EQ(u->wkmRet, 150);
        EXPECT_TRUE(g_events.empty());

        // MAC of a next-tokencode answer, under the build's secret, or, when
        // none was held then, under the file's.
        u->mgtState = MGT_NEXT_CODE_REQ;
        set_status(0);
        unsigned char mac[8];
        vQV_WKM_NEXT_CODE_MAC((const unsigned char *)(held ? c.at_build : kNew), u->net_addr.sin_addr,
                              u->net_addr.sin_port, (const WKM_MSG *)&u->unencrypted_req, &u->respmsg, mac);
        memcpy(u->respmsg.bytes + 76, mac, 8);
        char buf[8];
        EXPECT_EQ(getMAC(u, buf), held ? 1 : 0);
        g_events.clear();
        compareMAC(u);
        EXPECT_EQ(u->status, held ? 0 : 1) << "without a node secret at the build no MAC can be checked";
        EXPECT_EQ(g_events.size(), held ? 0u : 1u);
    }

    // The record goes with the request: forgetting it is "none held".
    hold(kHeld);
    forget_request_secret(u);
    char buf[8];
    EXPECT_EQ(getMAC(u, buf), 0);
    for (char b : u->reqsecret)
        EXPECT_EQ(b, 0);
}

}  // namespace
