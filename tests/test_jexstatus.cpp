// The status tool run as a process against configuration directories made
// here: its standard error, standard output and exit status, the status file
// its shutdown writes, and the sockets it opens.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "creadcfg.h"
#include "qvconf_writer.h"
#include "test_support.h"

namespace {

// Control run for the socket spy: the test program itself opens one UDP
// socket and leaves before any test runs.
struct SpyControl {
    // Runs while static objects are constructed, before main, so with the variable set the process
    // never reaches the test framework. The exit status tells the parent whether the socket could
    // be opened: 0 if so, 3 if not.
    SpyControl()
    {
        if (getenv("JEX_SPY_CONTROL") != nullptr) {
            int s = socket(AF_INET, SOCK_DGRAM, 0);
            _exit(s >= 0 ? 0 : 3);
        }
    }
} g_spy_control;

// The status stays -1 when the fork fails or the child is ended by a signal. From run() itself
// come 120, when redirection failed, and 121, when the program could not be executed. The pid is
// kept so that lines in the spy log can be matched to this process.
struct ToolRun {
    int status = -1;
    std::string out, err;
    pid_t pid = 0;
};

// Any stat failure counts as absent, including a parent directory that is missing.
bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

const std::string kSep =
    "\n------------------------------------------------------------------------------\n";

// Builds the part of the report before the server entries. Retries, timeout, service, protocol and
// port are literals here, so the records the tests write must agree with them. The blanks before
// tabs and newlines matter, because the reports are compared as whole strings.
std::string head(const std::string &version, const std::string &release, const char *comm)
{
    return "\nKORV JEX/Server Limits"
           "\n---------------------\n"
           "\tConfiguration Version : " + version + " "
           "\tClient Retries : 3 "
           "\n\tClient Timeout : 5 "
           "\t\tDES Enabled : No "
           "\n\nKORV JEX/Static Information"
           "\n--------------------------\n"
           "\tService : jexnode "
           "\tProtocol : udp "
           "\tPort Number : 5500 "
           "\n\nKORV JEX/Dynamic Information"
           "\n---------------------------\n"
           "\tServer Release : " + release + " "
           "\tCommunication : " + comm +
           "\n\nKORV JEX/Server List"
           "\n-------------------\n";
}

// The text ends right after the usage without a newline. Whatever follows it, kSep or kEnd, begins
// with one.
std::string entry(const char *name, const char *addr, const char *active, const char *master,
                  const char *slave, const char *primary, const char *usage)
{
    return std::string("\tServer Name :           ") + name + "\n" +
           "\tServer Address :        " + addr + "\n" +
           "\tServer Active Address : " + active + "\n" +
           "\tMaster : " + master + " " +
           "\tSlave : " + slave + " " +
           "\tPrimary : " + primary + " " +
           "\n\tUsage : " + usage;
}

// Ends every expected report once. When entry 0 is reported alone as the default server, the tests
// expect it twice.
const char kEnd[] = "\n\n";

class JexStatusTest : public ::testing::Test {
protected:
    std::string dir_;
    std::string tool_;

    // The order matters for TearDown: dir_ is set last, so a skip or an early failure leaves it
    // empty and nothing is removed.
    void SetUp() override
    {
        const char *bindir = getenv("JEX_TEST_BINDIR");
        ASSERT_NE(nullptr, bindir);
        tool_ = std::string(bindir) + "/jexstatus/jexstatus";
        ASSERT_TRUE(exists(tool_)) << tool_;

        // The tool finds its own address through the host name; on a host
        // whose name does not resolve it cannot start at all.
        char host[256] = {};
        // The array starts zeroed and its last byte is kept out of the call, so the name is
        // terminated even if it fills the rest.
        ASSERT_EQ(0, gethostname(host, sizeof host - 1));
        struct addrinfo hints = {}, *res = nullptr;
        hints.ai_family = AF_INET;
        if (getaddrinfo(host, nullptr, &hints, &res) != 0)
            GTEST_SKIP() << "host name " << host << " does not resolve";
        freeaddrinfo(res);

        std::string tmpl = jextest::tmp_template("jexstatus_");
        // mkdtemp overwrites the placeholder characters in place, which is why it gets the
        // string's own buffer and dir_ is copied only afterwards.
        ASSERT_NE(nullptr, mkdtemp(&tmpl[0]));
        dir_ = tmpl;
    }

