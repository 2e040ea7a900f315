/* The options file: every directive and every error with its trace and
 * event, and the merge into the server table. */
#include "cfg_fixture.h"

#include <functional>

using cfgtest::addr;
using cfgtest::CfgDir;

namespace {

enum Conf {
    CURRENT,     /* master 10.1.0.1, slave 10.1.0.2, further 10.1.0.3 (verified) */
    LEGACY,      /* master 10.1.0.1, slave 10.1.0.2 */
    READDRESSED, /* current; a replica row made the master 10.9.0.1 */
    LEGACY_GAPS, /* legacy, master 10.1.0.1, no slave, three entries: 1 and 2 empty */
    VERIFIED,    /* current; replica rows made the master 10.9.0.1 and the slave 10.9.0.3 */
};

// One load of an options file. The text is read on top of the table chosen by conf, and the loop
// in Directives compares rc and the events exactly, looks for the traces, and runs check last,
// when the merged table can be inspected.
struct Case {
    const char *what;
    Conf conf;
    std::string text;
    int rc;
    std::vector<std::string> events; /* FILE_FAILED is added for rc -1 */
    // Each of these must turn up among the captured traces; their order and further traces are not
    // checked.
    std::vector<std::string> traces;
    // Reads the global agentcfg after the load, so the lambdas need no captures. It is nullptr
    // where return code, events and traces say enough.
    std::function<void()> check;
};

// Builds the text that the fixture's event_texts() is compared with. Only the low 30 bits of the
// id are kept, so an id of 0xC0000005 with the insert "Line: 3" would give "E5 Line: 3".
std::string event_text(unsigned long id, const std::string &insert)
{
    return "E" + std::to_string(id & 0x3FFFFFFFUL) + " " + insert;
}

std::string lines(const char *fmt, int first, int count)
{
    std::string s;
    char buf[128];
    for (int i = first; i < first + count; i++) {
        // A line longer than 127 characters would be cut here without notice, so formats have to
        // stay short.
        snprintf(buf, sizeof buf, fmt, i);
        s += buf;
        s += "\n";
    }
    return s;
}

std::string line_ev(unsigned long id, int line)
{
    return event_text(id, "Line: " + std::to_string(line));
}

class OptsFile : public CfgDir {
protected:
    void write_base(Conf c)
    {
        qvconf_spec s;
        if (c == LEGACY || c == LEGACY_GAPS) {
            qvconf_spec_legacy(&s);
            s.wkmmaxservers = c == LEGACY ? 2 : 3;
        } else {
            qvconf_spec_current(&s);
            s.servers[2] = addr("10.1.0.3");
        }
        s.servers[0] = addr("10.1.0.1");
        s.servers[1] = c == LEGACY_GAPS ? 0 : addr("10.1.0.2");
        if (c == READDRESSED || c == VERIFIED) {
            s.replica_list[0][0] = addr("10.9.0.1");
            s.replica_list[0][1] = addr("10.1.0.1");
            s.replica_list[0][2] = addr("10.9.0.2");
        }
        if (c == VERIFIED) {
            s.replica_list[1][0] = addr("10.9.0.3");
            s.replica_list[1][1] = addr("10.1.0.2");
        }
        write_conf(s);
    }
};

// Refers to the live global table, so the result reflects the most recent load. The index is not
// checked.
const WKM_SRVR_INFO &srv(int i)
{
    return agentcfg.wkm_servers[i];
}

/* An entry never lists its own address among its aliases. */
void expect_no_alias_is_addr(int i)
{
    for (int p = 0; p < WKM_MAX_ALIASES; p++)
        EXPECT_NE(srv(i).addr, srv(i).aliases[p]) << "entry " << i << " position " << p;
}

} // namespace

