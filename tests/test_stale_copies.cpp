/* Temporary copies of the status file and the node secret file that killed
 * writers left behind: the next writer of either file removes the copies of
 * both files of writers that ended, and leaves a running writer's copy and
 * every other name alone; as the suite's user and as an unprivileged one,
 * to whom another user's running process answers EPERM. */
#include "cfg_fixture.h"

#include <grp.h>

#include <functional>

#include "qvdiskio.h"

using cfgtest::CfgDir;
using cfgtest::read_file;

namespace {

const char kSecret[17] = "NodeSecret-0123"; // 16 bytes with the NUL

/* The user and group the unprivileged runs take when the suite runs as
 * root: nobody and nogroup. */
const uid_t kUnprivilegedUid = 65534;
const gid_t kUnprivilegedGid = 65534;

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

/* The writers' processes: two that ended, one running (a child of the
 * suite's user), and process 1, which runs too and which a writer that is not
 * privileged may not signal. */
enum Writer { ENDED, ENDED_TOO, LIVE, INIT };

/* How a name is made: as a copy of the kind, or the file's name directly
 * followed by the id. */
enum Form { STATUS_COPY = JEX_COPY_STATUS, NODE_COPY = JEX_COPY_NODE_SECRET, BARE };

struct Name {
    const char *file; // "$S" the status file, "$N" the node secret file, "$Nx" that with an x, or a name
    Form form;
    Writer writer;
    int attempt;
    const char *id_as;      // replaces the id's digits ("%" stands for them), or nullptr
    const char *attempt_as; // replaces the attempt's digits, or nullptr
    const char *tail;       // appended
    bool link;              // a symbolic link to a file outside, not a file
    bool removed;
};

const Name kNames[] = {
    {"$S", STATUS_COPY, ENDED, 0, nullptr, nullptr, "", false, true},
    {"$S", STATUS_COPY, ENDED, 7, nullptr, nullptr, "", false, true},
    {"$S", STATUS_COPY, ENDED_TOO, 3, nullptr, nullptr, "", true, true},
    {"$S", STATUS_COPY, LIVE, 0, nullptr, nullptr, "", false, false},
    {"$S", STATUS_COPY, INIT, 0, nullptr, nullptr, "", false, false},
    {"qvstatus.2", STATUS_COPY, ENDED, 0, nullptr, nullptr, "", false, false},
    {"$N", STATUS_COPY, ENDED, 0, nullptr, nullptr, "", false, false},
    {"$S", STATUS_COPY, ENDED, 0, nullptr, "", "", false, false},
    {"$S", STATUS_COPY, ENDED, 0, nullptr, "x", "", false, false},
    {"$S", STATUS_COPY, ENDED, 7, nullptr, "07", "", false, false},
    {"$S", STATUS_COPY, ENDED, 0, nullptr, nullptr, "~", false, false},
    {"$S", STATUS_COPY, ENDED, 0, "0%", nullptr, "", false, false},
    {"$S", STATUS_COPY, ENDED, 0, "+%", nullptr, "", false, false},
    {"$S", STATUS_COPY, ENDED, 0, "abc", nullptr, "", false, false},
    {"$S", STATUS_COPY, ENDED, 0, "0", nullptr, "", false, false},
    {"$N", NODE_COPY, ENDED, 0, nullptr, nullptr, "", false, true},
    {"$N", NODE_COPY, ENDED_TOO, 0, nullptr, nullptr, "", true, true},
    {"$N", NODE_COPY, LIVE, 0, nullptr, nullptr, "", false, false},
    {"$N", NODE_COPY, INIT, 0, nullptr, nullptr, "", false, false},
    {"other", NODE_COPY, ENDED, 0, nullptr, nullptr, "", false, false},
    {"$Nx", NODE_COPY, ENDED, 0, nullptr, nullptr, "", false, false},
    {"$S", NODE_COPY, ENDED, 0, nullptr, nullptr, "", false, false},
    {"$N", NODE_COPY, ENDED, 0, nullptr, nullptr, ".0.tmp", false, false},
    {"$N", NODE_COPY, ENDED, 0, nullptr, nullptr, "~", false, false},
    {"$N", NODE_COPY, ENDED, 0, "-%", nullptr, "", false, false},
    {"$N", NODE_COPY, ENDED, 0, "0", nullptr, "", false, false},
    {"$N", NODE_COPY, ENDED, 0, "99999999999999999999", nullptr, "", false, false},
    {"$N", NODE_COPY, ENDED, 0, "abc", nullptr, "", false, false},
    {"$N", BARE, ENDED, 0, nullptr, nullptr, "", false, false},
};

std::string replace_all(std::string s, const std::string &what, const std::string &with)
{
    for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += with.size())
        s.replace(at, what.size(), with);
    return s;
}

