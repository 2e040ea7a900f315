/* Request and answer segments, and the merge of a server list into the table. */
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
#include "jxtrace.h"
#include "jxutil.h"
#include "loadbal.h"
#include "loadbal_segs.h"
#include "qvproto.h"
#include "test_support.h"

namespace {

QV_U32 A(int n)
{
    return inet_addr(("10.0.0." + std::to_string(n)).c_str());
}

// Filled by capture() through the syslog hook and shared by the whole run. SetUp empties it, and a
// test that counts events after earlier steps has to clear it again first.
std::vector<std::string> g_events;
void capture(int, const char *line)
{
    g_events.push_back(line);
}

// Events whose catalogue text starts with "E<number>", with their inserts.
std::vector<std::string> events(int number)
{
    std::vector<std::string> out;
    std::string tag = "DIVIDEZA: E" + std::to_string(number) + " ";
    for (const std::string &e : g_events)
        if (e.compare(0, tag.size(), tag) == 0)
            out.push_back(e.substr(tag.size()));
    return out;
}

// One server of a list as a test writes it. Alias values of 0 stand for unused alias places, so {}
// gives an entry without aliases.
struct ListEntry {
    QV_U32 address;
    unsigned char bit_sw, status;
    QV_U32 alias[3];
};

// Lays answer segments into respmsg one after another.
class Answer {
public:
    // Clearing the whole answer also resets the segment count in byte 108. A second Answer on the
    // same sUSER therefore starts afresh at byte 116, and the earlier one must not be written to
    // after that.
    explicit Answer(sUSER *u) : u_(u) { memset(u->respmsg.bytes, 0, sizeof u->respmsg.bytes); }

    // Writes an 8-byte header at pos_, moves pos_ past header and body, and returns the start of
    // the zeroed body. There is no bound check here: the segment area runs from byte 116 to 436,
    // and the caller has to keep within it. The ids, modifier and length are parameters so that
    // tests can make each of them wrong.
    unsigned char *seg(int type, int length, int modifier = 1, char id1 = 'A', char id2 = 'B')
    {
        unsigned char *h = u_->respmsg.bytes + pos_;
        h[0] = (unsigned char)id1;
        h[1] = (unsigned char)type;
        h[2] = (unsigned char)modifier;
        h[3] = (unsigned char)id2;
        // The length counts the body without its header and is stored in one byte, so 255 is the
        // largest a test can give.
        h[4] = (unsigned char)length;
        pos_ += 8 + (size_t)length;
        u_->respmsg.bytes[108] = (unsigned char)++count_;
        return h + 8;
    }

    // The body holds the list time at offset 8 and entries of 20 bytes from offset 12, so the
    // regular 232 bytes have room for 11 entries (12 + 11 * 20). A different length changes only
    // the header and the position of the next segment, not where the entries are written.
    void list(QV_U32 time_changed, const std::vector<ListEntry> &entries, int length = 232, int modifier = 1)
    {
        unsigned char *b = seg(1, length, modifier);
        jex_store_be32(b + 8, time_changed);
        for (size_t k = 0; k < entries.size(); ++k) {
            unsigned char *e = b + 12 + 20 * k;
            jex_store_addr(e, entries[k].address);
            e[4] = entries[k].bit_sw;
            e[5] = entries[k].status;
            for (int j = 0; j < 3; ++j)
                jex_store_addr(e + 8 + 4 * j, entries[k].alias[j]);
        }
    }

    // The name field is bytes 24 to 87 of the body, which is where the regular length of 88 comes
    // from. A name of 64 characters fills it and leaves no terminating zero.
    void status(QV_U32 address, unsigned char status, unsigned char bit_sw, const char *name, int length = 88)
    {
        unsigned char *b = seg(2, length);
        jex_store_addr(b, address);
        b[4] = status;
        b[5] = bit_sw;
        memcpy(b + 24, name, strnlen(name, 64));
    }

    void capability(const char *release, int length = 128)
    {
        unsigned char *b = seg(4, length);
        memcpy(b + 4, release, 4);
    }

    // Makes the count disagree with the segments really written. Call it after the last seg(),
    // because seg() stores its own count again.
    void set_count(int n) { u_->respmsg.bytes[108] = (unsigned char)n; }
    size_t pos() const { return pos_; }

private:
    sUSER *u_;
    size_t pos_ = 116;
    int count_ = 0;
};

// The code under test works on the global agentcfg, so SetUp puts the table, the list time and the
// marks back to a known state before each test. Tests that loop over cases have to restore what
// the previous round changed.
class Segments : public ::testing::Test {
protected:
    char dir[jextest::tmp_template_size];
    sUSER *u;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(jextest::make_config_dir(dir, sizeof dir, jextest::tmp_template("jexsg").c_str()));
        // Each catalogue text consists of its own number and the first insert, for example "E1034
        // %1". That lets events() recognise a message and compare its insert without depending on
        // real wording.
        std::string cat = "$set 1\n";
        for (int n = 1001; n <= 1048; ++n)
            cat += std::to_string(n) + " E" + std::to_string(n) + " %1\n";
        ASSERT_NO_FATAL_FAILURE(jextest::make_catalogue(dir, cat));

