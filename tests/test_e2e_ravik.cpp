// The sample program driven as a user drives it, on a pseudo-terminal,
// against the test server: prompts, echo switched off for passcode,
// tokencode and PIN, three failed attempts, the PIN dialogues, the end of
// input, and stops, continues and signals at the prompts, with echo and
// without, also while a shell holds the terminal with its own modes.
#include "e2e_fixture.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>

#include <chrono>

namespace {

using e2e::E2E;

/* The program, its environment set for the test's configuration. */
[[noreturn]] void run_program(const std::string &program, const std::string &dir)
{
    setenv("VAR_JEX", dir.c_str(), 1);
    unsetenv("KORVTRACELEVEL");
    unsetenv("KORVTRACEDEST");
    const struct rlimit no_core = {0, 0}; /* SIGQUIT ends it without a core file */
    setrlimit(RLIMIT_CORE, &no_core);
    execl(program.c_str(), program.c_str(), (char *)nullptr);
    _exit(127);
}

/* Bound on every wait for an event of the program: generous, for a loaded
 * machine running the sanitizer build; a wait ends as soon as it comes. */
constexpr int kEventMs = 30000;

/* How the program is started on the terminal. */
enum class Start {
    /* The program leads the terminal's session (forkpty): its process group
     * has no parent in the session, so the system discards stop signals
     * that would stop it. */
    Leader,
    /* As a shell runs a job: a session leader of its own holds the terminal
     * and runs the program as the foreground process group, reporting each
     * stop, continue and the end on a pipe; the program can be stopped.  On
     * the test's command the leader takes the terminal back, sets modes on
     * it, or gives it to the program again and continues it (`fg`). */
    Job
};

/* A command to the leader of a job, answered by one byte when done. */
struct LeaderCommand {
    char op; /* 't' take the terminal, 'm' set modes, 'f' give it and continue */
    struct termios modes;
};

/* The whole settings, every flag, control character and speed, compared:
 * empty when equal, else what differs. */
std::string settings_diff(const struct termios &want, const struct termios &got)
{
    std::string d;
    char b[96];
    const struct {
        const char *name;
        tcflag_t want, got;
    } flags[] = {{"iflag", want.c_iflag, got.c_iflag},
                 {"oflag", want.c_oflag, got.c_oflag},
                 {"cflag", want.c_cflag, got.c_cflag},
                 {"lflag", want.c_lflag, got.c_lflag}};
    for (const auto &f : flags)
        if (f.want != f.got) {
            snprintf(b, sizeof b, " %s %#o, expected %#o", f.name, (unsigned)f.got, (unsigned)f.want);
            d += b;
        }
    if (want.c_line != got.c_line)
        d += " line discipline";
    for (int i = 0; i < NCCS; ++i)
        if (want.c_cc[i] != got.c_cc[i]) {
            snprintf(b, sizeof b, " c_cc[%d] %d, expected %d", i, got.c_cc[i], want.c_cc[i]);
            d += b;
        }
    if (cfgetispeed(&want) != cfgetispeed(&got) || cfgetospeed(&want) != cfgetospeed(&got))
        d += " speed";
    return d;
}

/* One run of the program on the master side of a pseudo-terminal. */
class Terminal {
public:
    Terminal(const std::string &program, const std::string &dir, Start how = Start::Leader)
    {
        if (how == Start::Leader) {
            pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
            if (pid_ == 0)
                run_program(program, dir);
            return;
        }
        int slave = -1;
        int rep[2], cmd[2], ack[2];
        if (openpty(&fd_, &slave, nullptr, nullptr, nullptr) != 0)
            return;
        if (pipe2(rep, O_CLOEXEC) != 0 || pipe2(cmd, O_CLOEXEC) != 0 || pipe2(ack, O_CLOEXEC) != 0) {
            close(slave);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(fd_);
            close(rep[0]);
            close(cmd[1]);
            close(ack[0]);
            if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) < 0)
                _exit(126);
            const pid_t job = fork();
            if (job == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL); /* ends with its leader */
                setpgid(0, 0);
                signal(SIGTTOU, SIG_IGN); /* taking the terminal from the background */
                tcsetpgrp(slave, getpid());
                signal(SIGTTOU, SIG_DFL);
                for (int d = 0; d < 3; ++d)
                    dup2(slave, d);
                close(slave);
                run_program(program, dir);
            }
            (void)!write(rep[1], &job, sizeof job);
            lead(job, slave, rep[1], cmd[0], ack[1]);
        }
        close(slave);
        close(rep[1]);
        close(cmd[0]);
        close(ack[1]);
        reports_ = rep[0];
        commands_ = cmd[1];
        acks_ = ack[0];
        if (pid_ > 0 && !next_report(&job_))
            job_ = -1;
    }
    ~Terminal()
    {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            (void)waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0)
            close(fd_);
        if (reports_ >= 0)
            close(reports_);
        if (commands_ >= 0)
            close(commands_);
        if (acks_ >= 0)
            close(acks_);
    }
    bool started() const { return pid_ > 0 && fd_ >= 0 && job_ != -1; }

    /* Reads until text has appeared behind the last match; the output in
     * between (carriage returns dropped) is kept in seen(). */
    bool expect(const std::string &text, int timeout_ms = 10000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            size_t at = out_.find(text, pos_);
            if (at != std::string::npos) {
                seen_ = out_.substr(pos_, at + text.size() - pos_);
                pos_ = at + text.size();
                return true;
            }
            const int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                                 end - std::chrono::steady_clock::now())
                                 .count();
            if (left <= 0 || !pump(left))
                return false;
        }
    }
    const std::string &seen() const { return seen_; }
    std::string rest() const { return out_.substr(pos_); }

    void type(const std::string &s) { (void)!write(fd_, s.data(), s.size()); }

    /* Whether the terminal echoes input, once it has settled (the program
     * switches echo after printing its prompt). */
    bool echo_settles_to(bool on, int timeout_ms = kEventMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            struct termios t;
            if (tcgetattr(fd_, &t) == 0 && ((t.c_lflag & ECHO) != 0) == on)
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            usleep(2000);
        }
    }

    /* Reads to the end of the output and returns the exit status. */
    int finish(int timeout_ms = 20000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                                 end - std::chrono::steady_clock::now())
                                 .count();
            if (left <= 0 || !pump(left))
                break;
        }
        int status = 0;
        if (reports_ >= 0) {
            while (next_report(&status))
                if (WIFEXITED(status) || WIFSIGNALED(status)) {
                    (void)waitpid(pid_, nullptr, 0); /* the leader ends after its report */
                    reaped_ = true;
                    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                }
            return -1;
        }
        for (int i = 0; i < 200; ++i) {
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(10000);
        }
        return -1;
    }

    /* The terminal's settings now. */
    struct termios settings() const
    {
        struct termios t;
        memset(&t, 0, sizeof t);
        (void)tcgetattr(fd_, &t);
        return t;
    }

    /* Waits until the program sleeps in a read, which it enters only after
     * the handlers of the signals that reached it have run. */
    bool reading(int timeout_ms = kEventMs)
    {
        const std::string stat = "/proc/" + std::to_string(job_ > 0 ? job_ : pid_) + "/stat";
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            FILE *f = fopen(stat.c_str(), "r");
            char line[512] = "";
            const bool got = f && fgets(line, sizeof line, f);
            if (f)
                fclose(f);
            const char *paren = got ? strrchr(line, ')') : nullptr;
            if (paren && paren[1] == ' ' && paren[2] == 'S')
                return true;
            if (!paren || std::chrono::steady_clock::now() > end)
                return false;
            usleep(2000);
        }
    }

    /* Started as a job, the leader as a shell: takes the terminal back,
     * sets modes on it, gives it to the program and continues it. */
    bool take_terminal() { return command({'t', {}}); }
    bool set_modes(const struct termios &m) { return command({'m', m}); }
    bool to_foreground() { return command({'f', {}}) && wait_for(WCONTINUED); }

    /* Continues the program where it is, as `kill -CONT` from elsewhere, and
     * waits until it stopped again: the signal that stopped it (SIGTTIN for
     * its read in the background), 0 when it did not stop. */
    int continue_in_background()
    {
        kill(job_, SIGCONT);
        return wait_for(WUNTRACED) ? WSTOPSIG(last_) : 0;
    }

    /* Whether the terminal echoes input now. */
    bool echoes() const
    {
        struct termios t;
        return tcgetattr(fd_, &t) == 0 && (t.c_lflag & ECHO) != 0;
    }

    /* A shell taking the terminal back for its own prompt: echo on. */
    void echo_on()
    {
        struct termios t;
        if (tcgetattr(fd_, &t) == 0) {
            t.c_lflag |= ECHO;
            (void)tcsetattr(fd_, TCSANOW, &t);
        }
    }

    /* Started as a job: stops it by the given means (Ctrl-Z typed or a
     * signal sent) and waits until its leader saw it stopped. */
    bool suspend(bool by_key, int sig)
    {
        if (by_key)
            type("\x1a");
        else
            send(sig);
        return wait_for(WUNTRACED);
    }
    void send(int sig) { kill(job_ > 0 ? job_ : pid_, sig); }

    /* Continues it and waits until its leader saw it continued. */
    bool resume()
    {
        kill(job_, SIGCONT);
        return wait_for(WCONTINUED);
    }