    void TearDown() override
    {
        // TearDown also runs after a skipped or failed SetUp, when there is no directory to
        // delete.
        if (!dir_.empty()) {
            std::string cmd = "rm -rf '" + dir_ + "'";
            ASSERT_EQ(0, system(cmd.c_str()));
        }
    }

    // Only names the directory. SetUp does not create it, which is what MissingDirectory depends
    // on; the other tests call make_conf_dir() first.
    std::string conf() const { return dir_ + "/cfg"; }
    std::string status_file() const { return conf() + "/qvstatus.1"; }

    // Runs program with args, VAR_JEX pointing at var_jex and the further
    // "NAME=value" settings of env; the spy is preloaded when spy_log is given.
    ToolRun run(const std::string &program, const std::vector<std::string> &args,
            const std::string &var_jex, const std::string &spy_log = "",
            bool spy_control = false, const std::vector<std::string> &env = {})
    {
        ToolRun r;
        const std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
        pid_t pid = fork();
        if (pid == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
                _exit(120);
            setenv("VAR_JEX", var_jex.c_str(), 1);
            unsetenv("KORVTRACELEVEL");
            unsetenv("KORVTRACEDEST");
            unsetenv("UseEchoService");
            for (const std::string &e : env)
                setenv(e.substr(0, e.find('=')).c_str(), e.substr(e.find('=') + 1).c_str(), 1);
            if (!spy_log.empty()) {
                const char *bindir = getenv("JEX_TEST_BINDIR");
                setenv("LD_PRELOAD", (std::string(bindir) + "/tests/libsocket_spy.so").c_str(), 1);
                setenv("JEX_SOCKET_SPY_LOG", spy_log.c_str(), 1);
                // The spy is not built with the sanitizers: let it come first.
                const char *asan = getenv("ASAN_OPTIONS");
                std::string opts = asan != nullptr ? std::string(asan) + ":" : "";
                setenv("ASAN_OPTIONS", (opts + "verify_asan_link_order=0").c_str(), 1);
            }
            if (spy_control)
                setenv("JEX_SPY_CONTROL", "1", 1);
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(program.c_str()));
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(121);
        }
        r.pid = pid;
        int st = 0;
        if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st))
            r.status = WEXITSTATUS(st);
        r.out = jextest::read_file(out);
        r.err = jextest::read_file(err);
        return r;
    }

    // The usual way to start the tool, with VAR_JEX at conf() whether or not that directory
    // exists.
    ToolRun tool(const std::vector<std::string> &args, const std::string &spy_log = "")
    {
        return run(tool_, args, conf(), spy_log);
    }

    void make_conf_dir()
    {
        ASSERT_EQ(0, mkdir(conf().c_str(), 0700));
    }

    // Needs make_conf_dir() to have run. A failed assertion in a helper like this one ends only
    // the helper, while the test that called it goes on.
    void write_conf(const qvconf_spec &s)
    {
        ASSERT_EQ(0, qvconf_write((conf() + "/qvconf.rec").c_str(), &s, nullptr, QVCONF_REC_LEN));
    }

    // inet_addr returns the address in network byte order, the form in which the tests also set
    // and compare addresses in agentcfg. A name too long for its slot is cut and still terminated.
    static void server(qvconf_spec &s, int slot, const char *addr, const char *name)
    {
        s.servers[slot] = inet_addr(addr);
        snprintf(s.name[slot], sizeof s.name[slot], "%s", name);
    }

    // A file with a master at 10.0.0.1 and a slave at 10.0.0.2.
    void write_master_and_slave(bool current, const char *master, const char *slave)
    {
        qvconf_spec s;
        // The two kinds of record give different headings: version 12 and communication 5 for the
        // current one, 7 and 2 for the legacy one.
        if (current)
            qvconf_spec_current(&s);
        else
            qvconf_spec_legacy(&s);
        s.wkmmaxservers = 2;
        server(s, QVCONF_SRV_MASTER, "10.0.0.1", master);
        server(s, QVCONF_SRV_SLAVE, "10.0.0.2", slave);
        write_conf(s);
    }

    // A current-protocol file with master, slave, further and primary server.
    void write_current_four()
    {
        // The slots are reported in the order alpha, beta, gamma, delta, and the tests then
        // address them as entries 0 to 3 of agentcfg.wkm_servers.
        qvconf_spec s;
        qvconf_spec_current(&s);
        s.wkmmaxservers = 4;
        server(s, QVCONF_SRV_MASTER, "10.0.0.1", "alpha");
        server(s, QVCONF_SRV_SLAVE, "10.0.0.2", "beta");
        server(s, QVCONF_SRV_FURTHER, "10.0.0.3", "gamma");
        server(s, QVCONF_SRV_PRIMARY, "10.0.0.4", "delta");
        write_conf(s);
    }

    // Loads the directory here, lets edit change what the engine would have
    // learnt, and stores it as the status file the tool then takes whole.
    template <typename Edit>
    void store_learnt_state(Edit edit)
    {
        // Without this, ReadCfg could start from the state of the previous case instead of the
        // configuration record, and the final check for the file could be met by a leftover.
        unlink(status_file().c_str()); // what an earlier run stored
        // ReadCfg and SaveCfg run inside the test process, so VAR_JEX has to be set here and not
        // just in the child that run() starts.
        setenv("VAR_JEX", conf().c_str(), 1);
        ASSERT_EQ(0, ReadCfg(nullptr));
        // Must come between loading and saving: edit works on the global agentcfg, which ReadCfg
        // fills and SaveCfg writes out.
        edit();
        ASSERT_EQ(0, SaveCfg());
        unsetenv("VAR_JEX");
        ASSERT_TRUE(exists(status_file()));
    }
};