        set_defaults();
        agentcfg.protocol_version = 5;
        // With 100 as the stored time, a list stamped 101 counts as newer and is merged, while one
        // stamped 100 is not.
        agentcfg.server_list_time = 100;
        // Marks the capabilities as known, so that add_request_segs() does not add a capability
        // request unless a test sets this back to 0.
        agentcfg.segment_modifications[1] = 1;
        bNeedListOfServers = 0;
        table({A(1), A(2), A(3)});
        g_events.clear();
        jex_set_syslog_hook(capture);

        u = new sUSER;
        memset(u, 0, sizeof *u);
        u->protocol_version = 5;
    }

    void TearDown() override
    {
        delete u;
        jex_set_syslog_hook(nullptr);
        jextest::remove_config_dir(dir);
    }

    // Table of plain configuration-file entries with these addresses (0 a hole).
    void table(const std::vector<QV_U32> &addrs)
    {
        // Clearing the full arrays, not just the slots about to be filled, removes entries,
        // aliases and names that an earlier round of a looping test left behind.
        memset(agentcfg.wkm_servers, 0, sizeof agentcfg.wkm_servers);
        memset(agentcfg.name, 0, sizeof agentcfg.name);
        for (size_t i = 0; i < addrs.size(); ++i) {
            agentcfg.wkm_servers[i].addr = addrs[i];
            if (addrs[i] != 0)
                agentcfg.wkm_servers[i].addr_status = ADDR_FROM_QVCONF | ADDR_VERIFIED;
        }
        // Counts holes as well: it is the end of the used part of the table, not the number of
        // servers.
        agentcfg.wkmmaxreplicas = (QV_I32)addrs.size();
        refresh_server_addr(-1);
    }

    // Returns a reference into the global table, so assignments through S() change the entry
    // itself. A test that wants to compare later has to take a copy.
    WKM_SRVR_INFO &S(int i) { return agentcfg.wkm_servers[i]; }
};

// ---- Request segments -------------------------------------------------------