private:
    /* The leader of a job: reports each change of the job's state and runs
     * the test's commands.  SIGCHLD is held but while waiting for a command,
     * so that no report waits behind one. */
    [[noreturn]] static void lead(pid_t job, int tty, int rep, int cmd, int ack)
    {
        signal(SIGTTOU, SIG_IGN); /* takes the terminal from the background */
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = [](int) {};
        sigaction(SIGCHLD, &sa, nullptr);
        sigset_t chld, waiting;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        sigprocmask(SIG_BLOCK, &chld, &waiting);
        sigdelset(&waiting, SIGCHLD);
        for (;;) {
            int st = 0;
            pid_t w;
            while ((w = waitpid(job, &st, WUNTRACED | WCONTINUED | WNOHANG)) > 0) {
                (void)!write(rep, &st, sizeof st);
                if (WIFEXITED(st) || WIFSIGNALED(st))
                    _exit(0);
            }
            if (w < 0 && errno != EINTR)
                _exit(1);
            struct pollfd p = {cmd, POLLIN, 0};
            if (ppoll(&p, 1, nullptr, &waiting) <= 0)
                continue;
            LeaderCommand c;
            if (read(cmd, &c, sizeof c) != (ssize_t)sizeof c)
                _exit(1);
            bool ok = true;
            if (c.op == 't')
                ok = tcsetpgrp(tty, getpgrp()) == 0;
            else if (c.op == 'm')
                ok = tcsetattr(tty, TCSANOW, &c.modes) == 0;
            else if (c.op == 'f')
                ok = tcsetpgrp(tty, job) == 0 && kill(job, SIGCONT) == 0;
            const char r = ok ? 'y' : 'n';
            (void)!write(ack, &r, 1);
        }
    }
    bool command(const LeaderCommand &c)
    {
        if (commands_ < 0 || write(commands_, &c, sizeof c) != (ssize_t)sizeof c)
            return false;
        struct pollfd p = {acks_, POLLIN, 0};
        char r = 0;
        return poll(&p, 1, kEventMs) == 1 && read(acks_, &r, 1) == 1 && r == 'y';
    }

    /* The leader's next report: the job's pid first, then wait statuses. */
    bool next_report(int *out)
    {
        struct pollfd p = {reports_, POLLIN, 0};
        if (poll(&p, 1, kEventMs) <= 0)
            return false;
        return read(reports_, out, sizeof *out) == (ssize_t)sizeof *out;
    }
    bool wait_for(int which)
    {
        int &st = last_;
        while (next_report(&st)) {
            if (which == WUNTRACED && WIFSTOPPED(st))
                return true;
            if (which == WCONTINUED && WIFCONTINUED(st))
                return true;
            if (WIFEXITED(st) || WIFSIGNALED(st))
                return false;
        }
        return false;
    }

    bool pump(int timeout_ms)
    {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
        char buf[512];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0)
            return false; /* EIO once the program has gone */
        for (ssize_t i = 0; i < n; ++i)
            if (buf[i] != '\r')
                out_.push_back(buf[i]);
        return true;
    }

    pid_t pid_ = -1;  /* the program, or the leader of its session */
    pid_t job_ = 0;   /* started as a job: the program */
    int reports_ = -1;
    int commands_ = -1, acks_ = -1;
    int last_ = 0; /* the last report */
    int fd_ = -1;
    bool reaped_ = false;
    std::string out_, seen_;
    size_t pos_ = 0;
};

