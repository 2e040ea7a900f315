/* A host that takes signals: while a SignalStream lives, a handled signal
 * (SIGUSR1, without SA_RESTART, so that it breaks off whatever call it
 * lands in) reaches the thread that made it every 2 ms.  The constructor
 * returns once the first one has been handled; the stream stops by itself
 * after 60 s, so that a wait that never ends under it fails its test
 * instead of hanging it. */
#ifndef JEX_TEST_SIGNAL_STREAM_H
#define JEX_TEST_SIGNAL_STREAM_H

#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace jextest {

inline std::atomic<int> &signals_taken()
{
    static std::atomic<int> n{0};
    return n;
}
static_assert(std::atomic<int>::is_always_lock_free, "counted in a signal handler");

class SignalStream {
public:
    /* then, when given, runs once on the sending thread after the 20th
     * signal. */
    explicit SignalStream(std::function<void()> then = nullptr) : then_(std::move(then))
    {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = take;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, &old_);
        signals_taken() = 0;
        const pthread_t target = pthread_self();
        sender_ = std::thread([this, target] {
            const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            for (int n = 1; !stop_ && std::chrono::steady_clock::now() < stop; n++) {
                pthread_kill(target, SIGUSR1);
                if (n == 20 && then_)
                    then_();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        for (int i = 0; i < 30000 && signals_taken() == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~SignalStream()
    {
        stop_ = true;
        sender_.join();
        sigaction(SIGUSR1, &old_, nullptr);
    }
    SignalStream(const SignalStream &) = delete;
    SignalStream &operator=(const SignalStream &) = delete;

    /* How many signals were handled so far. */
    static int taken() { return signals_taken().load(); }

private:
    static void take(int) { signals_taken().fetch_add(1, std::memory_order_relaxed); }

    std::function<void()> then_;
    std::atomic<bool> stop_{false};
    std::thread sender_;
    struct sigaction old_;
};

} // namespace jextest

#endif