TEST_F(Segments, RequestCarriesTheSegmentsTheTableCallsFor)
{
    const unsigned char kList[8] = {'A', 1, 1, 'B', 0, 0, 0, 0};
    const unsigned char kStatus[8] = {'A', 2, 1, 'B', 8, 0, 0, 0};
    const unsigned char kCap[16] = {'A', 4, 1, 'B', 8, 0, 0, 0};
    // The expected segments stand in the order they are sent: list, status, capability. A list
    // time of 0 or the need flag calls for a list; an unconfirmed master or a missing name calls
    // for a status; cap_known 0 calls for capabilities. An unconfirmed master sends a zero address
    // in its status request. An empty vector is a placeholder for a status request that carries
    // the entry's address, filled in by the loop.
    struct Case {
        const char *what;
        QV_U32 list_time;
        QV_BOOL need_list;
        QV_UCHAR addr_status;
        const char *name;
        QV_UCHAR cap_known;
        std::vector<std::vector<unsigned char>> segs;
    } cases[] = {
        {"fresh configuration, unconfirmed master", 0, 0, ADDR_MASTER_SLAVE, "", 0,
         {{kList, kList + 8},
          {'A', 2, 1, 'B', 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
          {kCap, kCap + 16}}},
        {"list wanted", 100, 1, ADDR_VERIFIED, "named", 1, {{kList, kList + 8}}},
        {"confirmed entry without a name", 100, 0, ADDR_VERIFIED, "", 1, {{}}},
        {"nothing to ask", 100, 0, ADDR_VERIFIED, "named", 1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        agentcfg.server_list_time = c.list_time;
        bNeedListOfServers = c.need_list;
        u->server_idx = 1;
        S(1).addr_status = c.addr_status;
        snprintf(agentcfg.name[1], sizeof agentcfg.name[1], "%s", c.name);
        agentcfg.segment_modifications[1] = c.cap_known;
        // The pattern shows how far the function writes. The area is 320 bytes from 132 up to 452,
        // and what lies behind the last expected segment must still read 0xCC at the end.
        memset(u->reqmsg.bytes + 132, 0xCC, 320);
        u->reqmsg.bytes[124] = 0;

        std::vector<std::vector<unsigned char>> want = c.segs;
        for (auto &s : want)
            if (s.empty()) {  // status request naming entry 1 by address
                s.assign(kStatus, kStatus + 8);
                // Brings the segment to 16 bytes: the 8-byte header, 4 zero bytes, and the address
                // of entry 1 at offset 12.
                s.resize(12, 0);
                s.resize(16);
                jex_store_addr(s.data() + 12, A(2));
            }
        EXPECT_EQ(add_request_segs(u), 0);
        EXPECT_EQ(u->reqmsg.bytes[124], want.size());
        size_t pos = 132;
        for (const auto &s : want) {
            EXPECT_EQ(std::vector<unsigned char>(u->reqmsg.bytes + pos, u->reqmsg.bytes + pos + s.size()), s);
            pos += s.size();
        }
        for (size_t i = pos; i < 452; ++i)
            ASSERT_EQ(u->reqmsg.bytes[i], 0xCC) << "random fill kept at " << i;
    }
}

TEST_F(Segments, RequestSegmentsGoBehindThoseAlreadyCounted)
{
    agentcfg.server_list_time = 0;
    // A confirmed and named entry 0 needs no status request, and SetUp marked the capabilities as
    // known. The list is thus the one segment to be added, which takes the count from 1 to 2.
    S(0).addr_status = ADDR_VERIFIED;
    snprintf(agentcfg.name[0], sizeof agentcfg.name[0], "named");
    set_seghdr((WKM_SEG_HDR *)(u->reqmsg.bytes + 132), SEG_IDENTIFY_CLIENT);
    u->reqmsg.bytes[124] = 1;
    add_request_segs(u);
    EXPECT_EQ(u->reqmsg.bytes[124], 2);
    EXPECT_EQ(u->reqmsg.bytes[132 + 4], 16);
    // The first segment takes 24 bytes, 8 of header and 16 of body, so the new header starts at
    // 156 and its type is the byte after that.
    EXPECT_EQ(u->reqmsg.bytes[132 + 24 + 1], SEG_SERVER_LIST);

    // A count that claims more than the area holds adds nothing.
    memset(u->reqmsg.bytes + 132, 0xFF, 320);
    u->reqmsg.bytes[124] = 200;
    add_request_segs(u);
    EXPECT_EQ(u->reqmsg.bytes[124], 200);
}

// ---- The walk over answer segments ------------------------------------------

TEST_F(Segments, EverySegmentOfAnAnswerIsApplied)
{
    // The 320-byte area holds a list with a short segment behind it, or a
    // status and a capability segment.
    Answer a(u);
    // The first three entries match the table and the fourth is new. The list takes 116 to 356 and
    // the short segment behind it ends at 380, inside the area.
    a.list(200, {{A(1), 0, 1, {0, 0, 0}}, {A(2), 0, 1, {0, 0, 0}}, {A(3), 0, 1, {0, 0, 0}},
                 {A(9), BIT_SW_PRIMARY, 1, {A(90), 0, 0}}});
    a.seg(SEG_IDENTIFY_CLIENT, 16);
    EXPECT_EQ(get_response_segs(u), 0);
    EXPECT_EQ(agentcfg.server_list_time, 200u);
    EXPECT_EQ(agentcfg.wkmmaxreplicas, 4);
    EXPECT_EQ(S(3).addr, A(9));
    // An exact comparison: a server learnt from a list must not carry the configuration-file mark.
    // Its alias lands in slot 1, as slot 0 is not used for list aliases.
    EXPECT_EQ(S(3).addr_status, ADDR_VERIFIED | ADDR_PRIMARY);
    EXPECT_EQ(S(3).aliases[1], A(90));
    EXPECT_EQ(S(3).alias_mask[1], ALIAS_FROM_LIST);
    EXPECT_EQ(std::string(server_addr[3]), "10.0.0.9");
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(jex_load_addr(u->respmsg.bytes + 116 + 20 + 20 * k), 0u) << "matched list entries are cleared";

    Answer b(u);
    b.status(A(9), 3, 0, "nine.example");  // names the server the list added
    b.capability("R7.1");
    EXPECT_EQ(get_response_segs(u), 0);
    EXPECT_EQ(S(3).server_status_from_server, 3);
    EXPECT_EQ(std::string(agentcfg.name[3]), "nine.example");
    // A release that differs from the stored one switches these segment types on and leaves type 3
    // off.
    for (int k : {1, 2, 4, 6, 7})
        EXPECT_EQ(agentcfg.segment_modifications[k], 1);
    EXPECT_EQ(agentcfg.segment_modifications[3], 0);
    EXPECT_EQ(0, memcmp(agentcfg.server_release_from_server, "R7.1", 4));
    EXPECT_EQ(agentcfg.received_server_capabilities, 1);

    // The same release again: nothing to record.
    agentcfg.received_server_capabilities = 0;
    Answer c(u);
    c.capability("R7.1");
    EXPECT_EQ(get_response_segs(u), 0);
    EXPECT_EQ(agentcfg.received_server_capabilities, 0);
}

// The list ends at byte 356 and the next header at 364, so a body of 72 ends exactly at 436 and is
// accepted, while 73 reaches 437 and fails. With a count of 3 the third header would start at 436,
// where nothing may follow. Segments are applied one by one, so an error further on does not undo
// the list before it.
TEST_F(Segments, InvalidSegmentStopsTheWalk)
{
    struct Case {
        const char *what;
        int second_len;  // length of the segment behind the list
        char id1, id2;
        bool third;      // one more header right behind the second
        int result;
    } cases[] = {
        {"body ends at byte 436", 72, 'A', 'B', false, 0},
        {"body ends beyond byte 436", 73, 'A', 'B', false, -1},
        {"header beyond byte 436", 72, 'A', 'B', true, -1},
        {"bad first id", 8, 'X', 'B', false, -1},
        {"bad second id", 8, 'A', 'b', false, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The previous round stored 300. Without this reset the list stamped 300 would no longer
        // be newer and would not be merged into the rebuilt table.
        agentcfg.server_list_time = 100;
        table({A(1), A(2), A(3)});
        Answer a(u);
        a.list(300, {{A(1), 0, 1, {}}, {A(2), 0, 1, {}}, {A(3), 0, 1, {}}, {A(4), 0, 1, {}}});
        a.seg(SEG_IDENTIFY_CLIENT, c.second_len, 1, c.id1, c.id2);
        if (c.third)
            a.set_count(3);
        EXPECT_EQ(get_response_segs(u), c.result);
        EXPECT_EQ(agentcfg.server_list_time, 300u) << "the list before stays applied";
        EXPECT_EQ(S(3).addr, A(4));
    }

    // A count far above what the area holds: the walk stops at the end.
    Answer a(u);
    a.seg(SEG_NAMELOCK_KEY, 0);
    a.set_count(255);
    // The literal is split because a hex escape takes in every hex digit that follows, so "\x01B"
    // would be read as one character. The 39 headers without a body fill 124 to 436 exactly, and
    // the next one would start at the end of the area.
    for (size_t p = 124; p < 436; p += 8)
        memcpy(u->respmsg.bytes + p, "A\x05\x01" "B\x00\x00\x00\x00", 8);
    EXPECT_EQ(get_response_segs(u), -1);
}

TEST_F(Segments, WrongModifierOrLengthIsSkipped)
{
    struct Case {
        const char *what;
        int type, length, modifier;
    } cases[] = {
        {"list of 231", 1, 231, 1}, {"list of 233", 1, 233, 1}, {"list modifier 2", 1, 232, 2},
        {"status of 87", 2, 87, 1}, {"status modifier 0", 2, 88, 0},
        {"capability of 127", 4, 127, 1}, {"capability modifier 3", 4, 128, 3},
        {"unknown type 5", 5, 16, 1}, {"unknown type 9", 9, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Goes back to 1 only if the R2.0 segment behind the skipped one is processed. From the
        // second round with room on, R2.0 is already the stored release, so the test also expects
        // the mark to be set when the release is unchanged.
        agentcfg.segment_modifications[2] = 0;
        bNeedListOfServers = 1;
        Answer a(u);
        unsigned char *body = a.seg(c.type, c.length, c.modifier);
        // These three writes have to come before the next seg(). In the case of length 0 they fall
        // on the headers that follow, and seg() then stores the ids, type, modifier and length
        // over them.
        jex_store_be32(body + 8, 999);  // a newer list time, if it were read
        jex_store_addr(body, A(2));     // a known server, if it were read
        memcpy(body + 4, "R1.0", 4);    // a new release, if it were read
        // The walk goes on right behind the skipped segment.
        a.seg(SEG_IDENTIFY_CLIENT, 0);
        // A capability segment needs 136 bytes. After the status of 87 the position is 219, and
        // 219 + 136 = 355 fits; after a list of 231 it is 363, which leaves too little.
        bool room = a.pos() + 136 <= 436;
        if (room)
            a.capability("R2.0");
        EXPECT_EQ(get_response_segs(u), 0);
        EXPECT_EQ(bNeedListOfServers, 1) << "the list is asked for again";
        EXPECT_EQ(agentcfg.server_list_time, 100u);
        EXPECT_EQ(agentcfg.name[1][0], 0);
        EXPECT_EQ(agentcfg.segment_modifications[2], room ? 1 : 0);
        EXPECT_NE(0, memcmp(agentcfg.server_release_from_server, "R1.0", 4));
    }
}

// The list time equals the stored 100, so the answer settles the request without a merge: A(7) is
// not added and A(2) and A(3) are not deleted.
TEST_F(Segments, ListThatIsNotNewerOnlyClearsTheWish)
{
    bNeedListOfServers = 1;
    Answer a(u);
    a.list(100, {{A(7), 0, 1, {}}});
    EXPECT_EQ(get_response_segs(u), 0);
    EXPECT_EQ(bNeedListOfServers, 0);
    EXPECT_EQ(agentcfg.wkmmaxreplicas, 3);
    EXPECT_EQ(S(1).addr, A(2)) << "entries not named by the list stay";
}

TEST_F(Segments, StatusOfAServerNamedByAddress)
{
    char longname[65];
    memset(longname, 'n', 64);
    longname[64] = 0;
    Answer a(u);
    a.status(A(3), 2, 0, longname);
    a.status(A(8), 1, 0, "nobody");
    a.status(0, 1, 0, "zero");  // would describe an empty entry
    // Makes entry 3 an empty slot inside the table. A lookup of address 0 would find it, which is
    // what the third status tries to provoke.
    agentcfg.wkm_servers[3].addr = 0;
    agentcfg.wkmmaxreplicas = 4;
    EXPECT_EQ(get_response_segs(u), 0);
    EXPECT_EQ(S(2).server_status_from_server, 2);
    // The 64 characters arrive without a terminator, and 63 of them are kept so that the stored
    // name is still a terminated string.
    EXPECT_EQ(std::string(agentcfg.name[2]), std::string(63, 'n'));
    EXPECT_EQ(S(2).server_status & SRVR_UNAVAILABLE, SRVR_UNAVAILABLE);
    EXPECT_EQ(agentcfg.name[3][0], 0);
    EXPECT_EQ(S(3).server_status_from_server, 0);
}

TEST_F(Segments, SelfStatus)
{
    // Puts entry e into the state in which a self status is accepted: a master or slave from the
    // configuration file, not yet confirmed. The two aliases are there to show whether the call
    // changes them.
    auto master = [&](int e) {
        S(e).addr_status = ADDR_MASTER_SLAVE | ADDR_FROM_QVCONF;
        S(e).aliases[0] = A(50);
        S(e).alias_mask[0] = ALIAS_FROM_QVOPTS;
        S(e).aliases[1] = A(11);
        S(e).alias_mask[1] = ALIAS_FROM_QVCONF;
        u->server_idx = e;
    };

    // Only an unconfirmed master or slave of the configuration file takes
    // it: any other entry stays as it is.
    const struct {
        const char *what;
        QV_UCHAR addr_status;
    } kept[] = {
        {"confirmed by the configuration file", ADDR_FROM_QVCONF | ADDR_VERIFIED},
        {"learnt from a server list", ADDR_VERIFIED | ADDR_PRIMARY},
        {"without the master or slave mark", ADDR_FROM_QVCONF},
        {"master confirmed before", ADDR_MASTER_SLAVE | ADDR_FROM_QVCONF | ADDR_VERIFIED},
        {"master from the options file", ADDR_MASTER_SLAVE | ADDR_FROM_QVCONF | ADDR_FROM_QVOPTS},
        {"duplicate master", ADDR_MASTER_SLAVE | ADDR_FROM_QVCONF | ADDR_DUP},
    };
    u->server_idx = 0;
    WKM_SRVR_INFO before;
    for (const auto &k : kept) {
        SCOPED_TRACE(k.what);
        S(0).addr_status = k.addr_status;
        before = S(0);
        Answer a1(u);
        // Reports A(20) while the entry holds A(1). If the status were taken, the entry would
        // change its address and flags, and the comparison of the whole structure would fail.
        a1.status(A(20), 1, BIT_SW_SELF | BIT_SW_PRIMARY, "x");
        get_response_segs(u);
        EXPECT_EQ(0, memcmp(&before, &S(0), sizeof before));
    }

    // Address 0 would empty the entry: skipped.
    master(0);
    before = S(0);
    Answer a2(u);
    a2.status(0, 1, BIT_SW_SELF | BIT_SW_PRIMARY, "x");
    get_response_segs(u);
    EXPECT_EQ(0, memcmp(&before, &S(0), sizeof before));

    // Its own address: confirmed, aliases unchanged.
    Answer a3(u);
    a3.status(A(1), 1, BIT_SW_SELF | BIT_SW_PRIMARY, "x");
    get_response_segs(u);
    EXPECT_EQ(S(0).addr, A(1));
    // The new flags are added to the ones already there. As the address does not change, alias 0
    // keeps A(50) and is not replaced by the entry's own address.
    EXPECT_EQ(S(0).addr_status, before.addr_status | ADDR_VERIFIED | ADDR_AUTODETECT | ADDR_PRIMARY);
    EXPECT_EQ(0, memcmp(S(0).aliases, before.aliases, sizeof before.aliases));
    EXPECT_EQ(agentcfg.name[0][0], 0) << "the name of a self status is not used";
}

// Entry 1 is at A(2) and learns that its real address is A(5), which entry 4 already holds. Entry
// 1 takes A(5), keeps A(2) as alias 0, and takes over the priority, status bits and aliases of
// entry 4. Entry 4 stays in the table, marked as a duplicate and unavailable, so the indexes of
// other entries do not shift.
TEST_F(Segments, SelfStatusMovesTheEntryAndMergesTheDuplicate)
{
    table({A(1), A(2), A(3), A(4), A(5)});
    S(1).addr_status = ADDR_MASTER_SLAVE | ADDR_FROM_QVCONF;
    S(1).server_status = SRVR_SUSPENDED;
    S(1).aliases[1] = A(30);
    S(1).alias_mask[1] = ALIAS_FROM_QVCONF;
    S(4).qvopts_priority = 7;
    S(4).server_status = SRVR_AVOIDED;
    S(4).aliases[0] = A(60);
    S(4).aliases[1] = A(30);
    S(4).alias_mask[1] = ALIAS_FROM_QVOPTS;
    S(4).aliases[2] = A(41);
    S(4).alias_mask[2] = ALIAS_FROM_LIST;
    u->server_idx = 1;

    Answer a(u);
    a.status(A(5), 1, BIT_SW_SELF, "x");
    EXPECT_EQ(get_response_segs(u), 0);

    EXPECT_EQ(S(1).addr, A(5));
    EXPECT_EQ(std::string(server_addr[1]), "10.0.0.5");
    EXPECT_EQ(S(1).aliases[0], A(2));
    EXPECT_EQ(S(1).alias_mask[0], ALIAS_FROM_QVCONF);
    EXPECT_EQ(S(1).addr_status & (ADDR_VERIFIED | ADDR_AUTODETECT), ADDR_VERIFIED | ADDR_AUTODETECT);
    EXPECT_EQ(S(1).qvopts_priority, 7);
    EXPECT_EQ(S(1).server_status, SRVR_SUSPENDED | SRVR_AVOIDED);
    EXPECT_EQ(S(1).alias_mask[1], ALIAS_FROM_QVCONF | ALIAS_FROM_QVOPTS) << "shared alias merges masks";
    // A(41) was new to entry 1 and went into its first free slot after A(30), together with the
    // mask it had in entry 4.
    EXPECT_EQ(S(1).aliases[2], A(41));
    EXPECT_EQ(S(1).alias_mask[2], ALIAS_FROM_LIST);
    for (QV_U32 alias : S(1).aliases)
        EXPECT_NE(alias, A(60)) << "alias 0 of the duplicate is not merged";
    EXPECT_EQ(S(4).addr_status & ADDR_DUP, ADDR_DUP);
    EXPECT_EQ(S(4).server_status & (SRVR_UNKNOWN | SRVR_UNAVAILABLE), SRVR_UNKNOWN | SRVR_UNAVAILABLE);
}

// ---- Server-list merge ------------------------------------------------------

TEST_F(Segments, UnnamedEntriesAreKeptOrDeletedByTheirMarks)
{
    // Covers entries that a newer list leaves out. Duplicates and unconfirmed masters stay without
    // a message. Confirmed or options-file masters and primaries stay but become unknown and
    // unavailable, with an event for the reason; a primary from the options file logs two. An
    // entry with none of these marks is deleted.
    struct Case {
        const char *what;
        QV_UCHAR addr_status;
        bool kept;
        QV_UCHAR server_status;
        std::vector<int> events;
    } cases[] = {
        {"plain", ADDR_FROM_QVCONF | ADDR_VERIFIED, false, 0, {}},
        {"duplicate", ADDR_DUP, true, 0, {}},
        {"unconfirmed master", ADDR_MASTER_SLAVE, true, 0, {}},
        {"confirmed master", ADDR_MASTER_SLAVE | ADDR_VERIFIED, true, SRVR_UNKNOWN | SRVR_UNAVAILABLE, {1035}},
        {"options-file master", ADDR_MASTER_SLAVE | ADDR_FROM_QVOPTS, true, SRVR_UNKNOWN | SRVR_UNAVAILABLE,
         {1036}},
        {"primary", ADDR_PRIMARY, true, SRVR_UNKNOWN | SRVR_UNAVAILABLE, {1037}},
        {"primary from options", ADDR_PRIMARY | ADDR_FROM_QVOPTS, true, SRVR_UNKNOWN | SRVR_UNAVAILABLE,
         {1037, 1038}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        agentcfg.server_list_time = 100;
        table({A(1), A(2), A(3), A(4)});
        S(3).addr_status = c.addr_status;
        // Takes every mark off entry 0, so that its survival can come only from its position.
        S(0).addr_status = 0;
        g_events.clear();
        Answer a(u);
        a.list(101, {{A(2), 0, 1, {}}, {A(3), 0, 1, {}}});  // names neither entry 0 nor 3
        get_response_segs(u);
        EXPECT_EQ(S(0).addr, A(1)) << "entry 0 is never touched";
        if (c.kept) {
            EXPECT_EQ(S(3).addr, A(4));
            EXPECT_EQ(S(3).server_status, c.server_status);
            EXPECT_EQ(agentcfg.wkmmaxreplicas, 4);
        } else {
            EXPECT_EQ(S(3).addr, 0u);
            EXPECT_EQ(agentcfg.wkmmaxreplicas, 3) << "the last entry shrinks the table";
        }
        for (int id : {1035, 1036, 1037, 1038}) {
            size_t want = 0;
            for (int e : c.events)
                want += e == id;
            // Has to be an ASSERT: the next check reads element 0, which does not exist if the
            // event is missing.
            ASSERT_EQ(events(id).size(), want) << id;
            if (want) {
                EXPECT_EQ(events(id)[0], "10.0.0.4");
            }
        }
    }

    // A deleted entry inside the table leaves a hole that the next new server
    // fills; the reused slot's host name is cleared.
    agentcfg.server_list_time = 100;
    table({A(1), A(2), A(3), A(4)});
    snprintf(agentcfg.name[2], sizeof agentcfg.name[2], "old-three");
    Answer a(u);
    // A(3) is not named and goes away before A(9) is placed, so A(9) gets slot 2. If new servers
    // were added first, it would land in slot 4 and the table would grow to 5.
    a.list(101, {{A(2), 0, 1, {}}, {A(4), 0, 1, {}}, {A(9), 0, 1, {}}});
    get_response_segs(u);
    EXPECT_EQ(S(2).addr, A(9));
    EXPECT_EQ(agentcfg.name[2][0], 0);
    EXPECT_EQ(agentcfg.wkmmaxreplicas, 4);
}

TEST_F(Segments, NewServersFillHolesThenExtendUpToAFullTable)
{
    std::vector<QV_U32> addrs;
    for (int i = 0; i < 14; ++i)
        addrs.push_back(i == 5 ? 0 : A(100 + i));
    table(addrs);
    // This also marks the hole at index 5. The check further down for exactly ADDR_VERIFIED shows
    // that a reused slot does not keep its old flags.
    for (int i = 1; i < 14; ++i)
        S(i).addr_status |= ADDR_PRIMARY;  // kept although the list omits them
    agentcfg.default_alias_options = ALIASES_ONLY;
    Answer a(u);
    // Status 2 makes A(1) unavailable in the hole at 5, and A(2) extends the table from 14 to 15
    // entries. That is the limit, so A(3) is refused, with one event for each time the list names
    // it.
    a.list(101, {{A(1), 0, 2, {}}, {A(2), 0, 1, {}}, {A(3), 0, 1, {}}, {A(3), 0, 1, {}}});
    get_response_segs(u);

    EXPECT_EQ(S(5).addr, A(1));
    EXPECT_EQ(S(5).server_status, SRVR_UNAVAILABLE);
    EXPECT_EQ(S(5).addr_status, ADDR_VERIFIED);
    EXPECT_EQ(S(5).alias_options, ALIASES_ONLY);
    EXPECT_EQ(S(14).addr, A(2));
    EXPECT_EQ(agentcfg.wkmmaxreplicas, 15);
    std::vector<std::string> full = events(1015);
    ASSERT_EQ(full.size(), 2u);
    EXPECT_EQ(full[0], "10.0.0.3");
}

// The second A(8) is not matched with the entry just made for the first one, so three entries
// become five.
TEST_F(Segments, SameNewAddressTwiceTakesTwoEntries)
{
    Answer a(u);
    a.list(101, {{A(1), 0, 1, {}}, {A(2), 0, 1, {}}, {A(3), 0, 1, {}}, {A(8), 0, 1, {}}, {A(8), 0, 1, {}}});
    get_response_segs(u);
    EXPECT_EQ(S(3).addr, A(8));
    EXPECT_EQ(S(4).addr, A(8));
    EXPECT_EQ(agentcfg.wkmmaxreplicas, 5);
}

TEST_F(Segments, ListAliases)
{
    // B (A(21)) already came from the configuration file; C (A(23)) from an
    // earlier list; the entry sends to C.
    S(1).aliases[1] = A(21);
    S(1).alias_mask[1] = ALIAS_FROM_QVCONF;
    S(1).aliases[2] = A(23);
    S(1).alias_mask[2] = ALIAS_FROM_LIST;
    S(1).active_addr = A(23);
    S(1).default_send_addr = A(99);

    // Passed to AddServerListAliases() directly, without an answer or a merge around it. The
    // address fields are written with jex_store_addr(), as they are in a received list.
    SERVER_INFO e;
    memset(&e, 0, sizeof e);
    jex_store_addr(&e.address, A(2));
    jex_store_addr(&e.alias[0], A(20));
    jex_store_addr(&e.alias[1], A(21));
    AddServerListAliases(1, &e);
    EXPECT_EQ(S(1).aliases[1], A(21));
    EXPECT_EQ(S(1).alias_mask[1], ALIAS_FROM_QVCONF | ALIAS_FROM_LIST);
    // The order matters: the stale list alias A(23) leaves slot 2 first, and that slot then takes
    // A(20). Storing before removing would have put A(20) in slot 3.
    EXPECT_EQ(S(1).aliases[2], A(20)) << "C dropped, A stored in the first free slot";
    EXPECT_EQ(S(1).alias_mask[2], ALIAS_FROM_LIST);
    EXPECT_EQ(S(1).active_addr, 0u) << "the dropped active address is cleared";
    EXPECT_EQ(S(1).addr_status & ADDR_AUTODETECT, ADDR_AUTODETECT);
    EXPECT_EQ(S(1).default_send_addr, 0u);

    // The next list gives A only: B loses the list mark, keeps its slot.
    memset(&e.alias[1], 0, 4);
    AddServerListAliases(1, &e);
    EXPECT_EQ(S(1).aliases[1], A(21));
    EXPECT_EQ(S(1).alias_mask[1], ALIAS_FROM_QVCONF);
    EXPECT_EQ(S(1).aliases[2], A(20));

    // An active address the list gives again stays.
    S(1).active_addr = A(20);
    // Cleared so that ADDR_AUTODETECT, left from the first call, would be noticed if it were set
    // again.
    S(1).addr_status = 0;
    AddServerListAliases(1, &e);
    EXPECT_EQ(S(1).active_addr, A(20));
    EXPECT_EQ(S(1).addr_status, 0);

    // Slots 1..9 all held by the files: no room for a new list alias; the
    // other list aliases are still processed; slot 0 is never taken.
    for (int j = 1; j < 10; ++j) {
        S(2).aliases[j] = A(40 + j);
        S(2).alias_mask[j] = ALIAS_FROM_QVOPTS;
    }
    jex_store_addr(&e.alias[0], A(77));
    // A(45) is already in slot 5 from the options file. It comes behind the alias that finds no
    // room, so its added list mark shows that processing went on.
    jex_store_addr(&e.alias[1], A(45));
    g_events.clear();
    AddServerListAliases(2, &e);
    ASSERT_EQ(events(1039).size(), 1u);
    EXPECT_EQ(events(1039)[0], "10.0.0.3");
    EXPECT_EQ(S(2).alias_mask[5], ALIAS_FROM_QVOPTS | ALIAS_FROM_LIST);
    EXPECT_EQ(S(2).aliases[0], 0u);
}

TEST_F(Segments, ListNamingTheConfiguredAddressOfAMovedMaster)
{
    S(1).addr_status = ADDR_MASTER_SLAVE | ADDR_FROM_QVOPTS;
    S(1).aliases[0] = A(50);
    Answer a(u);
    a.list(101, {{A(1), 0, 1, {}}, {A(2), 0, 1, {}}, {A(3), 0, 1, {}}, {A(50), 0, 1, {}}});
    get_response_segs(u);
    ASSERT_EQ(events(1034).size(), 1u);
    EXPECT_EQ(events(1034)[0], "10.0.0.2");
    EXPECT_EQ(S(3).addr, A(50)) << "then treated as a new server";
}

// Slots 1 to 9 of entry 0 hold A(61) to A(69) with masks of 0, and still count as taken: the
// address decides, not the mask. A(63) is shared and passes on its mask, while A(88) and A(89)
// find no room and log one event each. A(5) in alias 0 is left out of the merge, so there is no
// third event and slot 0 stays empty.
TEST_F(Segments, MergeAliasesWithoutRoom)
{
    for (int j = 1; j < 10; ++j)
        S(0).aliases[j] = A(60 + j);
    S(1).aliases[0] = A(5);
    S(1).aliases[3] = A(63);
    S(1).alias_mask[3] = ALIAS_FROM_LIST;
    S(1).aliases[4] = A(88);
    S(1).aliases[5] = A(89);
    merge_aliases(0, 1);
    EXPECT_EQ(S(0).alias_mask[3], ALIAS_FROM_LIST);
    ASSERT_EQ(events(1040).size(), 2u);
    EXPECT_EQ(events(1040)[0], "10.0.0.1");
    EXPECT_EQ(S(0).aliases[0], 0u);
}

}  // namespace