/* The name of a row, made by the library's own name maker; a row's changes
 * replace the digits of the id and the attempt where the maker put them. */
std::string make_name(const Name &n, const std::string &status_name, const std::string &node_name, long pid)
{
    const std::string file = replace_all(replace_all(n.file, "$S", status_name), "$N", node_name);
    const std::string id = std::to_string(pid);
    if (n.form == BARE)
        return file + id + n.tail;
    char buf[JEX_PATH_LEN];
    if (jex_copy_name(buf, sizeof buf, (JEX_COPY_KIND)n.form, file.c_str(), pid, n.attempt) != 0)
        return "";
    std::string name = buf;
    const size_t id_at = name.find(id, file.size());
    if (id_at == std::string::npos)
        return "";
    if (n.attempt_as != nullptr) {
        const std::string attempt = std::to_string(n.attempt);
        const size_t at = name.find(attempt, id_at + id.size());
        if (at == std::string::npos)
            return "";
        name.replace(at, attempt.size(), n.attempt_as);
    }
    if (n.id_as != nullptr)
        name.replace(id_at, id.size(), replace_all(n.id_as, "%", id));
    return name + n.tail;
}

/* Gives the directory and everything in it (links themselves) to the user;
 * false when something could not be given. */
bool chown_tree(const std::string &dir, uid_t uid, gid_t gid)
{
    bool all = lchown(dir.c_str(), uid, gid) == 0;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    struct dirent *e;
    while ((e = readdir(d)) != nullptr) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 &&
            lchown((dir + "/" + e->d_name).c_str(), uid, gid) != 0)
            all = false;
    }
    closedir(d);
    return all;
}

/* Exit statuses of unprivileged(). */
enum { CHILD_WROTE = 0, CHILD_WRITE_FAILED = 1, CHILD_STILL_PRIVILEGED = 2, CHILD_NO_DIRECTORY = 3 };

/* Runs write in a child process that is not privileged: as root the child
 * first gives up its ids for the unprivileged user's, to whom the directory
 * is given beforehand; otherwise it runs as the suite's user.  The child's
 * exit status. */
int unprivileged(const std::string &dir, const std::function<int()> &write)
{
    const bool root = geteuid() == 0;
    if (root && !chown_tree(dir, kUnprivilegedUid, kUnprivilegedGid))
        return CHILD_NO_DIRECTORY;
    const pid_t pid = fork();
    if (pid == 0) {
        if (root && (setgroups(0, nullptr) != 0 || setgid(kUnprivilegedGid) != 0 ||
                     setuid(kUnprivilegedUid) != 0 || setuid(0) == 0))
            _exit(CHILD_STILL_PRIVILEGED);
        if (access(dir.c_str(), R_OK | W_OK | X_OK) != 0)
            _exit(CHILD_NO_DIRECTORY);
        _exit(write() == 0 ? CHILD_WROTE : CHILD_WRITE_FAILED);
    }
    const int status = jextest::wait_child(pid);
    return pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class StaleCopies : public CfgDir {};

} // namespace

