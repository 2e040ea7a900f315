// Authentication throughput and latency on loopback: QV_Check against the
// protocol test server (node secret held, current protocol), next to a bare
// 508-byte UDP round trip measured in the same run; and QV_Init from a
// stopped library next to a bare run of "ps -efl".  The exchanges report,
// beside their wall time, the CPU time per exchange of the calling thread
// (client_cpu_us) and of the answering side (server_cpu_us: the echo thread,
// or the test server's thread), so that the client's own cost shows apart
// from the server's and from the time spent waiting.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "auth_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_us(clockid_t clock)
{
    struct timespec ts;
    if (clock_gettime(clock, &ts) != 0)
        return 0.0;
    return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

/* CPU time spent by the calling thread and by the answering thread over a
 * run of exchanges.  The answering thread is read on its own clock, or,
 * without one, as the rest of the process: while QV_Check runs, the test
 * server's thread is the process's only other thread. */
struct CpuSplit {
    bool server_has_clock = false;
    clockid_t server_clock = CLOCK_PROCESS_CPUTIME_ID;
    double self0 = 0, server0 = 0, proc0 = 0;

    void start()
    {
        self0 = cpu_us(CLOCK_THREAD_CPUTIME_ID);
        proc0 = cpu_us(CLOCK_PROCESS_CPUTIME_ID);
        if (server_has_clock)
            server0 = cpu_us(server_clock);
    }
    void stop(benchmark::State &state)
    {
        const double self = cpu_us(CLOCK_THREAD_CPUTIME_ID) - self0;
        const double server = server_has_clock ? cpu_us(server_clock) - server0
                                               : cpu_us(CLOCK_PROCESS_CPUTIME_ID) - proc0 - self;
        const double n = (double)std::max<int64_t>(1, (int64_t)state.iterations());
        state.counters["client_cpu_us"] = self / n;
        state.counters["server_cpu_us"] = server / n;
    }
};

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
    us.reserve(1 << 16);
    CpuSplit cpu;
    cpu.server_has_clock = pthread_getcpuclockid(echo.native_handle(), &cpu.server_clock) == 0;
    cpu.start();
    for (auto _ : state) {
        const auto t0 = Clock::now();
        sendto(cli, out, sizeof out, 0, (sockaddr *)&a, sizeof a);
        pollfd p = {cli, POLLIN, 0};
        if (poll(&p, 1, 1000) > 0)
            (void)recv(cli, in, sizeof in, 0);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    cpu.stop(state);
    stop = true;
    echo.join();
    close(cli);
    close(srv);
    report(state, us);
}
BENCHMARK(BM_BareUdpRoundTrip508)->UseRealTime()->MinTime(1.0);

/* ---- The library against the test server ----------------------------------- */

using authbench::Fixture;
using authbench::fixture;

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
    us.reserve(1 << 16);
    int failures = 0;
    CpuSplit cpu;
    cpu.start();
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (QV_Check(h, "1234:567890", "bench") != 0)
            ++failures;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    cpu.stop(state);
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
