/* The configuration directory: default, VAR_JEX, the argument, over-long paths. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "creadcfg.h"
#include "test_support.h"

namespace {

/* Tracing must be on before the process's first trace call. */
const int trace_on = setenv("KORVTRACELEVEL", "15", 1);

struct Paths {
    std::string base, conf, opts, status;
};

Paths current()
{
    return {BasePath, QVCONF_REC, QVOPTS_FILE, QVSTATUS_FILE};
}

class BasePathTest : public ::testing::Test {
protected:
    char dir[jextest::tmp_template_size];
    void SetUp() override
    {
        snprintf(dir, sizeof dir, "%s", jextest::tmp_template("jexbase").c_str());
        ASSERT_NE(nullptr, mkdtemp(dir));
        unsetenv("VAR_JEX");
        (void)trace_on;
        trace = std::string(dir) + "/trace.log";
        setenv("KORVTRACEDEST", trace.c_str(), 1);
    }
    void TearDown() override
    {
        std::string f = std::string(dir) + "/anything";
        unlink(f.c_str());
        unlink(trace.c_str());
        rmdir(dir);
        unsetenv("VAR_JEX");
        unsetenv("KORVTRACEDEST");
    }
    std::string trace;
};

} // namespace

TEST_F(BasePathTest, DefaultAndEnvironment)
{
    ASSERT_EQ(0, ResolveBasePath(nullptr, nullptr));
    Paths p = current();
    EXPECT_EQ("/var/jex/", p.base);
    EXPECT_EQ("/var/jex/qvconf.rec", p.conf);
    EXPECT_EQ("/var/jex/qvopts.rec", p.opts);
    EXPECT_EQ("/var/jex/qvstatus.1", p.status);

    setenv("VAR_JEX", "/etc/x", 1);
    ASSERT_EQ(0, ResolveBasePath(nullptr, nullptr));
    EXPECT_EQ("/etc/x/", current().base);
    setenv("VAR_JEX", "/etc/x/", 1);
    ASSERT_EQ(0, ResolveBasePath(nullptr, nullptr));
    EXPECT_EQ("/etc/x//", current().base); // appended without a test

    char buf[JEX_PATH_LEN];
    vGetBasePath(buf);
    EXPECT_STREQ("/etc/x//", buf);
}

TEST_F(BasePathTest, ArgumentNamingDirectoryOrFile)
{
    std::string d(dir);
    std::string file = d + "/anything";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fclose(f);
    setenv("VAR_JEX", "/from/env", 1);

    struct Case { std::string arg; std::string base; } cases[] = {
        {d, d + "/"},
        {d + "/", d + "/"},
        {file, d + "/"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(0, ResolveBasePath(c.arg.c_str(), nullptr)) << c.arg;
        EXPECT_EQ(c.base, current().base) << c.arg;
        EXPECT_EQ(c.base + "qvconf.rec", current().conf);
    }
}

TEST_F(BasePathTest, ArgumentWithoutUsableSeparatorIsNotUsed)
{
    // "/" is a directory, so use a file at the root-like position through a
    // relative name instead: a name without a separator, run from our dir.
    char cwd[512];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, chdir(dir));
    FILE *f = fopen("anything", "w");
    ASSERT_NE(nullptr, f);
    fclose(f);
    setenv("VAR_JEX", "/from/env", 1);
    EXPECT_EQ(0, ResolveBasePath("anything", nullptr));
    EXPECT_EQ("/from/env/", current().base);
    ASSERT_EQ(0, chdir(cwd));
}

TEST_F(BasePathTest, MissingArgumentPathFails)
{
    const char *failed = nullptr;
    EXPECT_EQ(-1, ResolveBasePath("/nonexistent/jex/dir", &failed));
    ASSERT_NE(nullptr, failed);
    EXPECT_STREQ("/nonexistent/jex/dir", failed);
    EXPECT_STREQ("/nonexistent/jex/dir", BasePath); // kept as copied
}

TEST_F(BasePathTest, OverlongDirectoryIsRefusedNotCut)
{
    // Room is kept for a 31-character file name behind the separator.
    struct Case { size_t len; int result; } cases[] = {
        {200, 0}, {227, 0}, {228, -1}, {259, -1}, {5000, -1},
    };
    for (const Case &c : cases) {
        std::string v = "/" + std::string(c.len - 1, 'd');
        setenv("VAR_JEX", v.c_str(), 1);
        const char *failed = nullptr;
        EXPECT_EQ(c.result, ResolveBasePath(nullptr, &failed)) << c.len;
        if (c.result == 0) {
            EXPECT_EQ(v + "/", current().base);
            EXPECT_LT(strlen(BasePath) + 31, (size_t)JEX_PATH_LEN);
        } else {
            ASSERT_NE(nullptr, failed);
        }
    }
}

TEST_F(BasePathTest, OverlongDirectoryTraceSaysWhy)
{
    // The refusal names the length and the limit; a value that fits traces
    // nothing.
    struct Case { size_t len; bool refused; } cases[] = {
        {227, false}, {228, true}, {248, true},
    };
    for (const Case &c : cases) {
        unlink(trace.c_str());
        std::string v = "/" + std::string(c.len - 1, 'd');
        setenv("VAR_JEX", v.c_str(), 1);
        EXPECT_EQ(c.refused ? -1 : 0, ResolveBasePath(nullptr, nullptr)) << c.len;
        std::vector<std::string> lines = jextest::trace_texts(trace);
        if (!c.refused) {
            EXPECT_TRUE(lines.empty()) << c.len;
            continue;
        }
        ASSERT_EQ(1u, lines.size()) << c.len;
        EXPECT_EQ("Configuration directory too long: " + std::to_string(c.len) +
                      " characters, at most 227 allowed (room is kept for a 31-character file name): " + v,
                  lines[0]);
    }
}