TEST_F(JexStatusTest, LegacyMasterAndSlave)
{
    make_conf_dir();
    write_master_and_slave(false, "master.example", "slave.example");

    // Makes sure the first run starts from the record alone, and that finding the file afterwards
    // proves this run wrote it.
    ASSERT_FALSE(exists(status_file()));
    // The record also holds a slave, but only the master is expected in the report.
    const std::string report =
        head("7", "N/A", "2") +
        entry("master.example", "10.0.0.1", "0.0.0.0", "Yes", "No", "No",
              "Master using pre-release 5 protocols") +
        kEnd + kEnd;

    struct Case {
        std::vector<std::string> args;
        std::string out, err;
    };
    // With -t the tool prints just "15" on standard output and nothing on standard error. -x and
    // plain words change nothing, alone or, for -x, together with -t.
    const Case cases[] = {
        {{}, "", report},
        {{"-t"}, "15", ""},
        {{"-x", "-t"}, "15", ""},
        {{"-x"}, "", report},
        {{"extra", "words"}, "", report},
    };
    for (const Case &c : cases) {
        std::string joined;
        for (const std::string &a : c.args)
            joined += a + " ";
        SCOPED_TRACE("args: " + joined);
        const ToolRun r = tool(c.args);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.err, r.err);
        // Every run ends in a shutdown, which writes the status file.
        EXPECT_TRUE(exists(status_file()));
        // Lets the next case start from the record again and keeps the check above meaningful for
        // it.
        unlink(status_file().c_str());
    }
}

// Five entries in different states, so that each yields a different usage text in a single report.
TEST_F(JexStatusTest, CurrentServersByTheirUsage)
{
    make_conf_dir();
    write_current_four();
    store_learnt_state([] {
        agentcfg.server_hi_protocol = 5;
        // The four bytes are printed with dots between them, here as 6.1.0.2.
        const QV_UCHAR release[4] = {6, 1, 0, 2};
        memcpy(agentcfg.server_release_from_server, release, 4);
        WKM_SRVR_INFO *t = agentcfg.wkm_servers;
        t[0].active_addr = inet_addr("10.0.0.1");
        t[0].run_priority = 5;
        t[1].active_addr = inet_addr("10.0.1.2");
        // Priority 1 means fail-over only, whereas the 5 of entry 0 makes it available for
        // authentications.
        t[1].run_priority = 1;
        t[2].active_addr = inet_addr("10.0.0.3");
        t[2].server_status = SRVR_SUSPENDED;
        // entry 3 (the primary server) never answered
        t[4].addr = inet_addr("10.0.0.5");
        t[4].active_addr = inet_addr("10.0.0.5");
        t[4].server_status = SRVR_UNAVAILABLE;
        snprintf(agentcfg.name[4], sizeof agentcfg.name[4], "%s", "epsilon");
        // Five entries, indexes 0 to 4, now belong to the table.
        agentcfg.wkmmaxreplicas = 5;
    });

    const ToolRun r = tool({});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(head("12", "6.1.0.2", "5") +
                  entry("alpha", "10.0.0.1", "10.0.0.1", "Yes", "No", "No",
                        "Available for Authentications") +
                  kSep +
                  entry("beta", "10.0.0.2", "10.0.1.2", "No", "No", "No", "For Failover only") +
                  kSep +
                  entry("gamma", "10.0.0.3", "10.0.0.3", "No", "Yes", "No",
                        "Server not responding") +
                  kSep +
                  entry("delta", "10.0.0.4", "0.0.0.0", "No", "Yes", "Yes",
                        "Unused (Server unconnected)") +
                  kSep + entry("epsilon", "10.0.0.5", "10.0.0.5", "No", "Yes", "No", "Unused") +
                  kEnd,
              r.err);
}

