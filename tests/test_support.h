/* Small helpers shared by the unit tests: whole-file reads, hex texts,
 * per-process scratch paths, trace-file texts, and private configuration
 * directories with their own message catalogue. */
#ifndef TEST_SUPPORT_H
#define TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "test_tmpdir.h"

/* Tests of the cryptographic base build without the client's headers. */
#if __has_include("creadcfg.h")
#define JEXTEST_HAVE_CLIENT 1
#include "creadcfg.h"
#endif

namespace jextest {

/* The whole file, or "" when it cannot be opened. */
inline std::string read_file(const std::string &path)
{
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

inline std::string hex_digits(const unsigned char *p, size_t n, const char *digits)
{
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

/* Two lower-case hex digits a byte, as the standards print their vectors. */
inline std::string hex(const unsigned char *p, size_t n)
{
    return hex_digits(p, n, "0123456789abcdef");
}

/* Two upper-case hex digits a byte. */
inline std::string hex_upper(const unsigned char *p, size_t n)
{
    return hex_digits(p, n, "0123456789ABCDEF");
}

// Bytes of a hex text ("0123ab..."), two digits per byte.
inline std::vector<unsigned char> unhex(const char *s)
{
    std::vector<unsigned char> out;
    for (; s[0] && s[1]; s += 2) {
        auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
        out.push_back((unsigned char)(nib(s[0]) << 4 | nib(s[1])));
    }
    return out;
}

/* "<tmp_dir()>/<name>.<pid>": a scratch file of this process. */
inline std::string tmp_path(const std::string &name)
{
    return tmp_dir() + "/" + name + "." + std::to_string((long)getpid());
}

/* Traces every level into `path`; set before the process's first trace. */
inline void trace_all_to(const std::string &path)
{
    setenv("KORVTRACELEVEL", "15", 1);
    setenv("KORVTRACEDEST", path.c_str(), 1);
}

/* Makes dir[size] from `templ` (ending in "XXXXXX") and sends the trace to
 * its "trace.log", whose path goes to *dest.  Call it under
 * ASSERT_NO_FATAL_FAILURE. */
inline void make_trace_dir(char *dir, size_t size, const char *templ, std::string *dest)
{
    ASSERT_LT((size_t)snprintf(dir, size, "%s", templ), size) << templ;
    ASSERT_NE(nullptr, mkdtemp(dir));
    *dest = std::string(dir) + "/trace.log";
    setenv("KORVTRACEDEST", dest->c_str(), 1);
}

/* Empties the file (creating it). */
inline void clear_file(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f != nullptr)
        fclose(f);
}

/* The message texts (what follows " # ") of the lines of a trace file. */
inline std::vector<std::string> trace_texts(const std::string &path)
{
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t mark = line.find(" # ");
        if (mark != std::string::npos)
            out.push_back(line.substr(mark + 3));
    }
    return out;
}

#ifdef JEXTEST_HAVE_CLIENT
/* Makes a private configuration directory from `templ` (ending in "XXXXXX")
 * into dir[size] and points the configuration paths at it.  Call it under
 * ASSERT_NO_FATAL_FAILURE. */
inline void make_config_dir(char *dir, size_t size, const char *templ)
{
    ASSERT_LT((size_t)snprintf(dir, size, "%s", templ), size) << templ;
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("VAR_JEX", dir, 1);
    const char *failed = nullptr;
    ASSERT_EQ(ResolveBasePath(nullptr, &failed), 0);
}

#endif

/* Waits for the child pid to end, through interruptions; its wait status
 * (0 for no child). */
inline int wait_child(pid_t pid)
{
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

/* Removes the directory with everything in it. */
inline void remove_config_dir(const char *dir)
{
    ASSERT_EQ(system((std::string("rm -rf ") + dir).c_str()), 0);
}

/* Compiles the catalogue source `text` into dir/qvmsg.cat. */
inline void make_catalogue(const char *dir, const std::string &text)
{
    std::string msg = std::string(dir) + "/m.msg";
    FILE *f = fopen(msg.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
    ASSERT_EQ(system((std::string("gencat ") + dir + "/qvmsg.cat " + msg).c_str()), 0);
}

} // namespace jextest

#endif