TEST_F(StaleCopies, EitherWriterRemovesTheCopiesOfBothFilesOfEndedWriters)
{
    struct WriterRun {
        const char *file;
        int (*write)(StaleCopies &);
    };
    const WriterRun writers[] = {
        {"status file", [](StaleCopies &t) { return t.load() == 0 ? SaveCfg() : -1; }},
        {"node secret file", [](StaleCopies &t) { return t.load() == 0 ? put_node_secret((char *)kSecret) : -1; }},
    };
    const qvconf_spec spec = spec_with_table(0);
    const std::string node_name = spec.wkmservice;
    LiveChild live;
    ASSERT_GT(live.pid, 0);
    const pid_t ended[2] = {reaped_pid(), reaped_pid()};
    ASSERT_GT(ended[0], 0);
    ASSERT_GT(ended[1], 0);
    const long pids[] = {(long)ended[0], (long)ended[1], (long)live.pid, 1};

    for (const bool as_unprivileged : {false, true}) {
        for (const WriterRun &w : writers) {
            SCOPED_TRACE(std::string(w.file) + (as_unprivileged ? ", unprivileged" : ", as the suite's user"));
            TearDown();
            ASSERT_NO_FATAL_FAILURE(SetUp());
            ASSERT_NO_FATAL_FAILURE(write_conf(spec));
            const std::string status_name = status.substr(status.rfind('/') + 1);
            const std::string outside = dir + "/outside";
            ASSERT_EQ(0, qvconf_write_bytes(outside.c_str(), "keep", 4));
            std::vector<std::string> paths;
            for (const Name &n : kNames) {
                const std::string name = make_name(n, status_name, node_name, pids[n.writer]);
                ASSERT_FALSE(name.empty()) << n.file << " " << n.form;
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

            if (as_unprivileged)
                ASSERT_EQ(CHILD_WROTE, unprivileged(dir, [&] { return w.write(*this); }))
                    << "1: the write failed, 2: the ids could not be given up, 3: " << dir
                    << " cannot be reached by the unprivileged user";
            else
                ASSERT_EQ(0, w.write(*this));

            for (size_t i = 0; i < paths.size(); i++) {
                struct stat st;
                EXPECT_EQ(!kNames[i].removed, lstat(paths[i].c_str(), &st) == 0) << paths[i];
            }
            EXPECT_EQ("keep", read_file(outside)) << "a link's target stays";
        }
    }
}

/* The names the writers make are the names the cleaner recognises, with the
 * id and the attempt back; a writer's name never passes for the other
 * file's. */
TEST_F(StaleCopies, CopyNamesRoundTrip)
{
    const JEX_COPY_KIND kinds[] = {JEX_COPY_STATUS, JEX_COPY_NODE_SECRET};
    const long ids[] = {1, 42, 2147483647};
    for (JEX_COPY_KIND kind : kinds) {
        for (long id : ids) {
            for (int attempt : {0, 7}) {
                char name[JEX_PATH_LEN];
                ASSERT_EQ(0, jex_copy_name(name, sizeof name, kind, "qvstatus.1", id, attempt));
                EXPECT_EQ((pid_t)id, jex_copy_writer(kind, "qvstatus.1", name)) << name;
                EXPECT_EQ(0, jex_copy_writer(kind, "qvstatus.2", name)) << name;
                EXPECT_EQ(0, jex_copy_writer(kind == JEX_COPY_STATUS ? JEX_COPY_NODE_SECRET : JEX_COPY_STATUS,
                                             "qvstatus.1", name))
                    << name;
                /* A path gives the same name behind its directory. */
                char path[JEX_PATH_LEN];
                ASSERT_EQ(0, jex_copy_name(path, sizeof path, kind, "/var/jex/qvstatus.1", id, attempt));
                EXPECT_STREQ(name, strrchr(path, '/') + 1);
            }
        }
    }
    /* A name that does not fit is refused whole. */
    char small[12];
    EXPECT_EQ(-1, jex_copy_name(small, sizeof small, JEX_COPY_STATUS, "qvstatus.1", 42, 0));
    EXPECT_EQ(-1, jex_copy_name(small, sizeof small, JEX_COPY_NODE_SECRET, "qvstatus.1", 42, 0));
    for (JEX_COPY_KIND kind : kinds) {
        char name[JEX_PATH_LEN];
        ASSERT_EQ(0, jex_copy_name(name, sizeof name, kind, "qvstatus.1", 42, 0));
        const size_t fits = strlen(name) + 1;
        EXPECT_EQ(0, jex_copy_name(name, fits, kind, "qvstatus.1", 42, 0));
        EXPECT_EQ(-1, jex_copy_name(name, fits - 1, kind, "qvstatus.1", 42, 0));
    }
}