TEST_F(JexStatusTest, EntryZeroAsDefaultServer)
{
    make_conf_dir();

    // Straight from the configuration file: nothing has answered yet.  A
    // file without a master puts its further server first, and being entry 0
    // does not make it the Master.
    const struct {
        const char *what;
        bool master_and_slave;
        std::string server;
    } first[] = {
        {"further server first", false,
         entry("gamma", "10.0.0.3", "0.0.0.0", "No", "Yes", "No",
               "Default Server during initial requests")},
        {"master first", true,
         entry("alpha", "10.0.0.1", "0.0.0.0", "Yes", "No", "No",
               "Default Server during initial requests")},
    };
    ToolRun r;
    for (const auto &f : first) {
        SCOPED_TRACE(f.what);
        // A stored record stands while the file keeps its time, which the
        // rewrite below may not change.
        unlink(status_file().c_str());
        if (f.master_and_slave) {
            write_master_and_slave(true, "alpha", "beta");
        } else {
            qvconf_spec s;
            qvconf_spec_current(&s);
            s.wkmmaxservers = 2;
            server(s, QVCONF_SRV_FURTHER, "10.0.0.3", "gamma");
            server(s, QVCONF_SRV_PRIMARY, "10.0.0.4", "delta");
            write_conf(s);
        }
        r = tool({});
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(head("12", "N/A", "5") + f.server + kEnd + kEnd, r.err);
    }

    struct Case {
        const char *what;
        QV_UCHAR server_release[4]; // all 0: none reported
        QV_UCHAR entry1_priority;  // entry 1 has an active address with it; 0 none
        std::string servers;
        const char *release;
        QV_UCHAR entry0_priority = 0; // entry 0 has an active address with it; 0 none
    };
    const Case cases[] = {
        {"failover to entry 0", {7, 0, 0, 1}, 0,
         entry("alpha", "10.0.0.1", "0.0.0.0", "Yes", "No", "No",
               "Default Server due to failover") + kEnd,
         "7.0.0.1"},
        // Entry 0 is usable for fail-over alone: still the default server.
        {"entry 0 the only fail-over server", {7, 0, 0, 1}, 0,
         entry("alpha", "10.0.0.1", "10.0.0.1", "Yes", "No", "No",
               "Default Server due to failover") + kEnd,
         "7.0.0.1", 1},
        {"a release whose last number is 0", {5, 2, 1, 0}, 0,
         entry("alpha", "10.0.0.1", "0.0.0.0", "Yes", "No", "No",
               "Default Server due to failover") + kEnd,
         "5.2.1.0"},
        {"entry 1 takes authentications", {}, 3,
         entry("alpha", "10.0.0.1", "0.0.0.0", "Yes", "No", "No",
               "Unused (Server unconnected)") +
             kSep +
             entry("beta", "10.0.0.2", "10.0.0.2", "No", "No", "No",
                   "Available for Authentications"),
         "N/A"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        store_learnt_state([&c] {
            memcpy(agentcfg.server_release_from_server, c.server_release, 4);
            if (c.entry0_priority != 0) {
                agentcfg.wkm_servers[0].active_addr = agentcfg.wkm_servers[0].addr;
                agentcfg.wkm_servers[0].run_priority = c.entry0_priority;
            }
            if (c.entry1_priority != 0) {
                agentcfg.wkm_servers[1].active_addr = agentcfg.wkm_servers[1].addr;
                agentcfg.wkm_servers[1].run_priority = c.entry1_priority;
            }
        });
        r = tool({});
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(head("12", c.release, "5") + c.servers + kEnd, r.err);
    }
}

// With no servers in the record the heading is followed directly by one kEnd, and the exit status
// is still 0.
TEST_F(JexStatusTest, NoUsedEntries)
{
    make_conf_dir();
    qvconf_spec s;
    qvconf_spec_current(&s);
    write_conf(s);
    const ToolRun r = tool({});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(head("12", "N/A", "5") + kEnd, r.err);
}

// Clears an entry in the middle of the table to see that the report goes on past it instead of
// stopping there.
TEST_F(JexStatusTest, EmptyEntryBetweenUsedOnes)
{
    make_conf_dir();
    write_current_four();
    store_learnt_state([] {
        WKM_SRVR_INFO *t = agentcfg.wkm_servers;
        // Gives entry 0 a priority above 1, so it takes authentications and the whole table is
        // listed rather than a default server alone.
        t[0].active_addr = t[0].addr;
        t[0].run_priority = 2;
        // The wiped entry prints no text but keeps its separator, hence the two kSep in a row
        // between beta and delta.
        memset(&t[2], 0, sizeof t[2]);
    });
    const ToolRun r = tool({});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(head("12", "N/A", "5") +
                  entry("alpha", "10.0.0.1", "10.0.0.1", "Yes", "No", "No",
                        "Available for Authentications") +
                  kSep +
                  entry("beta", "10.0.0.2", "0.0.0.0", "No", "No", "No",
                        "Unused (Server unconnected)") +
                  kSep + kSep +
                  entry("delta", "10.0.0.4", "0.0.0.0", "No", "Yes", "Yes",
                        "Unused (Server unconnected)") +
                  kEnd,
              r.err);
}

// No make_conf_dir() here. The error must appear with and without -t, and the tool must not create
// the directory itself.
TEST_F(JexStatusTest, MissingDirectory)
{
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, std::vector<std::string>{"-t"}}) {
        const ToolRun r = tool(args);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ("\nError can't connect to JEX/Server \n\n", r.err);
        EXPECT_FALSE(exists(conf()));
    }
}

