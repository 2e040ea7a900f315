/* Fixture of the end-to-end tests: the real library against the protocol
 * test server on 127.0.0.x, with a private configuration directory, the own
 * address fixed to 127.0.0.1, a trace file, captured events, a short receive
 * wait per pass that starts only once the test server has dealt with all it
 * received, steps a test runs at chosen waits of the exchange, and a clock
 * that a test can move forward or hold. */
#ifndef E2E_FIXTURE_H
#define E2E_FIXTURE_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "creadcfg.h"
#include "jex_platform.h"
#include "jex_seams.h"
#include "jextestsrv.h"
#include "jxaddr.h"
#include "jxexport.h"
#include "jxinit.h"
#include "jxmgt.h"
#include "jxnetsub.h"
#include "jxtrace.h"
#include "loadbal.h"
#include "loopback_hooks.h"
#include "qvconf_writer.h"
#include "qvdiskio.h"
#include "test_support.h"

namespace e2e {

/* Tracing is decided at the first trace call of the process. */
inline int enable_trace()
{
    setenv("KORVTRACELEVEL", "15", 1);
    return 0;
}
static const int trace_enabled = enable_trace();

inline std::mutex &event_mu()
{
    static std::mutex m;
    return m;
}
inline std::vector<std::string> &events()
{
    static std::vector<std::string> v;
    return v;
}
inline void capture(int, const char *line)
{
    std::lock_guard<std::mutex> g(event_mu());
    events().push_back(line);
}

using jextest::kLoopback;

/* Wall clock = system clock + skew: a test moves time limits past without
 * waiting for them.  The test server reads the same clock. */
inline std::atomic<long long> &skew()
{
    static std::atomic<long long> s{0};
    return s;
}
inline void skewed_clock(struct timeval *tv)
{
    gettimeofday(tv, nullptr);
    tv->tv_sec += (time_t)skew().load();
}

/* What a test does on the calling thread just before the n-th receive wait
 * (n from 1) of the exchanges that follow; the loop then waits as usual.
 * Empty: nothing. */
using WaitStep = std::function<void(int sock, int n)>;
inline WaitStep &wait_step()
{
    static WaitStep f;
    return f;
}
inline std::atomic<int> &waits_seen()
{
    static std::atomic<int> n{0};
    return n;
}
/* The test server of the running test and the process that runs it (a
 * forked child does not wait for its parent's server). */
inline jts::Server *&quiet_server()
{
    static jts::Server *s = nullptr;
    return s;
}
inline pid_t &test_process()
{
    static pid_t p = 0;
    return p;
}

/* Before each wait the exchange lets the test server deal with all that
 * reached it, so an answer is in the socket before a pass can run out,
 * however slowly the machine runs; silence still costs the pass. */
inline void before_wait(int sock)
{
    const int n = ++waits_seen();
    if (quiet_server() != nullptr && getpid() == test_process()) {
        EXPECT_TRUE(quiet_server()->WaitQuiet(30000)) << "the test server never settled";
    }
    if (wait_step())
        wait_step()(sock, n);
}

/* Sends bytes from 127.0.0.2 to the client socket sock, as an answer that
 * did not come from the test server.  With settle (only while the exchange
 * is not reading the socket, as in a wait step) it also waits until the
 * socket holds them, so the wait that follows is sure to find them.  False
 * when the datagram could not be sent or did not arrive. */
inline bool inject(int sock, const std::vector<uint8_t> &bytes, bool settle = true)
{
    sockaddr_in me{}, from{}, to{};
    socklen_t len = sizeof me;
    if (getsockname(sock, (sockaddr *)&me, &len) != 0)
        return false;
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr("127.0.0.2");
    to.sin_family = AF_INET;
    to.sin_port = me.sin_port;
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return false;
    const bool sent = bind(s, (sockaddr *)&from, sizeof from) == 0 &&
                      sendto(s, bytes.data(), bytes.size(), 0, (sockaddr *)&to, sizeof to) ==
                          (ssize_t)bytes.size();
    close(s);
    struct pollfd p = {sock, POLLIN, 0};
    return sent && (!settle || poll(&p, 1, 30000) == 1);
}

/* The chooser draws 0 every time: of equal entries it takes the first, and
 * asked for another it takes the next. */
inline int draw_zero(void)
{
    return 0;
}

using jextest::read_file;

/* What the server does to the next request of `only_kind` (0: of any). */
inline jts::Action act(jts::Kind k, int only_kind)
{
    jts::Action a;
    a.kind = k;
    a.only_kind = only_kind;
    return a;
}

struct ConfOpts {
    bool current = true;
    int version = -1;     /* legacy file version; -1: 7 (answer MACs) */
    int retries = 3;      /* wkmmaxretries */
    int use_des = 0;
};

class E2E : public ::testing::Test {
protected:
    std::string dir_, trace_;
    std::unique_ptr<jts::Server> srv_;
    QVI_HANDLE h_ = 0;
    int wait_ms_ = 50; /* 30 silent passes: 1.5 s */