const char kUser[] = "Enter USERNAME: ";
const char kPass[] = "Enter PASSCODE: ";
const char kDenied[] = "Access denied.\n";
const char kOk[] = "Authentication successful.\n";
const char kSelectable[] = "You must select a new PIN.\nDo you want the system to generate\nyour new PIN? (y/n) [n] ";
const char kUserOnly[] = "To continue you must enter a new PIN.\nAre you ready to enter a new PIN? (y/n) [n]";
const char kConfirm[] = "Re-enter new PIN to confirm: ";
const char kNextCode[] = "Wait for the tokencode to change,\nthen enter the new tokencode: ";

class Ravik : public E2E {
protected:
    std::string program_;

    void SetUp() override
    {
        E2E::SetUp();
        const char *bindir = getenv("JEX_TEST_BINDIR");
        ASSERT_NE(nullptr, bindir);
        program_ = std::string(bindir) + "/samples/ravik/ravik";
        ASSERT_EQ(0, access(program_.c_str(), X_OK)) << program_;

        /* The program finds its own address; the server must know it to
         * open passcodes wrapped with it. */
        jex_set_addr_hooks(nullptr);
        GetAddressList();
        const ULONG own = FindMyAddress();
        jex_clear_address_list();
        jex_set_addr_hooks(&e2e::kLoopback);
        if (own == JEX_NO_ADDRESS)
            GTEST_SKIP() << "this host has no address of its own";
        struct in_addr a;
        a.s_addr = own;
        jts::Config c = server_config({"127.0.0.2"});
        c.client_addrs = {inet_ntoa(a)};
        start(c);

        /* The node secret is held before the program runs, so that denials
         * are told apart from unreadable answers. */
        init_with_secret("111111");
        ASSERT_EQ(0, QV_Close(h_));
        h_ = 0;
        ASSERT_EQ(1, JexShutdown(nullptr));
    }

    /* The user name prompt, the name (echoed) and the passcode prompt with
     * echo off; the passcode typed is not echoed. */
    void login(Terminal &t, const std::string &passcode)
    {
        ASSERT_TRUE(t.expect(kUser)) << t.rest();
        name_and_passcode(t, passcode);
    }
    void name_and_passcode(Terminal &t, const std::string &passcode)
    {
        ASSERT_TRUE(t.echo_settles_to(true));
        t.type("alice\n");
        ASSERT_TRUE(t.expect(kPass)) << t.rest();
        EXPECT_NE(std::string::npos, t.seen().find("alice")) << "user name echoed";
        secret_line(t, passcode);
    }

    /* Types a secret once echo is off and checks it does not come back. */
    void secret_line(Terminal &t, const std::string &secret)
    {
        ASSERT_TRUE(t.echo_settles_to(false)) << "echo still on";
        t.type(secret + "\n");
        typed_.push_back(secret);
    }

    void no_secret_echoed(Terminal &t)
    {
        const std::string all = t.seen() + t.rest();
        for (const std::string &s : typed_) {
            if (!s.empty()) {
                EXPECT_EQ(std::string::npos, all.find(s)) << s;
            }
        }
    }
    std::vector<std::string> typed_;
};