TEST_F(OptsFile, Directives)
{
    const std::string bad = "CLIENT_IP=bogus\n";
    const Case cases[] = {
        /* ---- files that load ---- */
        {"empty", CURRENT, "", 0, {}, {"Valid qvopts read"},
         [] {
             EXPECT_EQ(3, agentcfg.wkmmaxreplicas);
             EXPECT_EQ(0, agentcfg.static_priorities);
             EXPECT_EQ(0xFFFFFFFFu, agentcfg.qvopts_client_ip);
         }},
        {"comments, blank lines, leading blanks", CURRENT,
         "; a comment\n\n   \t\n   ; indented comment\n\t CLIENT_IP=10.5.5.5\r\n", 0, {}, {},
         [] {
             EXPECT_EQ(3, agentcfg.wkmmaxreplicas);
             EXPECT_EQ(addr("10.5.5.5"), agentcfg.qvopts_client_ip);
         }},
        {"the last CLIENT_IP wins", CURRENT, "CLIENT_IP=10.5.5.5\nCLIENT_IP= 10.5.5.6\n", 0, {}, {},
         [] { EXPECT_EQ(addr("10.5.5.6"), agentcfg.qvopts_client_ip); }},
        {"USESERVER priorities at both ends of the range", CURRENT,
         "USESERVER=10.1.0.2,0\nUSESERVER=10.0.0.9,10\n", 0, {}, {"Valid qvopts read"},
         [] {
             EXPECT_EQ(0, srv(1).qvopts_priority);
             EXPECT_EQ(10, srv(3).qvopts_priority);
             EXPECT_EQ(1, agentcfg.static_priorities);
         }},
        {"USESERVER", CURRENT, "USESERVER=10.1.0.1,7\nUSESERVER= 10.0.0.9, x\n", 0, {},
         {"match_qvopts_server() qvopts server 0 returning 0  MATCHED REAL ADDR",
          "match_qvopts_server() qvopts server 1 returning 3  New Server"},
         [] {
             EXPECT_EQ(7, srv(0).qvopts_priority);
             EXPECT_EQ(0x18 | ADDR_FROM_QVOPTS, srv(0).addr_status);
             EXPECT_EQ(0, srv(0).server_status);
             EXPECT_EQ(addr("10.0.0.9"), srv(3).addr);
             EXPECT_EQ(0, srv(3).qvopts_priority); /* no digits give 0 */
             EXPECT_EQ(SRVR_UNAVAILABLE | SRVR_UNKNOWN, srv(3).server_status);
             EXPECT_EQ(ADDR_FROM_QVOPTS, srv(3).addr_status);
             EXPECT_EQ(4, agentcfg.wkmmaxreplicas);
             EXPECT_EQ(1, agentcfg.static_priorities);
             EXPECT_STREQ("10.0.0.9", server_addr[3]);
         }},
        {"eleven distinct addresses", CURRENT, lines("USESERVER=10.0.0.%d,1", 1, 11), 0, {}, {},
         [] {
             EXPECT_EQ(14, agentcfg.wkmmaxreplicas);
             EXPECT_EQ(addr("10.0.0.11"), srv(13).addr);
         }},
        {"AVOID", CURRENT, "AVOID=10.1.0.2\n", 0, {}, {},
         [] {
             EXPECT_EQ(SRVR_AVOIDED, srv(1).server_status);
             EXPECT_EQ(0x18 | ADDR_FROM_QVOPTS, srv(1).addr_status);
             EXPECT_EQ(0, agentcfg.static_priorities);
         }},
        {"ALIAS with three aliases", CURRENT, "ALIAS=10.0.0.1 10.0.0.2,10.0.0.3\t10.0.0.4\n", 0, {},
         {"New server IP address 10.0.0.1 from ALIAS in QVOPTS.REC file",
          "ALIAS 10.0.0.2 added from QVOPTS for server 10.0.0.1",
          "add_qvopts_alias server 3 alias 1 is 10.0.0.2",
          "add_qvopts_alias server 3 alias 3 is 10.0.0.4"},
         [] {
             EXPECT_EQ(addr("10.0.0.1"), srv(3).addr);
             EXPECT_EQ(0u, srv(3).aliases[0]);
             EXPECT_EQ(addr("10.0.0.2"), srv(3).aliases[1]);
             EXPECT_EQ(addr("10.0.0.3"), srv(3).aliases[2]);
             EXPECT_EQ(addr("10.0.0.4"), srv(3).aliases[3]);
             for (int p = 1; p <= 3; p++)
                 EXPECT_EQ(ALIAS_FROM_QVOPTS, srv(3).alias_mask[p]);
         }},
        {"ALIAS with no alias", CURRENT, "ALIAS=10.1.0.2\n", 0, {}, {},
         [] { EXPECT_EQ(0x18 | ADDR_FROM_QVOPTS, srv(1).addr_status); }},
        {"ALIAS re-addresses an unverified master", CURRENT, "ALIAS=10.7.0.1 10.1.0.1\n", 0, {},
         {"match_qvopts_server() qvopts server 0 returning 0  MATCHED ALIAS"},
         [] {
             EXPECT_EQ(addr("10.7.0.1"), srv(0).addr);
             EXPECT_EQ(addr("10.1.0.1"), srv(0).aliases[0]);
             EXPECT_EQ(ALIAS_FROM_QVOPTS | ALIAS_FROM_QVCONF, srv(0).alias_mask[0]);
             EXPECT_EQ(0x18 | ADDR_FROM_QVOPTS, srv(0).addr_status);
             EXPECT_EQ(3, agentcfg.wkmmaxreplicas);
             EXPECT_STREQ("10.7.0.1", server_addr[0]);
         }},
        {"legacy alias match keeps the address", LEGACY, "ALIAS=10.7.0.1 10.1.0.1\n", 0, {}, {},
         [] {
             EXPECT_EQ(addr("10.1.0.1"), srv(0).addr);
             EXPECT_EQ(0x18, srv(0).addr_status);
             EXPECT_EQ(0u, srv(0).aliases[0]);
             EXPECT_EQ(2, agentcfg.wkmmaxreplicas);
         }},
        {"an alias equal to the server's own address is not stored", CURRENT,
         "ALIAS=10.1.0.1 10.1.0.1 10.1.0.9\n", 0, {},
         {"match_qvopts_server() qvopts server 0 returning 0  MATCHED REAL ADDR",
          "add_qvopts_alias server 0 alias 1 is 10.1.0.9"},
         [] {
             EXPECT_EQ(addr("10.1.0.1"), srv(0).addr);
             EXPECT_EQ(addr("10.1.0.9"), srv(0).aliases[1]);
             EXPECT_EQ(ALIAS_FROM_QVOPTS, srv(0).alias_mask[1]);
             EXPECT_EQ(0u, srv(0).aliases[2]);
             EXPECT_EQ(0, srv(0).alias_mask[2]);
             expect_no_alias_is_addr(0);
         }},
        {"legacy alias match stores no alias equal to the address it keeps", LEGACY,
         "ALIAS=10.7.0.1 10.1.0.1 10.7.0.9\n", 0, {},
         {"match_qvopts_server() qvopts server 0 returning 0  MATCHED ALIAS",
          "add_qvopts_alias server 0 alias 1 is 10.7.0.9"},
         [] {
             EXPECT_EQ(addr("10.1.0.1"), srv(0).addr);
             EXPECT_EQ(0x18, srv(0).addr_status);
             EXPECT_EQ(addr("10.7.0.9"), srv(0).aliases[1]);
             EXPECT_EQ(0u, srv(0).aliases[2]);
             expect_no_alias_is_addr(0);
         }},
        {"new servers take the empty entries inside the table", LEGACY_GAPS,
         "USESERVER=10.0.0.9,6\nALIAS=10.0.0.9 10.0.0.19\nALIASES_ONLY=10.0.0.9\nUSESERVER=10.0.0.8,2\n", 0, {},
         {"match_qvopts_server() qvopts server 0 returning 1  New Server",
          "match_qvopts_server() qvopts server 1 returning 2  New Server"},
         [] {
             EXPECT_EQ(3, agentcfg.wkmmaxreplicas);
             EXPECT_EQ(addr("10.0.0.9"), srv(1).addr);
             EXPECT_STREQ("10.0.0.9", server_addr[1]);
             EXPECT_EQ(SRVR_UNAVAILABLE | SRVR_UNKNOWN, srv(1).server_status);
             EXPECT_EQ(ADDR_FROM_QVOPTS, srv(1).addr_status);
             EXPECT_EQ(6, srv(1).qvopts_priority);
             EXPECT_EQ(addr("10.0.0.19"), srv(1).aliases[1]);
             EXPECT_EQ(ALIAS_FROM_QVOPTS, srv(1).alias_mask[1]);
             EXPECT_EQ(ALIASES_ONLY, srv(1).alias_options);
             EXPECT_EQ(addr("10.0.0.8"), srv(2).addr);
             EXPECT_EQ(2, srv(2).qvopts_priority);
             EXPECT_EQ(0u, srv(3).addr);
         }},
        {"an avoided new server takes an empty entry", LEGACY_GAPS, "AVOID=10.0.0.9\n", 0, {}, {},
         [] {
             EXPECT_EQ(3, agentcfg.wkmmaxreplicas);
             EXPECT_EQ(addr("10.0.0.9"), srv(1).addr);
             EXPECT_EQ(SRVR_UNAVAILABLE | SRVR_UNKNOWN | SRVR_AVOIDED, srv(1).server_status);
             EXPECT_EQ(0u, srv(2).addr);
         }},
        {"aliases already present only gain the origin flag", READDRESSED,
         "ALIAS=10.9.0.1 10.1.0.1 10.9.0.2\n", 0, {}, {},
         [] {
             EXPECT_EQ(addr("10.9.0.1"), srv(0).addr);
             EXPECT_EQ(ALIAS_FROM_QVOPTS | ALIAS_FROM_QVCONF, srv(0).alias_mask[0]);
             EXPECT_EQ(ALIAS_FROM_QVOPTS | ALIAS_FROM_QVCONF, srv(0).alias_mask[2]);
             EXPECT_EQ(0u, srv(0).aliases[1]);
             EXPECT_EQ(0u, srv(0).aliases[3]);
         }},
        {"IGNORE_ALIASES for a new address", CURRENT, "IGNORE_ALIASES = 10.0.0.1\n", 0, {},
         {"New server IP address 10.0.0.1 from IGNORE_ALIASES in QVOPTS.REC file"},
         [] {
             EXPECT_EQ(addr("10.0.0.1"), srv(3).addr);
             EXPECT_EQ(0x41, srv(3).server_status);
             EXPECT_EQ(ADDR_FROM_QVOPTS, srv(3).addr_status);
             EXPECT_EQ(IGNORE_ALIASES, srv(3).alias_options);
             EXPECT_EQ(0, agentcfg.default_alias_options);
         }},
        {"ALIASES_ONLY repeated", CURRENT, "ALIASES_ONLY=10.1.0.2\nALIASES_ONLY=10.1.0.2\n", 0, {}, {},
         [] { EXPECT_EQ(ALIASES_ONLY, srv(1).alias_options); }},
        {"default alias option reaches merged entries only", CURRENT,
         "IGNORE_ALIASESX\nUSESERVER=10.1.0.1,3\nALIASES_ONLY=10.1.0.2\n", 0, {}, {},
         [] {
             EXPECT_EQ(IGNORE_ALIASES, agentcfg.default_alias_options);
             EXPECT_EQ(IGNORE_ALIASES, srv(0).alias_options);
             EXPECT_EQ(ALIASES_ONLY, srv(1).alias_options);
             EXPECT_EQ(0, srv(2).alias_options);
         }},

        /* ---- errors, each reported with its line ---- */
        {"bad CLIENT_IP", CURRENT, "CLIENT_IP=bogus\n", -1, {line_ev(MSGID_OPTS_BAD_CLIENT_IP, 1)},
         {"Invalid client IP address specified in QVOPTS.REC file. Line: 1",
          "QVOPTS fatal error reported previously"},
         nullptr},
        {"broadcast address is invalid", CURRENT, "\nCLIENT_IP=255.255.255.255\n", -1,
         {line_ev(MSGID_OPTS_BAD_CLIENT_IP, 2)}, {}, nullptr},
        {"USESERVER without comma", CURRENT, "USESERVER=10.0.0.1 5\n", -1,
         {line_ev(MSGID_OPTS_BAD_USESERVER, 1)}, {"Invalid USESERVER directive in QVOPTS.REC file. Line: 1"},
         nullptr},
        {"USESERVER bad address", CURRENT, "USESERVER=10.0.0.x,5\n", -1,
         {line_ev(MSGID_OPTS_BAD_USESERVER_ADDRESS, 1)},
         {"Invalid USESERVER IP address in QVOPTS.REC file. Line: 1"}, nullptr},
        {"USESERVER priorities out of range", CURRENT,
         "USESERVER=10.0.0.1,11\nUSESERVER=10.0.0.1,-1\nUSESERVER=10.0.0.1,99999999999999999999\n", -1,
         {line_ev(MSGID_OPTS_BAD_USESERVER_PRIORITY, 1), line_ev(MSGID_OPTS_BAD_USESERVER_PRIORITY, 2),
          line_ev(MSGID_OPTS_BAD_USESERVER_PRIORITY, 3)},
         {"Invalid USESERVER priority in QVOPTS.REC file. Line: 2"}, nullptr},
        {"twelve USESERVER addresses", CURRENT, lines("USESERVER=10.0.0.%d,1", 1, 12), -1,
         {line_ev(MSGID_OPTS_TOO_MANY_ADDRESSES, 12)},
         {"Too many distinct ip addresses in QVOPTS.REC file. Line: 12"}, nullptr},
        {"twelve AVOID addresses", CURRENT, lines("AVOID=10.0.0.%d", 1, 12), -1,
         {line_ev(MSGID_OPTS_TOO_MANY_ADDRESSES, 12)}, {}, nullptr},
        {"duplicate USESERVER", CURRENT, "USESERVER=10.0.0.1,1\nUSESERVER=10.0.0.1,2\n", -1,
         {line_ev(MSGID_OPTS_DUPLICATE_USESERVER, 2)},
         {"Duplicate IP in USERSERVER directives in QVOPTS.REC file. Line: 2"}, nullptr},
        {"ALIAS with nothing behind it", CURRENT, "ALIAS=\n", -1, {line_ev(MSGID_OPTS_BAD_ALIAS_ADDRESS, 1)},
         {"Invalid server IP address in ALIAS directive in QVOPTS.REC file. Line: 1"}, nullptr},
        {"ALIAS with a bad alias", CURRENT, "ALIAS=10.0.0.1 10.0.0.2 bad\n", -1,
         {line_ev(MSGID_OPTS_BAD_ALIAS_ADDRESS, 1)},
         {"Invalid server alias IP address in ALIAS directive for server 10.0.0.1 in QVOPTS.REC file : bad"},
         nullptr},
        {"twelve ALIAS addresses", CURRENT, lines("ALIAS=10.0.0.%d", 1, 12), -1,
         {line_ev(MSGID_OPTS_TOO_MANY_ALIAS_DIRECTIVES, 12)},
         {"New server IP address 10.0.0.12 from ALIAS in QVOPTS.REC file",
          "Too many ALIAS directives in QVOPTS.REC file. Line: 12"},
         nullptr},
        {"four aliases", CURRENT, "ALIAS=10.0.0.1 10.0.0.2,10.0.0.3 10.0.0.4 10.0.0.5\n", -1,
         {line_ev(MSGID_OPTS_TOO_MANY_ALIASES, 1)},
         {"Too many server IP address aliases for server 10.0.0.1 in QVOPTS.REC file"}, nullptr},
        {"duplicate ALIAS", CURRENT, "ALIAS=10.0.0.1 10.0.0.2\nALIAS=10.0.0.1 10.0.0.3\n", -1,
         {line_ev(MSGID_OPTS_DUPLICATE_ALIAS, 2)},
         {"Duplicate server alias IP address in ALIAS directive for server 10.0.0.1 in QVOPTS.REC file. Line: 2"},
         nullptr},
        {"alias match on a verified entry", CURRENT, "ALIAS=10.0.0.9 10.1.0.3\n", -1,
         {event_text(MSGID_OPTS_BAD_ALIAS_MATCH, "10.0.0.9")},
         {"creadopts_file invalid match of alias to real server 10.0.0.9"}, nullptr},
        {"alias match on a master the options file already merged", CURRENT,
         "USESERVER=10.1.0.1,5\nALIAS=10.7.0.1 10.1.0.1\n", -1,
         {event_text(MSGID_OPTS_BAD_ALIAS_MATCH, "10.7.0.1")},
         {"match_qvopts_server() qvopts server 1 returning 0  MATCHED ALIAS",
          "creadopts_file invalid match of alias to real server 10.7.0.1"},
         [] {
             EXPECT_EQ(addr("10.1.0.1"), srv(0).addr);
             EXPECT_EQ(0u, srv(0).aliases[0]);
             EXPECT_EQ(5, srv(0).qvopts_priority);
         }},
        {"IGNORE_ALIASES after ALIASES_ONLY", CURRENT, "ALIASES_ONLY\nIGNORE_ALIASES\n", -1,
         {line_ev(MSGID_OPTS_IGNORE_ALIASES_CONFLICT, 2)},
         {"Cannot set IGNORE_ALIASES if ALIASES_ONLY is already set in QVOPTS.REC file. Line: 2"}, nullptr},
        {"ALIASES_ONLY after IGNORE_ALIASES", CURRENT, "IGNORE_ALIASES\nALIASES_ONLY\n", -1,
         {line_ev(MSGID_OPTS_ALIASES_ONLY_CONFLICT, 2)},
         {"Cannot set ALIASES_ONLY if IGNORE_ALIASES is already set in QVOPTS.REC file. Line: 2"}, nullptr},
        {"per-address conflict", CURRENT, "IGNORE_ALIASES=10.1.0.1\nALIASES_ONLY=10.1.0.1\n", -1,
         {line_ev(MSGID_OPTS_ALIASES_ONLY_CONFLICT, 2)}, {}, nullptr},
        {"unknown directives", CURRENT, "USESERVER = 10.0.0.1,5\nuseserver=10.0.0.1,5\nBOGUS\n", -1,
         {line_ev(MSGID_OPTS_UNKNOWN_DIRECTIVE, 1), line_ev(MSGID_OPTS_UNKNOWN_DIRECTIVE, 2),
          line_ev(MSGID_OPTS_UNKNOWN_DIRECTIVE, 3)},
         {"Unknown directive in QVOPTS.REC file. Line: 3"}, nullptr},
        {"bad IGNORE_ALIASES address", CURRENT, "IGNORE_ALIASES=nowhere\n", -1,
         {line_ev(MSGID_OPTS_BAD_IGNORE_ALIASES_ADDRESS, 1)},
         {"Invalid IP address specified for IGNORE_ALIASES keyword in QVOPTS.REC file. Line: 1"}, nullptr},
        {"twelve IGNORE_ALIASES addresses", CURRENT, lines("IGNORE_ALIASES=10.0.0.%d", 1, 12), -1,
         {line_ev(MSGID_OPTS_TOO_MANY_IGNORE_ALIASES, 12)},
         {"Too many IP addresses added by IGNORE_ALIASES directives in QVOPTS.REC file. Line: 12"}, nullptr},
        {"bad ALIASES_ONLY address", CURRENT, "ALIASES_ONLY=nowhere\n", -1,
         {line_ev(MSGID_OPTS_BAD_ALIASES_ONLY_ADDRESS, 1)},
         {"Invalid IP address specified for ALIASES_ONLY keyword in QVOPTS.REC file. Line: 1"}, nullptr},
        {"twelve ALIASES_ONLY addresses", CURRENT, lines("ALIASES_ONLY=10.0.0.%d", 1, 12), -1,
         {line_ev(MSGID_OPTS_TOO_MANY_ALIASES_ONLY, 12)},
         {"New server IP address 10.0.0.12 from ALIASES_ONLY in QVOPTS.REC file",
          "Too many IP addresses added by ALIASES_ONLY directives in QVOPTS.REC file. Line: 12"},
         nullptr},
        {"USESERVER after AVOID", CURRENT, "AVOID=10.0.0.1\nUSESERVER=10.0.0.2,5\n", -1,
         {line_ev(MSGID_OPTS_USESERVER_WITH_AVOID, 2)},
         {"USESERVER not allowed with AVOID in QVOPTS.REC file. Line: 2"}, nullptr},
        {"USESERVER after an invalid AVOID", CURRENT, "AVOID=bad\nUSESERVER=10.0.0.2,5\n", -1,
         {line_ev(MSGID_OPTS_BAD_AVOID_ADDRESS, 1), line_ev(MSGID_OPTS_USESERVER_WITH_AVOID, 2)},
         {"Invalid AVOID IP address in QVOPTS.REC file. Line: 1"}, nullptr},
        {"AVOID after USESERVER", CURRENT, "USESERVER=10.0.0.2,5\nAVOID=10.0.0.1\n", -1,
         {line_ev(MSGID_OPTS_USESERVER_WITH_AVOID, 2)},
         {"AVOID not allowed with USESERVER in QVOPTS.REC file. Line: 2"}, nullptr},
        {"duplicate AVOID", CURRENT, "AVOID=10.0.0.1\nAVOID=10.0.0.1\n", -1,
         {line_ev(MSGID_OPTS_DUPLICATE_AVOID, 2)},
         {"Duplicate IP in AVOID directives in QVOPTS.REC file. Line: 2"}, nullptr},
        {"AVOID of the default server", CURRENT, "AVOID=10.1.0.1\n", -1,
         {event_text(MSGID_OPTS_AVOID_DEFAULT_SERVER, "10.1.0.1")},
         {"creadopts_file cannot AVOID default server 10.1.0.1"},
         [] { EXPECT_EQ(SRVR_AVOIDED, srv(0).server_status); }},
        {"reading goes on after errors", CURRENT, "BOGUS\nCLIENT_IP=x\nUSESERVER=10.0.0.7,4\n", -1,
         {line_ev(MSGID_OPTS_UNKNOWN_DIRECTIVE, 1), line_ev(MSGID_OPTS_BAD_CLIENT_IP, 2)}, {},
         [] {
             EXPECT_EQ(addr("10.0.0.7"), srv(3).addr);
             EXPECT_EQ(4, srv(3).qvopts_priority);
             EXPECT_EQ(1, agentcfg.static_priorities);
         }},
        {"a long line is read in pieces", CURRENT, "; " + std::string(1498, 'x') + "\nBOGUS\n", -1,
         {line_ev(MSGID_OPTS_UNKNOWN_DIRECTIVE, 2), line_ev(MSGID_OPTS_UNKNOWN_DIRECTIVE, 3)}, {},
         nullptr},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_base(c.conf);
        write_opts(c.text);
        set_mtime(opts, 1700000000 + c.rc);
        reset_capture();
        InitRet = JEX_ERR_NOT_INITIALIZED;
        ASSERT_EQ(c.rc, load());
        std::vector<std::string> want = c.events;
        if (c.rc != 0)
            want.push_back(event_text(MSGID_OPTS_FILE_FAILED, opts));
        EXPECT_EQ(want, event_texts());
        for (const std::string &t : c.traces)
            EXPECT_TRUE(traced(t)) << t << "\n" << traces();
        EXPECT_EQ(JEX_ERR_NOT_INITIALIZED, InitRet); /* directive errors leave it */
        if (c.rc == 0) {
            EXPECT_EQ((time_t)1700000000, agentcfg.qvopts_modtime);
        } else {
            EXPECT_TRUE(traced("error processing qvopts file, reported previously"));
            EXPECT_FALSE(traced("Valid qvopts read"));
        }
        if (c.check)
            c.check();
        unlink(status.c_str());
    }
}