    void SetUp() override
    {
        (void)trace_enabled;
        std::string tmpl = jextest::tmp_template("jexe2e_");
        ASSERT_NE(nullptr, mkdtemp(&tmpl[0]));
        dir_ = tmpl;
        trace_ = dir_ + "/trace.log";
        setenv("VAR_JEX", dir_.c_str(), 1);
        setenv("KORVTRACEDEST", trace_.c_str(), 1);
        unsetenv("UseEchoService");
        unsetenv("SendMasterSlaveControl");
        jex_set_syslog_hook(capture);
        jex_set_addr_hooks(&kLoopback);
        jex_lb_set_rand_hook(draw_zero);
        skew().store(0);
        jex_clock_set_hook(skewed_clock);
        jex_set_exchange_wait_ms(wait_ms_);
        wait_step() = nullptr;
        quiet_server() = nullptr;
        test_process() = getpid();
        jex_set_exchange_wait_hook(before_wait);
        jex_node_secret_forget();
        /* The entry that answered last outlives a record, and here also a
         * configuration. */
        AuthSucceed = 0;
        AuthServer = 0;
        {
            std::lock_guard<std::mutex> g(event_mu());
            events().clear();
        }
    }

    void TearDown() override
    {
        if (HasFailure())
            print_trace_tail();
        if (h_ != 0)
            (void)QV_Close(h_);
        (void)JexShutdown(nullptr);
        jex_node_secret_forget();
        quiet_server() = nullptr;
        srv_.reset();
        jex_set_exchange_wait_ms(0);
        jex_set_exchange_wait_hook(nullptr);
        wait_step() = nullptr;
        jex_clock_set_hook(nullptr);
        jex_lb_set_rand_hook(nullptr);
        jex_set_addr_hooks(nullptr);
        jex_set_syslog_hook(nullptr);
        unsetenv("KORVTRACEDEST");
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }

    static jts::Config server_config(const std::vector<std::string> &addrs)
    {
        jts::Config c;
        c.addrs = addrs;
        c.users.push_back({"alice", "1234", {"111111", "222222", "333333", "444444", "555555"}, 0});
        c.max_seconds = 60;
        return c;
    }

    /* Starts the test server and writes a configuration whose table lists its
     * addresses in order (legacy: master and slave only). */
    void start(const jts::Config &cfg, const ConfOpts &o = ConfOpts())
    {
        srv_.reset(new jts::Server(cfg));
        std::string err;
        ASSERT_TRUE(srv_->Start(&err)) << err;
        quiet_server() = srv_.get();
        write_conf(cfg.addrs, srv_->Port(), o);
    }

    void write_conf(const std::vector<std::string> &addrs, uint16_t port, const ConfOpts &o)
    {
        qvconf_spec s;
        if (o.current)
            qvconf_spec_current(&s);
        else
            qvconf_spec_legacy(&s);
        if (!o.current && o.version > 0)
            s.version = o.version;
        s.wkmport = port;
        s.wkmmaxretries = o.retries;
        s.use_des = o.use_des;
        s.wkmmaxservers = (int32_t)addrs.size();
        for (size_t i = 0; i < addrs.size() && i < 2; ++i) {
            s.servers[i] = inet_addr(addrs[i].c_str());
            snprintf(s.name[i], sizeof s.name[i], "srv%zu", i);
        }
        for (size_t i = 2; i < addrs.size(); ++i)
            s.replica_list[i - 2][0] = inet_addr(addrs[i].c_str());
        ASSERT_EQ(0, qvconf_write((dir_ + "/qvconf.rec").c_str(), &s, nullptr, QVCONF_REC_LEN));
    }

    int init() { return QV_Init(&h_); }

    /* step runs before every receive wait of the calls that follow; n counts
     * those waits from 1. */
    void on_wait(WaitStep step)
    {
        waits_seen() = 0;
        wait_step() = std::move(step);
    }

    /* From the first wait of the calls that follow, the clock stays where it
     * stood then: no time limit passes, however long the passes take. */
    void hold_clock()
    {
        auto held = std::make_shared<long long>(0);
        on_wait([held](int, int n) {
            const long long real = (long long)time(nullptr);
            if (n == 1)
                *held = real + skew().load();
            skew() = *held - real;
        });
    }

    /* QV_Init and, in the current protocol, the node secret exchange: an
     * accepted authentication that delivers it. */
    void init_with_secret(const char *token)
    {
        ASSERT_EQ(0, init());
        ASSERT_EQ(0, QV_Check(h_, (std::string("1234:") + token).c_str(), "alice"));
        ASSERT_TRUE(srv_->DeliveredNodeSecret());
    }

    std::string traces() const { return read_file(trace_); }

    /* The end of the library's trace of a failed test, where the exchange
     * that went wrong left its steps (the file goes with the directory). */
    void print_trace_tail() const
    {
        const size_t keep = 24000;
        const std::string t = traces();
        const size_t from = t.size() > keep ? t.size() - keep : 0;
        printf("--- last %zu bytes of %zu of the trace ---\n%s--- end of the trace ---\n",
               t.size() - from, t.size(), t.c_str() + from);
        fflush(stdout);
    }

    bool has_event(unsigned long msgid) const
    {
        const std::string want = "Message ID: " + std::to_string(msgid & 0x3FFFFFFFUL);
        std::lock_guard<std::mutex> g(event_mu());
        for (const std::string &e : events())
            if (e.find(want) != std::string::npos)
                return true;
        return false;
    }

    /* Requests of one kind that the server got so far. */
    std::vector<jts::Request> of_kind(int kind) const
    {
        std::vector<jts::Request> v;
        for (const jts::Request &r : srv_->Requests())
            if (r.kind == kind)
                v.push_back(r);
        return v;
    }

    sUSER *record() const
    {
        sUSER *p = nullptr;
        return GetUserAddressFromHandle(h_, &p) == JEX_SUCCESS ? p : nullptr;
    }
};

} // namespace e2e

#endif