TEST_F(Ravik, DeniedDeniedAccepted)
{
    Terminal t(program_, dir_);
    ASSERT_TRUE(t.started());
    login(t, "1234:999999");
    ASSERT_TRUE(t.expect(kDenied));
    login(t, "1234:888888");
    ASSERT_TRUE(t.expect(kDenied));
    login(t, "1234:222222");
    ASSERT_TRUE(t.expect(kOk)) << t.rest();
    EXPECT_EQ(0, t.finish());
    no_secret_echoed(t);
}

TEST_F(Ravik, ThreeFailedAttempts)
{
    Terminal t(program_, dir_);
    ASSERT_TRUE(t.started());
    /* An empty passcode is the library's argument error: not an attempt. */
    login(t, "");
    ASSERT_TRUE(t.expect("Unexpected error from JEX/Agent API.\n")) << t.rest();
    for (int i = 0; i < 3; ++i) {
        login(t, "1234:99999" + std::to_string(i));
        ASSERT_TRUE(t.expect(kDenied)) << i;
    }
    EXPECT_EQ(1, t.finish());
    EXPECT_EQ(std::string::npos, t.rest().find(kUser)) << "no fourth attempt";
    no_secret_echoed(t);
}

TEST_F(Ravik, NextTokencode)
{
    jts::Action a = e2e::act(jts::NEXT_CODE, jts::RK_AUTH);
    srv_->Push(0, a);
    Terminal t(program_, dir_);
    ASSERT_TRUE(t.started());
    login(t, "1234:222222");
    ASSERT_TRUE(t.expect("Wait for the tokencode to change,\nthen enter the new tokencode: ")) << t.rest();
    secret_line(t, "333333");
    ASSERT_TRUE(t.expect(kOk)) << t.rest();
    EXPECT_EQ(0, t.finish());
    no_secret_echoed(t);
}

TEST_F(Ravik, OwnPinWithAMismatchedConfirmationThenLoginWithIt)
{
    jts::Action a = e2e::act(jts::NEW_PIN, jts::RK_AUTH);
    a.pin_mode = PIN_USER_ONLY;
    a.min_len = 4;
    a.max_len = 8;
    srv_->Push(0, a);
    Terminal t(program_, dir_);
    ASSERT_TRUE(t.started());
    login(t, "1234:222222");
    ASSERT_TRUE(t.expect("To continue you must enter a new PIN.\nAre you ready to enter a new PIN? (y/n) [n]"))
        << t.rest();
    ASSERT_TRUE(t.echo_settles_to(true));
    t.type("y\n");
    ASSERT_TRUE(t.expect("Enter a new PIN between 4 and 8 digits: ")) << t.rest();
    secret_line(t, "8642");
    ASSERT_TRUE(t.expect("Re-enter new PIN to confirm: "));
    secret_line(t, "8643");
    ASSERT_TRUE(t.expect("PIN did not match confirmation. Press Enter to continue.\n"));
    t.type("\n");
    ASSERT_TRUE(t.expect("Enter a new PIN between 4 and 8 digits: ")) << t.rest();
    secret_line(t, "8642");
    ASSERT_TRUE(t.expect("Re-enter new PIN to confirm: "));
    secret_line(t, "8642");
    ASSERT_TRUE(t.expect("New PIN accepted.\n")) << t.rest();
    /* The attempt count is unchanged and the new PIN is the one to use. */
    login(t, "8642:333333");
    ASSERT_TRUE(t.expect(kOk)) << t.rest();
    EXPECT_EQ(0, t.finish());
    no_secret_echoed(t);
}

TEST_F(Ravik, SystemPinDeclinedCancelsThePinChange)
{
    jts::Action a = e2e::act(jts::NEW_PIN, jts::RK_AUTH);
    a.pin_mode = PIN_SYSTEM_ONLY;
    a.system_pin = "97531";
    srv_->Push(0, a);
    Terminal t(program_, dir_);
    ASSERT_TRUE(t.started());
    login(t, "1234:222222");
    ASSERT_TRUE(t.expect("To continue, you must accept a new PIN generated\nby the system. Are you ready "
                         "to have the\nsystem generate your PIN? (y/n) [n] "))
        << t.rest();
    t.type("Y\n"); /* only "y" means yes */
    ASSERT_TRUE(t.expect(kDenied)) << t.rest();
    EXPECT_EQ(1, t.finish());
    std::vector<jts::Request> p = of_kind(jts::RK_NEW_PIN);
    ASSERT_EQ(1u, p.size());
    ASSERT_TRUE(p[0].decrypted);
    EXPECT_EQ(1, p[0].clear[24]) << "a cancel, not a PIN";
}

TEST_F(Ravik, SystemPinAcceptedIsShownThenCleared)
{
    jts::Action a = e2e::act(jts::NEW_PIN, jts::RK_AUTH);
    a.pin_mode = PIN_SELECTABLE;
    a.system_pin = "97531";
    srv_->Push(0, a);
    Terminal t(program_, dir_);
    ASSERT_TRUE(t.started());
    login(t, "1234:222222");
    ASSERT_TRUE(t.expect("You must select a new PIN.\nDo you want the system to generate\nyour new PIN? "
                         "(y/n) [n] "))
        << t.rest();
    t.type("y\n");
    ASSERT_TRUE(t.expect("\n\nYour screen will automatically clear in 10 seconds.\nYour new PIN is: 97531\n"))
        << t.rest();
    ASSERT_TRUE(t.expect(std::string(38, '\n') + kUser, 15000)) << t.rest();
    t.type("\x04"); /* end of input at the user name */
    ASSERT_TRUE(t.expect(kDenied)) << t.rest();
    EXPECT_EQ(1, t.finish());
}

