/* Shared fixture of the configuration tests: a private configuration
 * directory with the test catalogue in it, captured events and a trace file. */
#ifndef CFG_FIXTURE_H
#define CFG_FIXTURE_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "creadcfg.h"
#include "jex_seams.h"
#include "jxinit_int.h"
#include "jxtrace.h"
#include "qvconf_writer.h"
#include "test_support.h"

namespace cfgtest {

// One captured event; the line is a copy, so it stays valid after the hook has returned.
struct Event {
    int priority;
    std::string line;
};

// A static inside an inline function gives one list for the whole test program, created on first
// use, however many sources include this header.
inline std::vector<Event> &events()
{
    static std::vector<Event> v;
    return v;
}

// A plain function, as the hook takes no context pointer; that is why the events live outside the
// fixture.
inline void capture(int priority, const char *line)
{
    events().push_back({priority, line});
}

/* Tracing must be on before the first trace call of the process, or it stays
 * off for good. */
inline int enable_trace()
{
    setenv("KORVTRACELEVEL", "15", 1);
    return 0;
}
// Initialising this constant runs enable_trace during static initialisation, ahead of the test
// bodies.
static const int trace_enabled = enable_trace();

using jextest::read_file;

inline uint32_t addr(const char *dotted)
{
    return (uint32_t)inet_addr(dotted);
}

class CfgDir : public ::testing::Test {
public:
    // A writable array because mkdtemp replaces the end of the template in place; load() passes
    // the same array to ReadCfg.
    char dir_[jextest::tmp_template_size];
    std::string dir, conf, opts, status, trace;

    void SetUp() override
    {
        (void)trace_enabled;
        snprintf(dir_, sizeof dir_, "%s", jextest::tmp_template("jexcfg").c_str());
        ASSERT_NE(nullptr, mkdtemp(dir_));
        // Copied only after mkdtemp, since before that the buffer still holds the template; the
        // paths below build on it.
        dir = dir_;
        conf = dir + "/qvconf.rec";
        opts = dir + "/qvopts.rec";
        status = dir + "/qvstatus.1";
        trace = dir + "/trace.log";
        setenv("KORVTRACEDEST", trace.c_str(), 1);
        unsetenv("VAR_JEX");
        const char *bindir = getenv("JEX_TEST_BINDIR");
        ASSERT_NE(nullptr, bindir);
        // The catalogue is copied into the private directory. A missing build directory variable
        // or an empty file fails the test here, not later with confusing event texts.
        std::string cat = read_file(std::string(bindir) + "/tests/catalogue_cfg/qvmsg.cat");
        ASSERT_FALSE(cat.empty());
        ASSERT_EQ(0, qvconf_write_bytes((dir + "/qvmsg.cat").c_str(), cat.data(), cat.size()));
        jex_set_syslog_hook(capture);
        events().clear();
        // A global that outlives a test, so it is put back to the state before any start-up.
        InitRet = JEX_ERR_NOT_INITIALIZED;
    }

    void TearDown() override
    {
        jex_set_syslog_hook(nullptr);
        unsetenv("KORVTRACEDEST");
        remove_tree(dir);
    }

    // Empties the directory depth first, because rmdir removes only an empty one.
    static void remove_tree(const std::string &path)
    {
        DIR *d = opendir(path.c_str());
        if (d != nullptr) {
            struct dirent *e;
            while ((e = readdir(d)) != nullptr) {
                if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                    continue;
                std::string p = path + "/" + e->d_name;
                struct stat st;
                // lstat does not follow links, so a symbolic link to a directory is unlinked
                // itself and its target stays untouched.
                if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                    remove_tree(p);
                else
                    unlink(p.c_str());
            }
            closedir(d);
        }
        rmdir(path.c_str());
    }

    /* Forgets what was captured so far. */
    void reset_capture()
    {
        // Both records go together, so later checks see only what happens from here on.
        events().clear();
        unlink(trace.c_str());
    }

    std::string traces() const { return read_file(trace); }

    bool traced(const std::string &text) const
    {
        // The newline pins the end of the text, so a message that merely starts with it does not
        // match.
        return traces().find("# " + text + "\n") != std::string::npos;
    }

    /* "E<number> <insert>" of every event, in order. */
    std::vector<std::string> event_texts() const
    {
        std::vector<std::string> v;
        for (const Event &e : events()) {
            std::string l = e.line;
            const std::string prefix = "DIVIDEZA: ";
            // Only a leading prefix is cut off; a line without it is kept whole.
            if (l.compare(0, prefix.size(), prefix) == 0)
                l = l.substr(prefix.size());
            v.push_back(l);
        }
        return v;
    }

    static std::string ev(unsigned long msgid, const std::string &insert)
    {
        // The mask drops the top two bits of a 32-bit id: 0xC0000005 with insert "x" gives "E5 x".
        return "E" + std::to_string(msgid & 0x3FFFFFFFUL) + " " + insert;
    }

    /* A current record with four servers (10.1.0.1 to 10.1.0.4) and the first
     * `rows` replica rows (10.9.0.1 on). */
    static qvconf_spec spec_with_table(int rows)
    {
        qvconf_spec s;
        qvconf_spec_current(&s);
        char text[16];
        for (int i = 0; i < 4; i++) {
            snprintf(text, sizeof text, "10.1.0.%d", i + 1);
            s.servers[i] = addr(text);
        }
        for (int r = 0; r < rows; r++) {
            snprintf(text, sizeof text, "10.9.0.%d", r + 1);
            s.replica_list[r][0] = addr(text);
        }
        return s;
    }

    // Passing another len lets a test ask for a file that is not the full record length.
    void write_conf(const qvconf_spec &s, size_t len = QVCONF_REC_LEN)
    {
        ASSERT_EQ(0, qvconf_write(conf.c_str(), &s, nullptr, len));
    }

    void write_opts(const std::string &text)
    {
        ASSERT_EQ(0, qvconf_write_bytes(opts.c_str(), text.data(), text.size()));
    }

    static void set_mtime(const std::string &path, time_t t)
    {
        // Sets access and modification time to the same whole second, so tests can decide whether
        // a file looks changed without waiting.
        struct timespec ts[2];
        ts[0].tv_sec = t;
        ts[0].tv_nsec = 0;
        ts[1] = ts[0];
        ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), ts, 0));
    }

    int load() { return ReadCfg(dir_); }
};

} // namespace cfgtest

#endif
