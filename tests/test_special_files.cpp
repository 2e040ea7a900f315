/* Files of the configuration directory that are not regular files: a FIFO or
 * a link to /dev/zero in place of each file the library reads ends at once
 * with that file's "cannot be read" outcome, while a symbolic link to a
 * regular file still works.  Each call runs in a child process under an
 * alarm, so a call that blocks or loops fails the test instead of hanging it. */
#include "cfg_fixture.h"

#include <signal.h>
#include <sys/wait.h>

#include "jex_platform.h"
#include "qvdiskio.h"

using cfgtest::CfgDir;

namespace {

const char kSecret[17] = "NodeSecret-0123"; // 16 bytes with the NUL
const unsigned kAlarmSeconds = 10;

enum Kind { kFifo, kDevZero, kLinkToRegular };

const char *kind_name(Kind k)
{
    return k == kFifo ? "FIFO" : k == kDevZero ? "link to /dev/zero" : "link to a regular file";
}

class SpecialFiles : public CfgDir {
public:
    /* A loadable directory: a current configuration file (service "jexnode"). */
    void write_valid_conf()
    {
        qvconf_spec s = spec_with_table(0);
        write_conf(s);
    }

    /* Puts the special file at dir/name in place of what is there; a link to a
     * regular file points at the file that was there, moved aside. */
    void place(const std::string &name, Kind kind)
    {
        std::string path = dir + "/" + name;
        if (kind == kLinkToRegular) {
            std::string real = path + ".real";
            ASSERT_EQ(0, rename(path.c_str(), real.c_str())) << path;
            ASSERT_EQ(0, symlink(real.c_str(), path.c_str()));
            return;
        }
        unlink(path.c_str());
        if (kind == kFifo)
            ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
        else
            ASSERT_EQ(0, symlink("/dev/zero", path.c_str()));
    }

    /* "rc=.. InitRet=.. events=[..]" of a load. */
    std::string load_outcome()
    {
        int rc = load();
        return "rc=" + std::to_string(rc) + " InitRet=" + std::to_string(InitRet) + " events=" + events_text();
    }

