// Authentication throughput and latency on loopback: QV_Check against the
// protocol test server (node secret held, current protocol), next to a bare
// 508-byte UDP round trip measured in the same run; and QV_Init from a
// stopped library next to a bare run of "ps -efl".
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jex_bytes.h"
#include "jextestsrv.h"
#include "jxaddr.h"
#include "jxexport.h"
#include "jxinit.h"
#include "jxmgt.h"
#include "jxtrace.h"
#include "qvconf_writer.h"
#include "qvdiskio.h"

namespace {

using Clock = std::chrono::steady_clock;

int host_name(char *buf, size_t len, int *)
{
    snprintf(buf, len, "%s", "benchhost");
    return 0;
}
int resolve_loopback(const char *, ULONG *addrs, int max, int *)
{
    if (max < 1)
        return 0;
    addrs[0] = inet_addr("127.0.0.1");
    return 1;
}
const jex_addr_hooks kLoopback = {host_name, resolve_loopback, nullptr, nullptr, nullptr, 0};

void quiet_events(int, const char *) {}

void report(benchmark::State &state, std::vector<double> &us)
{
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["per_s"] = benchmark::Counter((double)us.size(), benchmark::Counter::kIsRate);
}

/* ---- Bare round trip: an echo thread on 127.0.0.2 ------------------------- */

void BM_BareUdpRoundTrip508(benchmark::State &state)
{
    int srv = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.2");
    if (bind(srv, (sockaddr *)&a, sizeof a) != 0) {
        state.SkipWithError("bind 127.0.0.2");
        close(srv);
        return;
    }
    socklen_t al = sizeof a;
    getsockname(srv, (sockaddr *)&a, &al);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        unsigned char buf[508];
        while (!stop.load()) {
            pollfd p = {srv, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(srv, buf, sizeof buf, 0, (sockaddr *)&from, &fl);
            if (n > 0)
                sendto(srv, buf, (size_t)n, 0, (sockaddr *)&from, fl);
        }
    });
    int cli = socket(AF_INET, SOCK_DGRAM, 0);
    unsigned char out[508], in[508];
    memset(out, 0x5A, sizeof out);
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        sendto(cli, out, sizeof out, 0, (sockaddr *)&a, sizeof a);
        pollfd p = {cli, POLLIN, 0};
        if (poll(&p, 1, 1000) > 0)
            (void)recv(cli, in, sizeof in, 0);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    stop = true;
    echo.join();
    close(cli);
    close(srv);
    report(state, us);
}
BENCHMARK(BM_BareUdpRoundTrip508)->UseRealTime()->MinTime(1.0);

/* ---- The library against the test server ----------------------------------- */

struct Fixture {
    std::string dir;
    std::unique_ptr<jts::Server> srv;

    bool up(std::string *err)
    {
        unsetenv("KORVTRACELEVEL"); /* before the first trace call: off for good */
        char tmpl[] = "/tmp/jexbench_XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return false;
        dir = tmpl;
        setenv("VAR_JEX", dir.c_str(), 1);
        jex_set_addr_hooks(&kLoopback);
        jex_set_syslog_hook(quiet_events);
        jts::Config c;
        c.addrs = {"127.0.0.3"};
        c.max_seconds = 3600; /* no users: every readable passcode is accepted */
        srv.reset(new jts::Server(c));
        if (!srv->Start(err))
            return false;
        qvconf_spec s;
        qvconf_spec_current(&s);
        s.wkmport = srv->Port();
        s.wkmmaxservers = 1;
        s.servers[0] = inet_addr("127.0.0.3");
        snprintf(s.name[0], sizeof s.name[0], "%s", "bench");
        if (qvconf_write((dir + "/qvconf.rec").c_str(), &s, nullptr, QVCONF_REC_LEN) != 0)
            return false;
        /* The node secret the server holds, as a delivered one would be. */
        if (!JexInitialize())
            return false;
        char ns[16];
        srv->NodeSecret(reinterpret_cast<uint8_t *>(ns));
        int rc = put_node_secret(ns);
        jex_wipe(ns, sizeof ns);
        if (rc != 0)
            return false;
        jex_node_secret_forget();
        return true;
    }
    ~Fixture()
    {
        JexShutdown(nullptr);
        srv.reset();
        std::string cmd = "rm -rf '" + dir + "'";
        if (!dir.empty())
            (void)!system(cmd.c_str());
    }
};

Fixture &fixture()
{
    static Fixture f;
    static bool ok = [] {
        std::string err;
        bool r = f.up(&err);
        if (!r)
            fprintf(stderr, "bench fixture: %s\n", err.c_str());
        return r;
    }();
    if (!ok)
        abort();
    return f;
}

void BM_QV_Check(benchmark::State &state)
{
    Fixture &f = fixture();
    (void)f;
    QVI_HANDLE h = 0;
    if (QV_Init(&h) != 0) {
        state.SkipWithError("QV_Init");
        QV_Close(h);
        return;
    }
    std::vector<double> us;
    int failures = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (QV_Check(h, "1234:567890", "bench") != 0)
            ++failures;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    QV_Close(h);
    if (failures != 0)
        state.SkipWithError("QV_Check did not succeed");
    f.srv->ClearRequests();
    report(state, us);
}
BENCHMARK(BM_QV_Check)->UseRealTime()->MinTime(2.0);

/* QV_Init from a stopped library: start-up (entropy gathering included),
 * socket and time request. */
void BM_QV_Init_Cold(benchmark::State &state)
{
    Fixture &f = fixture();
    std::vector<double> us;
    for (auto _ : state) {
        state.PauseTiming();
        JexShutdown(nullptr);
        state.ResumeTiming();
        QVI_HANDLE h = 0;
        const auto t0 = Clock::now();
        const int r = QV_Init(&h);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        state.PauseTiming();
        if (r != 0)
            state.SkipWithError("QV_Init");
        QV_Close(h);
        f.srv->ClearRequests();
        state.ResumeTiming();
    }
    report(state, us);
}
BENCHMARK(BM_QV_Init_Cold)->UseRealTime()->Iterations(20);

void BM_Bare_ps_efl(benchmark::State &state)
{
    std::vector<double> us;
    char buf[4096];
    for (auto _ : state) {
        const auto t0 = Clock::now();
        FILE *p = popen("ps -efl", "r");
        if (p == nullptr) {
            state.SkipWithError("popen");
            break;
        }
        while (fread(buf, 1, sizeof buf, p) > 0) {
        }
        pclose(p);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    report(state, us);
}
BENCHMARK(BM_Bare_ps_efl)->UseRealTime()->Iterations(20);

} // namespace

BENCHMARK_MAIN();