TEST_F(Ravik, EndOfInputAtThePasscode)
{
    Terminal t(program_, dir_);
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.expect(kUser));
    t.type("alice\n");
    ASSERT_TRUE(t.expect(kPass));
    ASSERT_TRUE(t.echo_settles_to(false));
    t.type("\x04");
    ASSERT_TRUE(t.expect(std::string("\n") + kDenied)) << t.rest();
    EXPECT_TRUE(t.echo_settles_to(true)) << "echo restored";
    EXPECT_EQ(1, t.finish());
}

/* The prompts of a dialogue on its way to an authentication, and a fixture
 * that walks it and acts at one of them (the target) before the answer is
 * typed.  The settings of the terminal before the program touched it are
 * taken at the first prompt. */
enum Prompt {
    AT_USER_NAME,
    AT_PASSCODE,
    AT_SECOND_USER_NAME, /* after a denied passcode, so settings were saved once */
    AT_YES_NO,
    AT_NEW_PIN,
    AT_CONFIRM,
    AT_NEXT_CODE,
    AT_LATER_NAME, /* never targets: a later user name, */
    AT_LATER       /* a later passcode */
};
bool echoing(Prompt p)
{
    return p == AT_USER_NAME || p == AT_SECOND_USER_NAME || p == AT_YES_NO || p == AT_LATER_NAME;
}

class RavikAtPrompt : public Ravik {
protected:
    Prompt target_ = AT_LATER;
    struct termios before_;
    bool ended_ = false; /* the action at the target ended the program */

    virtual void at_target(Terminal &t) = 0;

    void serve_dialogue()
    {
        if (target_ == AT_YES_NO || target_ == AT_NEW_PIN || target_ == AT_CONFIRM) {
            jts::Action a = e2e::act(jts::NEW_PIN, jts::RK_AUTH);
            a.pin_mode = PIN_USER_ONLY;
            srv_->Push(0, a);
        } else if (target_ == AT_NEXT_CODE) {
            srv_->Push(0, e2e::act(jts::NEXT_CODE, jts::RK_AUTH));
        }
    }

    void step(Terminal &t, Prompt here, const std::string &prompt, const std::string &answer)
    {
        if (ended_)
            return;
        ASSERT_TRUE(t.expect(prompt)) << t.rest();
        if (here == AT_USER_NAME)
            before_ = t.settings();
        ASSERT_TRUE(t.echo_settles_to(echoing(here)));
        if (here == target_) {
            ASSERT_NO_FATAL_FAILURE(at_target(t));
            if (ended_)
                return;
        }
        if (!echoing(here))
            typed_.push_back(answer);
        t.type(answer + "\n");
    }

    void walk(Terminal &t)
    {
        ASSERT_NO_FATAL_FAILURE(step(t, AT_USER_NAME, kUser, "alice"));
        if (target_ == AT_SECOND_USER_NAME) {
            ASSERT_NO_FATAL_FAILURE(step(t, AT_LATER, kPass, "1234:999999"));
            ASSERT_NO_FATAL_FAILURE(step(t, AT_SECOND_USER_NAME, std::string(kDenied) + kUser, "alice"));
        }
        ASSERT_NO_FATAL_FAILURE(step(t, AT_PASSCODE, kPass, "1234:222222"));
        if (target_ == AT_NEXT_CODE) {
            ASSERT_NO_FATAL_FAILURE(step(t, AT_NEXT_CODE, kNextCode, "333333"));
        } else if (target_ == AT_YES_NO || target_ == AT_NEW_PIN || target_ == AT_CONFIRM) {
            ASSERT_NO_FATAL_FAILURE(step(t, AT_YES_NO, kUserOnly, "y"));
            ASSERT_NO_FATAL_FAILURE(step(t, AT_NEW_PIN, "Enter a new PIN between 4 and 8 digits: ", "8642"));
            ASSERT_NO_FATAL_FAILURE(step(t, AT_CONFIRM, kConfirm, "8642"));
            if (ended_)
                return;
            ASSERT_TRUE(t.expect("New PIN accepted.\n")) << t.rest();
            ASSERT_NO_FATAL_FAILURE(step(t, AT_LATER_NAME, kUser, "alice"));
            ASSERT_NO_FATAL_FAILURE(step(t, AT_LATER, kPass, "8642:333333"));
        }
        if (!ended_) {
            ASSERT_TRUE(t.expect(kOk)) << t.rest();
        }
    }

    /* The settings the program must hold at the target while it reads. */
    struct termios reading_settings() const
    {
        struct termios s = before_;
        if (!echoing(target_))
            s.c_lflag &= ~(tcflag_t)ECHO;
        return s;
    }
};