    std::string events_text() const
    {
        std::string s = "[";
        for (const std::string &e : event_texts())
            s += e + ";";
        return s + "]";
    }
};

/* Runs f in a child that an alarm ends after `seconds`, and hands back what
 * it returned, or a text saying how the child ended. */
std::string run_bounded(SpecialFiles &t, std::string (*f)(SpecialFiles &), unsigned seconds = kAlarmSeconds)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "no pipe";
    pid_t pid = fork();
    if (pid < 0)
        return "no fork";
    if (pid == 0) {
        close(fds[0]);
        alarm(seconds);
        std::string out = f(t);
        (void)jex_write_full(fds[1], out.data(), out.size());
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.append(buf, (size_t)n);
    close(fds[0]);
    const int status = jextest::wait_child(pid);
    if (WIFSIGNALED(status))
        return WTERMSIG(status) == SIGALRM ? "hung (ended by the alarm)"
                                           : "killed by signal " + std::to_string(WTERMSIG(status));
    return out;
}

struct FileCase {
    const char *name; // file name in the configuration directory
    /* Leaves a valid regular file at the name and whatever else the call needs. */
    void (*prepare)(SpecialFiles &);
    /* The call under test, run in the child. */
    std::string (*run)(SpecialFiles &);
    /* Its outcome with a special file in place, and through a link to a
     * regular file. */
    std::string (*when_special)(SpecialFiles &);
    std::string (*when_regular)(SpecialFiles &);
};

const FileCase kFiles[] = {
    // The configuration file: a file that cannot be opened (201, event 1001).
    {"qvconf.rec",
     [](SpecialFiles &t) { t.write_valid_conf(); },
     [](SpecialFiles &t) { return t.load_outcome(); },
     [](SpecialFiles &t) { return "rc=-1 InitRet=201 events=[" + CfgDir::ev(MSGID_FILE_UNREADABLE, t.conf) + ";]"; },
     [](SpecialFiles &) { return std::string("rc=0 InitRet=102 events=[]"); }},

    // The options file: likewise, with the load's own trace behind it.
    {"qvopts.rec",
     [](SpecialFiles &t) {
         t.write_valid_conf();
         t.write_opts("USESERVER=10.1.0.1,5\n");
     },
     [](SpecialFiles &t) {
         std::string out = t.load_outcome();
         out += " reported=" + std::to_string(t.traced("error processing qvopts file, reported previously"));
         return out + " static_priorities=" + std::to_string(agentcfg.static_priorities);
     },
     [](SpecialFiles &t) {
         return "rc=-1 InitRet=201 events=[" + CfgDir::ev(MSGID_FILE_UNREADABLE, t.opts) +
                ";] reported=1 static_priorities=0";
     },
     [](SpecialFiles &) { return std::string("rc=0 InitRet=102 events=[] reported=0 static_priorities=1"); }},

    // The status file: silently parsed again from the configuration file, and
    // the next save replaces the special file.
    {"qvstatus.1",
     [](SpecialFiles &t) {
         t.write_valid_conf();
         ASSERT_EQ(0, t.load());
         ASSERT_EQ(0, SaveCfg());
     },
     [](SpecialFiles &t) {
         std::string out = t.load_outcome();
         out += " parsed=" + std::to_string(t.traced("readcfg reading qvconf.rec"));
         out += " status_trace=" + std::to_string(t.traces().find("cread_status_file") != std::string::npos);
         out += " save=" + std::to_string(SaveCfg());
         struct stat st;
         out += " regular_after_save=" + std::to_string(lstat(t.status.c_str(), &st) == 0 && S_ISREG(st.st_mode));
         return out;
     },
     [](SpecialFiles &) {
         return std::string("rc=0 InitRet=102 events=[] parsed=1 status_trace=0 save=0 regular_after_save=1");
     },
     [](SpecialFiles &) {
         return std::string("rc=0 InitRet=102 events=[] parsed=0 status_trace=0 save=0 regular_after_save=1");
     }},

    // The node secret file: no node secret; a new one can still be stored.
    {"jexnode",
     [](SpecialFiles &t) {
         t.write_valid_conf();
         ASSERT_EQ(0, t.load());
         ASSERT_STREQ("jexnode", agentcfg.wkmservice);
         ASSERT_EQ(0, put_node_secret((char *)kSecret));
         jex_node_secret_forget();
     },
     [](SpecialFiles &) {
         char got[16];
         memset(got, 0xEE, sizeof got);
         int rc = get_node_secret(got);
         char untouched[16];
         memset(untouched, 0xEE, sizeof untouched);
         const char *held = memcmp(got, kSecret, 16) == 0       ? "secret"
                            : memcmp(got, untouched, 16) == 0 ? "untouched"
                                                              : "other";
         std::string out = "get=" + std::to_string(rc) + " buf=" + held;
         out += " put=" + std::to_string(put_node_secret((char *)kSecret));
         jex_node_secret_forget();
         out += " reread=" + std::to_string(get_node_secret(got));
         return out;
     },
     [](SpecialFiles &) { return std::string("get=1 buf=untouched put=0 reread=0"); },
     [](SpecialFiles &) { return std::string("get=0 buf=secret put=0 reread=0"); }},

    // The message catalogue: no catalogue, so the fallback text is logged.
    {"qvmsg.cat",
     [](SpecialFiles &t) { ASSERT_EQ(0, ResolveBasePath(t.dir_, nullptr)); },
     [](SpecialFiles &t) {
         QVEVENT(MSGID_FILE_UNREADABLE, "x");
         return t.events_text();
     },
     [](SpecialFiles &) { return std::string("[The message entry does not exist for Message ID: 1001\n;]"); },
     [](SpecialFiles &) { return std::string("[E1001 x;]"); }},
};

} // namespace

