// The exchange wait of the programs as they are installed: the shipped
// `ravik` (the layers without test seams) against servers that never answer
// waits out thirty passes of one second each.  The run's length is a lower
// bound only (it does not depend on the machine's load), and its trace shows
// the time request moving to the other entry ten times.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "qvconf_writer.h"
#include "test_support.h"

namespace {

/* True when the host name has an IPv4 address: the program takes its own
 * address from it and fails at once without one. */
bool host_name_resolves()
{
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) != 0)
        return false;
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0)
        return false;
    freeaddrinfo(res);
    return true;
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(ShippedWait, SilentServersCostThirtyWholeSeconds)
{
    if (!host_name_resolves())
        GTEST_SKIP() << "the host name has no IPv4 address";
    const char *bindir = getenv("JEX_TEST_BINDIR");
    ASSERT_NE(nullptr, bindir);
    const std::string program = std::string(bindir) + "/samples/ravik/ravik";
    ASSERT_EQ(0, access(program.c_str(), X_OK)) << program;

    std::string tmpl = jextest::tmp_template("jexshipped_");
    ASSERT_NE(nullptr, mkdtemp(&tmpl[0]));
    const std::string dir = tmpl, trace = dir + "/trace.log", out = dir + "/out.txt";

    /* The server that never answers: a socket that takes the requests on
     * 127.0.0.2; the second entry, 127.0.0.3, has nothing on the port. */
    const int silent = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_LE(0, silent);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = inet_addr("127.0.0.2");
    socklen_t len = sizeof at;
    ASSERT_EQ(0, bind(silent, (sockaddr *)&at, sizeof at));
    ASSERT_EQ(0, getsockname(silent, (sockaddr *)&at, &len));

    qvconf_spec s;
    qvconf_spec_current(&s);
    s.wkmport = ntohs(at.sin_port);
    s.wkmmaxservers = 2;
    s.servers[0] = inet_addr("127.0.0.2");
    s.servers[1] = inet_addr("127.0.0.3");
    snprintf(s.name[0], sizeof s.name[0], "srv0");
    snprintf(s.name[1], sizeof s.name[1], "srv1");
    ASSERT_EQ(0, qvconf_write((dir + "/qvconf.rec").c_str(), &s, nullptr, QVCONF_REC_LEN));

    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    ASSERT_LE(0, pid);
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || o < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(o, 2) < 0)
            _exit(126);
        setenv("VAR_JEX", dir.c_str(), 1);
        setenv("KORVTRACELEVEL", "15", 1);
        setenv("KORVTRACEDEST", trace.c_str(), 1);
        execl(program.c_str(), program.c_str(), (char *)nullptr);
        _exit(127);
    }
    /* A generous bound on the run, only so that a hang ends the test. */
    int status = 0;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(240)) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        ASSERT_NE(-1, r);
        ended = r == pid;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(ended) << "no end within 240 s";

    const std::string output = jextest::read_file(out), log = jextest::read_file(trace);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << output;
    EXPECT_NE(std::string::npos, output.find("Cannot communicate with the JEX/Server.")) << output;
    EXPECT_NE(std::string::npos, log.find("return(auth status): 751"));
    /* Thirty passes of one second; a shorter wait ends sooner. */
    EXPECT_GE(seconds, 29.5);
    /* The time request gives up an entry once its sends are used up and its
     * three-second time limit (whole seconds of the time of day) has passed:
     * after three passes, or two when the second turns just before the
     * second pass ends.  A shorter wait switches less often. */
    const size_t switches = count_of(log, "time request timed out, switch server.");
    EXPECT_LE(10u, switches) << log;
    EXPECT_GE(15u, switches) << log;
    unsigned char buf[2048];
    EXPECT_LT(0, recv(silent, buf, sizeof buf, MSG_DONTWAIT)) << "no request reached the server";

    close(silent);
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(0, system(cmd.c_str()));
}

} // namespace