/* The program stopped and continued at a prompt (twice, so the guard must
 * outlive a stop).  Stopped, the terminal is as it was before the program
 * started; once continued and reading again, it holds exactly the settings
 * of the prompt: without echo where the prompt reads without, unchanged
 * where it echoes (no settings written that were never saved, no echo
 * switched off).  The settings after the end are those before the start.
 * A SIGSTOP cannot be caught: at a prompt without echo the terminal is given
 * echo while stopped, as a shell does for its own prompt, and the program
 * must take it away again when continued. */
struct StopCase {
    const char *name;
    Prompt at;
    bool by_key; /* Ctrl-Z typed, else `sig` sent */
    int sig;
};
const StopCase kStopCases[] = {
    {"Passcode", AT_PASSCODE, false, SIGTSTP},
    {"PasscodeCtrlZ", AT_PASSCODE, true, SIGTSTP},
    {"NewPin", AT_NEW_PIN, false, SIGTSTP},
    {"Confirmation", AT_CONFIRM, true, SIGTSTP},
    {"NextTokencode", AT_NEXT_CODE, false, SIGTSTP},
    {"PasscodeSigstop", AT_PASSCODE, false, SIGSTOP},
    {"UserName", AT_USER_NAME, false, SIGTSTP},
    {"UserNameCtrlZ", AT_USER_NAME, true, SIGTSTP},
    {"UserNameSigstop", AT_USER_NAME, false, SIGSTOP},
    {"SecondUserName", AT_SECOND_USER_NAME, false, SIGTSTP},
    {"SecondUserNameSigstop", AT_SECOND_USER_NAME, false, SIGSTOP},
    {"YesNoCtrlZ", AT_YES_NO, true, SIGTSTP},
    {"YesNoSigstop", AT_YES_NO, false, SIGSTOP},
};

class RavikStopped : public RavikAtPrompt, public ::testing::WithParamInterface<StopCase> {
protected:
    void at_target(Terminal &t) override
    {
        const StopCase &c = GetParam();
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(t.suspend(c.by_key, c.sig)) << "not stopped, round " << i;
            if (c.sig == SIGSTOP && !echoing(c.at))
                t.echo_on();
            EXPECT_EQ("", settings_diff(before_, t.settings())) << "stopped, round " << i;
            ASSERT_TRUE(t.resume()) << "round " << i;
            ASSERT_TRUE(t.reading()) << "round " << i;
            EXPECT_EQ("", settings_diff(reading_settings(), t.settings())) << "continued, round " << i;
        }
    }
};

TEST_P(RavikStopped, PromptKeepsItsSettingsAfterContinuing)
{
    target_ = GetParam().at;
    serve_dialogue();
    Terminal t(program_, dir_, Start::Job);
    ASSERT_TRUE(t.started());
    ASSERT_NO_FATAL_FAILURE(walk(t));
    EXPECT_EQ(0, t.finish());
    EXPECT_TRUE(t.echoes());
    EXPECT_EQ("", settings_diff(before_, t.settings()));
    no_secret_echoed(t);
}

INSTANTIATE_TEST_SUITE_P(Prompts, RavikStopped, ::testing::ValuesIn(kStopCases),
                         [](const ::testing::TestParamInfo<StopCase> &i) { return std::string(i.param.name); });

/* A signal that ends the program at a prompt leaves the terminal as it was
 * before the program started: restored where echo was off, untouched where
 * the prompt echoes (never settings that were not saved). */
struct SignalCase {
    const char *name;
    Prompt at;
    int sig;
};
const SignalCase kSignalCases[] = {
    {"Int", AT_PASSCODE, SIGINT},
    {"Term", AT_PASSCODE, SIGTERM},
    {"Hup", AT_PASSCODE, SIGHUP},
    {"Quit", AT_PASSCODE, SIGQUIT},
    {"QuitAtTheNextTokencode", AT_NEXT_CODE, SIGQUIT},
    {"IntAtTheUserName", AT_USER_NAME, SIGINT},
    {"QuitAtTheUserName", AT_USER_NAME, SIGQUIT},
    {"TermAtTheSecondUserName", AT_SECOND_USER_NAME, SIGTERM},
    {"IntAtTheYesNoQuestion", AT_YES_NO, SIGINT},
};

class RavikInterrupted : public RavikAtPrompt, public ::testing::WithParamInterface<SignalCase> {
protected:
    void at_target(Terminal &t) override
    {
        t.send(GetParam().sig);
        EXPECT_EQ(128 + GetParam().sig, t.finish());
        ended_ = true;
    }
};

TEST_P(RavikInterrupted, TerminalAsBefore)
{
    target_ = GetParam().at;
    serve_dialogue();
    Terminal t(program_, dir_);
    ASSERT_TRUE(t.started());
    ASSERT_NO_FATAL_FAILURE(walk(t));
    ASSERT_TRUE(ended_);
    EXPECT_TRUE(t.echoes());
    EXPECT_EQ("", settings_diff(before_, t.settings()));
}

INSTANTIATE_TEST_SUITE_P(Signals, RavikInterrupted, ::testing::ValuesIn(kSignalCases),
                         [](const ::testing::TestParamInfo<SignalCase> &i) { return std::string(i.param.name); });

/* A shell around the program while it is stopped at the passcode prompt:
 * the job's leader takes the terminal back and sets its line editor's
 * modes, the program is continued from elsewhere while in the background
 * (where its read stops it again), and then the leader gives it the
 * terminal back, as `fg` does, with its own settings restored or with the
 * editor's modes still set.  In the background the program leaves the
 * terminal alone; in the foreground it holds exactly the settings it found
 * at the prompt without echo, Enter (a carriage return) ends the passcode,
 * and the settings after the end are those before the start. */