TEST_F(SpecialFiles, EachFileEndsPromptlyAsUnreadable)
{
    for (const FileCase &c : kFiles) {
        for (Kind kind : {kFifo, kDevZero, kLinkToRegular}) {
            SCOPED_TRACE(std::string(c.name) + " as " + kind_name(kind));
            // A fresh directory for each row.
            TearDown();
            ASSERT_NO_FATAL_FAILURE(SetUp());
            ASSERT_NO_FATAL_FAILURE(c.prepare(*this));
            ASSERT_NO_FATAL_FAILURE(place(c.name, kind));
            InitRet = JEX_ERR_NOT_INITIALIZED;
            reset_capture();
            std::string expected = kind == kLinkToRegular ? c.when_regular(*this) : c.when_special(*this);
            EXPECT_EQ(expected, run_bounded(*this, c.run));
        }
    }
}

/* Another process puts a FIFO and a regular copy of the catalogue over its
 * name in turn, as fast as it can, while events are logged: the catalogue is
 * read through the descriptor that was checked, so every event ends, with
 * the catalogue's text or the fallback text. */
TEST_F(SpecialFiles, CatalogueSwappedWithAFifoNeverHangs)
{
    static constexpr int kEvents = 20000;
    const long kSwapsAtMost = 500000;
    const unsigned kRaceAlarmSeconds = 60;
    ASSERT_EQ(0, ResolveBasePath(dir_, nullptr));
    const std::string cat = dir + "/qvmsg.cat", copy = dir + "/cat.copy", fifo = dir + "/cat.fifo",
                      next = dir + "/cat.next";
    ASSERT_EQ(0, link(cat.c_str(), copy.c_str()));

    int stop[2];
    ASSERT_EQ(0, pipe(stop));
    pid_t swapper = fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        /* Ends when the test closes the pipe (or ends itself), else after a
         * bounded count. */
        close(stop[1]);
        (void)fcntl(stop[0], F_SETFL, O_NONBLOCK);
        alarm(kRaceAlarmSeconds);
        char c;
        for (long i = 0; i < kSwapsAtMost && (i % 64 != 0 || read(stop[0], &c, 1) != 0); i++) {
            if (mkfifo(fifo.c_str(), 0600) != 0 || rename(fifo.c_str(), cat.c_str()) != 0 ||
                link(copy.c_str(), next.c_str()) != 0 || rename(next.c_str(), cat.c_str()) != 0)
                _exit(1);
        }
        _exit(0);
    }
    close(stop[0]);

    std::string out = run_bounded(
        *this,
        [](SpecialFiles &t) {
            const std::string text = CfgDir::ev(MSGID_FILE_UNREADABLE, "x");
            const std::string fallback = "The message entry does not exist for Message ID: 1001\n";
            int other = 0;
            for (int i = 0; i < kEvents; i++) {
                cfgtest::events().clear();
                QVEVENT(MSGID_FILE_UNREADABLE, "x");
                std::vector<std::string> got = t.event_texts();
                if (got.size() != 1 || (got[0] != text && got[0] != fallback))
                    other++;
            }
            return "events=" + std::to_string(kEvents) + " other=" + std::to_string(other);
        },
        kRaceAlarmSeconds);
    close(stop[1]);
    const int status = jextest::wait_child(swapper);
    EXPECT_EQ("events=" + std::to_string(kEvents) + " other=0", out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the swapper failed";
}

TEST(OpenRegular, RefusesWhatIsNotARegularFile)
{
    std::string dir = jextest::tmp_template("jexreg");
    ASSERT_NE(nullptr, mkdtemp(&dir[0]));
    std::string d(dir), file = d + "/f", link = d + "/l", fifo = d + "/p";
    ASSERT_EQ(0, qvconf_write_bytes(file.c_str(), "abc", 3));
    ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));

    struct Case { std::string path; bool opens; } cases[] = {
        {file, true}, {link, true}, {fifo, false}, {"/dev/zero", false}, {d, false}, {d + "/missing", false},
    };
    for (const Case &c : cases) {
        int fd = jex_open_regular(c.path.c_str(), 0);
        EXPECT_EQ(c.opens, fd >= 0) << c.path;
        if (fd >= 0) {
            // Opened for ordinary blocking reads.
            EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
            EXPECT_EQ(O_RDONLY, fcntl(fd, F_GETFL) & O_ACCMODE);
            char buf[4];
            EXPECT_EQ(3, read(fd, buf, sizeof buf));
            close(fd);
        }
    }
    CfgDir::remove_tree(d);
}