TEST_F(JexStatusTest, DamagedCatalogueGetsTheBuiltInText)
{
    // The test catalogue with 00 00 01 00 over its table depth: 65536 rows,
    // which the C library's reader would look for far past the file's end.
    make_conf_dir();
    std::string cat = jextest::read_file(std::string(getenv("JEX_TEST_BINDIR")) + "/tests/catalogue/qvmsg.cat");
    ASSERT_GT(cat.size(), 12u);
    memcpy(&cat[8], "\0\0\1\0", 4);
    ASSERT_EQ(0, qvconf_write_bytes((conf() + "/qvmsg.cat").c_str(), cat.data(), cat.size()));
    const std::string trace = dir_ + "/trace";

    // No configuration file: the start-up fails and logs its event.
    const ToolRun r = run(tool_, {}, conf(), "", false, {"KORVTRACELEVEL=8", "KORVTRACEDEST=" + trace});
    EXPECT_EQ(1, r.status); // ended by itself, not by a signal
    EXPECT_EQ("\nError can't connect to JEX/Server \n\n", r.err);
    const std::string t = jextest::read_file(trace);
    const std::string line = "# QVGetMessage: damaged message catalogue, built-in text used\n";
    const size_t at = t.find(line);
    EXPECT_NE(std::string::npos, at) << t;
    EXPECT_EQ(std::string::npos, t.find(line, at + 1)) << t;
}

// First proves that the spy records a UDP socket, then runs the tool under it. Without the control
// run, an empty log could just as well mean that the spy was never loaded.
TEST_F(JexStatusTest, OpensNoUdpSocket)
{
    make_conf_dir();
    write_current_four();
    const std::string log = dir_ + "/sockets.log";

    // The spy sees a UDP socket where there is one.
    const ToolRun control = run("/proc/self/exe", {}, conf(), log, true);
    ASSERT_EQ(0, control.status);
    // One log line holds the process id, the address family and the socket type, separated by
    // blanks.
    const std::string want = std::to_string(control.pid) + " " + std::to_string(AF_INET) + " " +
                             std::to_string(SOCK_DGRAM) + "\n";
    ASSERT_EQ(want, jextest::read_file(log));
    // The tool's run starts with no lines left from the control.
    unlink(log.c_str());

    const ToolRun r = tool({}, log);
    EXPECT_EQ(0, r.status);
    std::istringstream lines(jextest::read_file(log));
    long pid;
    int domain, type;
    // Stops at the end of the log or at the first line that is not three numbers.
    while (lines >> pid >> domain >> type) {
        // Programs the entropy gatherer runs are other processes.
        if (pid == (long)r.pid) {
            EXPECT_NE(SOCK_DGRAM, type) << "domain " << domain;
        }
    }
}

} // namespace