void readline_modes(struct termios &t)
{
    t.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
    t.c_iflag &= ~(tcflag_t)ICRNL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}
void zle_modes(struct termios &t)
{
    t.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
    t.c_iflag |= INLCR | ICRNL;
    t.c_cc[VQUIT] = _POSIX_VDISABLE;
}
struct ShellCase {
    const char *name;
    bool by_key; /* Ctrl-Z typed, else `sig` sent */
    int sig;
    void (*editor)(struct termios &);
    bool restores; /* the leader's own settings back before `fg` */
    int continues; /* from elsewhere, in the background */
};
const ShellCase kShellCases[] = {
    {"SigstopReadline", false, SIGSTOP, readline_modes, true, 1},
    {"SigstopReadlineLeft", false, SIGSTOP, readline_modes, false, 1},
    {"SigstopZleLeft", false, SIGSTOP, zle_modes, false, 2},
    {"CtrlZReadlineTwoContinues", true, SIGTSTP, readline_modes, true, 2},
    {"TstpZle", false, SIGTSTP, zle_modes, true, 1},
    {"TstpReadlineLeftTwoContinues", false, SIGTSTP, readline_modes, false, 2},
};

class RavikUnderAShell : public Ravik, public ::testing::WithParamInterface<ShellCase> {};

TEST_P(RavikUnderAShell, ContinuedInTheBackgroundThenForeground)
{
    const ShellCase &c = GetParam();
    Terminal t(program_, dir_, Start::Job);
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.expect(kUser)) << t.rest();
    const struct termios before = t.settings();
    t.type("alice\n");
    ASSERT_TRUE(t.expect(kPass)) << t.rest();
    ASSERT_TRUE(t.echo_settles_to(false));

    ASSERT_TRUE(t.suspend(c.by_key, c.sig));
    ASSERT_TRUE(t.take_terminal());
    struct termios editor = before;
    c.editor(editor);
    ASSERT_TRUE(t.set_modes(editor));
    for (int i = 0; i < c.continues; ++i) {
        EXPECT_EQ(SIGTTIN, t.continue_in_background()) << "stopped by a write, not its read, " << i;
        EXPECT_EQ("", settings_diff(editor, t.settings())) << "written from the background, " << i;
    }
    if (c.restores) {
        ASSERT_TRUE(t.set_modes(before));
    }
    ASSERT_TRUE(t.to_foreground());
    ASSERT_TRUE(t.reading());
    struct termios silent = before;
    silent.c_lflag &= ~(tcflag_t)ECHO;
    EXPECT_EQ("", settings_diff(silent, t.settings())) << "in the foreground again";

    t.type("1234:222222\r");
    typed_.push_back("1234:222222");
    ASSERT_TRUE(t.expect(kOk)) << t.rest();
    EXPECT_EQ(0, t.finish());
    EXPECT_EQ("", settings_diff(before, t.settings()));
    no_secret_echoed(t);
}

INSTANTIATE_TEST_SUITE_P(Shells, RavikUnderAShell, ::testing::ValuesIn(kShellCases),
                         [](const ::testing::TestParamInfo<ShellCase> &i) { return std::string(i.param.name); });

/* The user's own PIN, asked for by the rules' prompt, is the one the server
 * gets: after "New PIN accepted." the user logs in with it.  In the
 * selectable mode any answer but "y", an empty one too, keeps the user's own
 * PIN. */
struct OwnPinCase {
    const char *name;
    int mode;
    const char *answer; /* to the PIN question */
    int alnum, min, max;
    const char *prompt;
    const char *pin;
};
const OwnPinCase kOwnPinCases[] = {
    {"AlphanumericFixedEmptyAnswer", PIN_SELECTABLE, "", 1, 6, 6,
     "Enter a new PIN of 6 alphanumeric\ncharacters: ", "ab12cd"},
    {"AlphanumericRanged", PIN_USER_ONLY, "y", 1, 4, 8,
     "Enter a new PIN between 4 and 8 alphanumeric\ncharacters: ", "x9y8z"},
    {"DigitsFixed", PIN_SELECTABLE, "n", 0, 6, 6, "Enter a new PIN of 6 digits: ", "135790"},
};

class RavikOwnPin : public Ravik, public ::testing::WithParamInterface<OwnPinCase> {};

TEST_P(RavikOwnPin, PromptAndPinTaken)
{
    const OwnPinCase &c = GetParam();
    jts::Action a = e2e::act(jts::NEW_PIN, jts::RK_AUTH);
    a.pin_mode = c.mode;
    a.alnum = c.alnum;
    a.min_len = c.min;
    a.max_len = c.max;
    a.system_pin = "97531";
    srv_->Push(0, a);
    Terminal t(program_, dir_);
    ASSERT_TRUE(t.started());
    login(t, "1234:222222");
    ASSERT_TRUE(t.expect(c.mode == PIN_SELECTABLE ? kSelectable : kUserOnly)) << t.rest();
    ASSERT_TRUE(t.echo_settles_to(true));
    t.type(std::string(c.answer) + "\n");
    ASSERT_TRUE(t.expect(c.prompt)) << t.rest();
    secret_line(t, c.pin);
    ASSERT_TRUE(t.expect(kConfirm)) << t.rest();
    secret_line(t, c.pin);
    ASSERT_TRUE(t.expect("New PIN accepted.\n")) << t.rest();
    login(t, std::string(c.pin) + ":333333");
    ASSERT_TRUE(t.expect(kOk)) << t.rest();
    EXPECT_EQ(0, t.finish());
    no_secret_echoed(t);
}

