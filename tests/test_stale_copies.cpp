/* Temporary copies of the status file and the node secret file that killed
 * writers left behind: the next writer of each file removes its own, and
 * leaves a running writer's copy, the other file's copies and every other
 * name alone. */
#include "cfg_fixture.h"

#include "qvdiskio.h"

using cfgtest::CfgDir;
using cfgtest::read_file;

namespace {

const char kSecret[17] = "NodeSecret-0123"; // 16 bytes with the NUL

/* The id of a process that has ended and been reaped. */
pid_t reaped_pid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    jextest::wait_child(pid);
    return pid;
}

/* A process that runs until the test ends: a child blocked on a pipe. */
struct LiveChild {
    int fds[2] = {-1, -1};
    pid_t pid = -1;
    LiveChild()
    {
        if (pipe(fds) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(fds[1]);
            char c;
            while (read(fds[0], &c, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        close(fds[0]);
    }
    ~LiveChild()
    {
        close(fds[1]);
        jextest::wait_child(pid);
    }
};

struct Name {
    /* %D, %E: two ended writers; %L: a running one.  Process 1 runs too, and
     * a writer that is not privileged may not signal it. */
    const char *form;
    bool link;              // a symbolic link to a file outside, not a file
    const char *removed_by; // the writer that removes it, or none
};

const char kStatus[] = "status file";
const char kNode[] = "node secret file";

const Name kNames[] = {
    {"qvstatus.1.%D.0.tmp", false, kStatus},
    {"qvstatus.1.%D.7.tmp", false, kStatus},
    {"qvstatus.1.%E.3.tmp", true, kStatus},
    {"qvstatus.1.%L.0.tmp", false, nullptr},
    {"qvstatus.1.1.0.tmp", false, nullptr},
    {"qvstatus.2.%D.0.tmp", false, nullptr},
    {"qvstatus.1.%D.tmp", false, nullptr},
    {"qvstatus.1.%D.0.tmp~", false, nullptr},
    {"qvstatus.1.%D.x.tmp", false, nullptr},
    {"qvstatus.1.0%D.0.tmp", false, nullptr},
    {"qvstatus.1.+%D.0.tmp", false, nullptr},
    {"qvstatus.1.abc.0.tmp", false, nullptr},
    {"qvstatus.1.0.0.tmp", false, nullptr},
    {"jexnode.tmp%D", false, kNode},
    {"jexnode.tmp%E", true, kNode},
    {"jexnode.tmp%L", false, nullptr},
    {"jexnode.tmp1", false, nullptr},
    {"other.tmp%D", false, nullptr},
    {"jexnodex.tmp%D", false, nullptr},
    {"jexnode.tmp%D.0.tmp", false, nullptr},
    {"jexnode.tmp%D~", false, nullptr},
    {"jexnode.tmp-%D", false, nullptr},
    {"jexnode.tmp0", false, nullptr},
    {"jexnode.tmp99999999999999999999", false, nullptr},
    {"jexnode.tmpabc", false, nullptr},
    {"jexnode%D", false, nullptr},
};

std::string replace_all(std::string s, const std::string &what, const std::string &with)
{
    for (size_t at; (at = s.find(what)) != std::string::npos;)
        s.replace(at, what.size(), with);
    return s;
}

class StaleCopies : public CfgDir {};

} // namespace

TEST_F(StaleCopies, EachWriterRemovesOnlyItsCopiesOfEndedWriters)
{
    struct Writer {
        const char *file;
        int (*write)(StaleCopies &);
    };
    const Writer writers[] = {
        {kStatus, [](StaleCopies &t) { return t.load() == 0 ? SaveCfg() : -1; }},
        {kNode, [](StaleCopies &t) { return t.load() == 0 ? put_node_secret((char *)kSecret) : -1; }},
    };
    const pid_t ended[2] = {reaped_pid(), reaped_pid()};
    ASSERT_GT(ended[0], 0);
    ASSERT_GT(ended[1], 0);
    LiveChild live;
    ASSERT_GT(live.pid, 0);

    for (const Writer &w : writers) {
        SCOPED_TRACE(w.file);
        TearDown();
        ASSERT_NO_FATAL_FAILURE(SetUp());
        ASSERT_NO_FATAL_FAILURE(write_conf(spec_with_table(0)));
        const std::string outside = dir + "/outside";
        ASSERT_EQ(0, qvconf_write_bytes(outside.c_str(), "keep", 4));
        std::vector<std::string> paths;
        for (const Name &n : kNames) {
            std::string name = replace_all(n.form, "%D", std::to_string((long)ended[0]));
            name = replace_all(name, "%E", std::to_string((long)ended[1]));
            name = replace_all(name, "%L", std::to_string((long)live.pid));
            const std::string path = dir + "/" + name;
            if (n.link) {
                ASSERT_EQ(0, symlink(outside.c_str(), path.c_str())) << path;
            } else {
                std::string image(NODE_SECRET_FILE_LEN, 'i');
                ASSERT_EQ(0, qvconf_write_bytes(path.c_str(), image.data(), image.size())) << path;
                ASSERT_EQ(0, chmod(path.c_str(), 0400));
            }
            paths.push_back(path);
        }

        ASSERT_EQ(0, w.write(*this));

        for (size_t i = 0; i < paths.size(); i++) {
            const bool removed = kNames[i].removed_by == w.file;
            struct stat st;
            EXPECT_EQ(!removed, lstat(paths[i].c_str(), &st) == 0) << paths[i];
        }
        EXPECT_EQ("keep", read_file(outside)) << "a link's target stays";
    }
}