/* A master or slave that the configuration file verified takes no alias
 * match: the options file fails and the whole table stays as the
 * configuration file made it. */
TEST_F(OptsFile, AliasMatchOnAVerifiedMasterOrSlave)
{
    const struct {
        const char *what;
        const char *text;
        const char *server;
        int entry;
    } cases[] = {
        {"verified master", "ALIAS=10.7.0.1 10.9.0.1\n", "10.7.0.1", 0},
        {"verified slave", "ALIAS=10.7.0.2 10.9.0.3\n", "10.7.0.2", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(opts.c_str());
        write_base(VERIFIED);
        ASSERT_EQ(0, load());
        ASSERT_EQ(ADDR_FROM_QVCONF | ADDR_MASTER_SLAVE | ADDR_VERIFIED, srv(c.entry).addr_status);
        WKM_SRVR_INFO before[WKM_MAX_SERVERS];
        memcpy(before, agentcfg.wkm_servers, sizeof before);
        const int entries = agentcfg.wkmmaxreplicas;
        unlink(status.c_str());

        write_opts(c.text);
        reset_capture();
        EXPECT_EQ(-1, load());
        EXPECT_EQ((std::vector<std::string>{event_text(MSGID_OPTS_BAD_ALIAS_MATCH, c.server),
                                            event_text(MSGID_OPTS_FILE_FAILED, opts)}),
                  event_texts());
        EXPECT_TRUE(traced("match_qvopts_server() qvopts server 0 returning " + std::to_string(c.entry) +
                           "  MATCHED ALIAS"));
        EXPECT_EQ(0, memcmp(before, agentcfg.wkm_servers, sizeof before));
        EXPECT_EQ(entries, agentcfg.wkmmaxreplicas);
        unlink(status.c_str());
    }
}

// Fills the server table from the configuration first, so that a new address finds no free entry
// while a known one can still be updated.
TEST_F(OptsFile, NoRoomInTable)
{
    write_conf(spec_with_table(QVCONF_REPLICA_ROWS_READ));
    // The first address would need a new entry and fails; the second is already entry 1 and needs
    // none.
    write_opts("USESERVER=10.0.0.1,5\nUSESERVER=10.1.0.2,6\n");
    EXPECT_EQ(-1, load());
    // The event names the address and not a line, unlike the errors found in the directives
    // themselves.
    EXPECT_EQ((std::vector<std::string>{event_text(MSGID_OPTS_NO_ROOM, "10.0.0.1"),
                                        event_text(MSGID_OPTS_FILE_FAILED, opts)}),
              event_texts());
    EXPECT_TRUE(traced("creadqvopts_file() no room for QVOPTS server entry 10.0.0.1"));
    EXPECT_EQ(6, srv(1).qvopts_priority); /* the merge went on */
    // The count stays at the maximum and does not go past the end of the table.
    EXPECT_EQ(WKM_MAX_SERVERS, agentcfg.wkmmaxreplicas);
}

// Runs the steps one by one instead of through load(), because the alias positions have to be
// filled after creadcfg_file has built the table and before creadopts_file merges into it.
TEST_F(OptsFile, NoRoomForAlias)
{
    write_base(CURRENT);
    write_opts("ALIAS=10.1.0.1 10.1.0.5 10.7.0.1 10.7.0.2\n");
    ASSERT_EQ(0, ResolveBasePath(dir_, nullptr));
    set_defaults();
    ASSERT_EQ(0, creadcfg_file());
    /* Positions 1 to 9 taken (as a server list could leave them); 10.1.0.5
     * already sits among them. */
    for (int p = 1; p < WKM_MAX_ALIASES; p++)
        agentcfg.wkm_servers[0].aliases[p] = addr(("10.1.0." + std::to_string(p + 4)).c_str());
    reset_capture();
    EXPECT_EQ(-1, creadopts_file());
    // Two aliases find no room, but the server is reported only once.
    EXPECT_EQ((std::vector<std::string>{event_text(MSGID_OPTS_NO_ROOM_ALIAS, "10.1.0.1"),
                                        event_text(MSGID_OPTS_FILE_FAILED, opts)}),
              event_texts());
    EXPECT_TRUE(traced("No room to add ALIAS for server 10.1.0.1"));
    // The alias that was already present still gets its origin flag. It is the only flag, because
    // the loop above filled in addresses and no masks.
    EXPECT_EQ(ALIAS_FROM_QVOPTS, srv(0).alias_mask[1]);
    EXPECT_EQ(0u, srv(0).aliases[0]); /* position 0 is never handed out */
}

// No options file is written here. load() accepts that and returns 0, whereas calling
// creadopts_file directly without the file is an error.
TEST_F(OptsFile, UnreadableFile)
{
    write_base(CURRENT);
    ASSERT_EQ(0, load());
    // Any value other than 0 will do; it lets the last check prove that the failure cleared the
    // time.
    agentcfg.qvopts_modtime = 5;
    reset_capture();
    EXPECT_EQ(-1, creadopts_file());
    // Here InitRet is changed, in contrast to errors in directives, which leave it alone.
    EXPECT_EQ(JEX_ERR_CONFIG_FILE, InitRet);
    // This is the only event; the closing FILE_FAILED event of the directive errors does not
    // follow.
    EXPECT_EQ(std::vector<std::string>{event_text(MSGID_FILE_UNREADABLE, opts)}, event_texts());
    EXPECT_EQ((time_t)0, agentcfg.qvopts_modtime);
}

TEST_F(OptsFile, CorrectedFileLoadsOnNextStart)
{
    write_base(CURRENT);
    // Fails because USESERVER may not be combined with AVOID.
    write_opts("AVOID=10.0.0.1\nUSESERVER=10.0.0.2,5\n");
    EXPECT_EQ(-1, load());
    write_opts("USESERVER=10.0.0.2,5\n");
    // Gives the corrected file a time of its own, so it differs from the first one even if both
    // are written within the same second.
    set_mtime(opts, 1700000100);
    reset_capture();
    ASSERT_EQ(0, load());
    EXPECT_TRUE(event_texts().empty());
    EXPECT_EQ(addr("10.0.0.2"), srv(3).addr);
    EXPECT_EQ(1, agentcfg.static_priorities);
}