INSTANTIATE_TEST_SUITE_P(Rules, RavikOwnPin, ::testing::ValuesIn(kOwnPinCases),
                         [](const ::testing::TestParamInfo<OwnPinCase> &i) { return std::string(i.param.name); });

/* A name lock the server refuses ends the dialogue before the passcode. */
TEST_F(Ravik, RefusedNameLock)
{
    srv_->Push(0, e2e::act(jts::DENY, jts::RK_LOCK_NAME));
    srv_->ClearRequests();
    Terminal t(program_, dir_);
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.expect(kUser)) << t.rest();
    t.type("alice\n");
    ASSERT_TRUE(t.expect("Access denied. Name lock failed.\n")) << t.rest();
    EXPECT_EQ(1, t.finish());
    EXPECT_EQ(std::string::npos, t.seen().find(kPass));
    EXPECT_EQ("", t.rest());
    EXPECT_EQ(1u, of_kind(jts::RK_LOCK_NAME).size());
    EXPECT_TRUE(of_kind(jts::RK_AUTH).empty());
}

/* A PIN change given up after the PIN was typed: the message, then at once
 * the user name prompt again with no attempt counted (three denials still
 * to come).  A PIN the server rejected ends the PIN exchange, so the server
 * has the PIN and nothing after it; a PIN the library refuses by the rules
 * is never sent, and the server gets the cancel. */
struct GiveUpCase {
    const char *name;
    const char *pin;
    jts::Kind answer; /* of the server to new-PIN requests */
    const char *message;
    int cancel; /* the one new-PIN request the server gets: 1 a cancel, 0 the PIN */
};
const GiveUpCase kGiveUpCases[] = {
    {"RejectedByTheServer", "8642", jts::PIN_REJECTED, "New PIN rejected.\n", 0},
    {"RefusedByTheRules", "86a2", jts::AUTO, kDenied, 1},
};

class RavikPinGivenUp : public Ravik, public ::testing::WithParamInterface<GiveUpCase> {};

TEST_P(RavikPinGivenUp, DialogueGoesOn)
{
    const GiveUpCase &c = GetParam();
    jts::Action a = e2e::act(jts::NEW_PIN, jts::RK_AUTH);
    a.pin_mode = PIN_USER_ONLY;
    srv_->Push(0, a);
    srv_->Push(0, e2e::act(c.answer, jts::RK_NEW_PIN));
    srv_->ClearRequests();
    Terminal t(program_, dir_);
    ASSERT_TRUE(t.started());
    login(t, "1234:222222");
    ASSERT_TRUE(t.expect(kUserOnly)) << t.rest();
    ASSERT_TRUE(t.echo_settles_to(true));
    t.type("y\n");
    ASSERT_TRUE(t.expect("Enter a new PIN between 4 and 8 digits: ")) << t.rest();
    secret_line(t, c.pin);
    ASSERT_TRUE(t.expect(kConfirm)) << t.rest();
    secret_line(t, c.pin);
    ASSERT_TRUE(t.expect(std::string("\n") + c.message + kUser)) << t.rest();
    EXPECT_EQ(std::string("\n") + c.message + kUser, t.seen());
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            ASSERT_TRUE(t.expect(kUser)) << t.rest();
        }
        name_and_passcode(t, "1234:99999" + std::to_string(i));
        ASSERT_TRUE(t.expect(kDenied)) << i << t.rest();
    }
    EXPECT_EQ(1, t.finish());
    EXPECT_EQ("", t.rest());
    const std::vector<jts::Request> p = of_kind(jts::RK_NEW_PIN);
    ASSERT_EQ(1u, p.size());
    ASSERT_TRUE(p[0].decrypted);
    EXPECT_EQ(c.cancel, p[0].clear[24]);
    no_secret_echoed(t);
}

INSTANTIATE_TEST_SUITE_P(Pins, RavikPinGivenUp, ::testing::ValuesIn(kGiveUpCases),
                         [](const ::testing::TestParamInfo<GiveUpCase> &i) { return std::string(i.param.name); });

/* End of input at the next-tokencode prompt ends the dialogue with one
 * denial; a second end of input already waiting is not read. */
TEST_F(Ravik, EndOfInputAtTheNextTokencode)
{
    srv_->Push(0, e2e::act(jts::NEXT_CODE, jts::RK_AUTH));
    Terminal t(program_, dir_);
    ASSERT_TRUE(t.started());
    login(t, "1234:222222");
    ASSERT_TRUE(t.expect(kNextCode)) << t.rest();
    ASSERT_TRUE(t.echo_settles_to(false));
    t.type("\x04\x04");
    ASSERT_TRUE(t.expect(std::string("\n") + kDenied)) << t.rest();
    EXPECT_EQ(1, t.finish());
    EXPECT_EQ("", t.rest());
}

} // namespace
