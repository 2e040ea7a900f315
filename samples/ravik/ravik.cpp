/* ravik: sample authentication program.  Holds the terminal dialogue over the
 * authentication API and exits with 0 when the user was authenticated, else 1.
 * It takes no arguments; everything goes to standard output. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termio.h>
#include <unistd.h>

#include "jex_bytes.h"
#include "jex_secret.h"
#include "jxexport.h"
#include "ravik_input.h"

// Room for 255 characters and the terminator; ravik_read_line drops what goes beyond that.
#define LINE_BUF 256

/* The settings found at the prompt that reads without echo, written back by
 * the signal handlers so that an interrupted or stopped program never leaves
 * the terminal silent; g_echo_is_off is set only while such a prompt reads,
 * so a handler never writes settings that were not saved (at a prompt that
 * echoes the terminal is left as it is). */
static struct termio g_saved_termio;
// Shared with the signal handler, hence the type. It is also the guard for g_saved_termio, which
// holds real settings only after qv_echo_off has filled it.
static volatile sig_atomic_t g_echo_is_off = 0;

/* The signals that end the program once the terminal is restored.  Every
 * handler runs with all other signals held but SIGTTOU (see write_saved). */
static const int k_ending_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

static void arm(int sig, void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigfillset(&sa.sa_mask);
    sigdelset(&sa.sa_mask, SIGTTOU);
    sigaction(sig, &sa, nullptr);
}

/* Whether the program's process group holds the terminal.  From the
 * background a write of the settings would overwrite those of the shell
 * (its line editor's) and be stopped by SIGTTOU; a terminal that is not the
 * controlling one has no foreground and no such stop. */
static int terminal_is_ours(void)
{
    const pid_t fg = tcgetpgrp(0);
    if (fg < 0)
        return errno == ENOTTY;
    return fg == getpgrp();
}

/* Writes the settings saved at the prompt, with echo or without, when a
 * prompt without echo is reading and the terminal is the program's.  Should
 * the shell take the terminal between the test and the write, SIGTTOU (not
 * held) stops the program before the write, which then goes through with
 * these same settings once the program is in the foreground again. */
static void write_saved(int echo)
{
    if (!g_echo_is_off || !terminal_is_ours())
        return;
    struct termio t = g_saved_termio;
    if (!echo)
        t.c_lflag &= ~(unsigned short)ECHO;
    ioctl(0, TCSETA, &t);
}

/* An ending signal: the terminal as it was found, then the end by the
 * default action, taken here while every other signal is still held. */
static void restore_and_reraise(int sig)
{
    write_saved(1);
    signal(sig, SIG_DFL);
    raise(sig);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

/* A stop: the terminal as it was found, then the stop itself by the default
 * action; once continued the handler is armed again for the next stop.  A
 * continue is held until the handler returns, and its handler then silences
 * the terminal again. */
static void restore_and_stop(int sig)
{
    const int saved_errno = errno;
    write_saved(1);
    arm(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    /* Continued, or not stopped at all (an orphaned process group ignores
     * the stop, and no continue comes). */
    sigprocmask(SIG_BLOCK, &set, nullptr);
    arm(sig, restore_and_stop);
    write_saved(0);
    errno = saved_errno;
}

/* Continued after any stop, also one the program did not see coming (a
 * SIGSTOP, a continue sent to it in the background): the settings saved at
 * the prompt without echo, never those the shell left, and only once the
 * program holds the terminal. */
static void on_continue(int)
{
    const int saved_errno = errno;
    write_saved(0);
    errno = saved_errno;
}

static void install_signal_guard(void)
{
    for (int s : k_ending_signals)
        arm(s, restore_and_reraise);
    arm(SIGTSTP, restore_and_stop);
    arm(SIGCONT, on_continue);
}

/* Holds back the handled signals while the echo bit and g_echo_is_off are
 * changed, so the handlers never see one without the other. */
struct handled_signals_held {
    sigset_t old;
    handled_signals_held()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int s : k_ending_signals)
            sigaddset(&set, s);
        sigaddset(&set, SIGTSTP);
        sigaddset(&set, SIGCONT);
        sigprocmask(SIG_BLOCK, &set, &old);
    }
    ~handled_signals_held() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

static int qv_echo_off(void)
{
    handled_signals_held held;
    struct termio t;
    if (ioctl(0, TCGETA, &t) < 0) {
        printf("can't get orginal settings");
        return 1;
    }
    g_saved_termio = t;
    t.c_lflag &= ~(unsigned short)ECHO;
    g_echo_is_off = 1;
    if (ioctl(0, TCSETA, &t) < 0) {
        g_echo_is_off = 0;
        printf("can't initiate new settings");
        return 2;
    }
    return 0;
}

/* Ends the prompt without echo whatever happens to the write: the saved
 * settings belong to this prompt only. */
static int qv_echo_on(void)
{
    handled_signals_held held;
    g_echo_is_off = 0;
    struct termio t;
    if (ioctl(0, TCGETA, &t) < 0) {
        printf("can't get orginal settings");
        return 1;
    }
    t.c_lflag |= (unsigned short)ECHO;
    if (ioctl(0, TCSETA, &t) < 0) {
        printf("can't initiate new settings");
        return 3;
    }
    return 0;
}

// Returns what ravik_read_line returns: 1 for any line, even an empty one, and 0 only when input
// ended with nothing read.
static int promptUser(const char *prompt, char *buf, size_t bufsize, int bEchoResp)
{
    fputs(prompt, stdout);
    // The prompts mostly end without a newline and the answer is read with read(), which does not
    // flush stdio, so the text must be pushed out first.
    fflush(stdout);
    if (!bEchoResp)
        qv_echo_off();
    int ok = ravik_read_line(0, buf, bufsize);
    if (!bEchoResp) {
        qv_echo_on();
        // The user's Enter was not echoed, so the line break is supplied here.
        fputs("\n", stdout);
    }
    fflush(stdout);
    return ok;
}

/* The new-PIN dialogue: 1 with the PIN to send in buf, 0 when the user
 * declines or input ends. */
static int promptForPIN(QVI_HANDLE handle, char *buf, size_t bufsize, int *bSystemPIN)
{
    QV_PIN rules;
    char answer[LINE_BUF];
    char pinCompare[LINE_BUF]; /* holds as long a PIN as the first prompt */
    jex_wipe_on_exit wipe_pinCompare(pinCompare);
    int result = 0;

    *bSystemPIN = 0;
    memset(&rules, 0, sizeof rules);
    JexGetPinParams(handle, &rules);

    int ask_pin = 0;
    // Sets either a finished result or ask_pin. Only an exact "y" counts as consent; "Y", "yes"
    // and an empty line take the default, no.
    switch (rules.Selectable) {
    case PIN_SYSTEM_ONLY:
        if (promptUser("To continue, you must accept a new PIN generated\nby the system. Are you "
                       "ready to have the\nsystem generate your PIN? (y/n) [n] ",
                       answer, sizeof answer, 1) &&
            strcmp(answer, "y") == 0) {
            snprintf(buf, bufsize, "%.*s", (int)sizeof rules.System, rules.System);
            *bSystemPIN = 1;
            result = 1;
        }
        goto done;
    case PIN_SELECTABLE:
        if (!promptUser("You must select a new PIN.\nDo you want the system to generate\nyour "
                        "new PIN? (y/n) [n] ",
                        answer, sizeof answer, 1))
            goto done;
        // Unlike in the system-only case, a "no" here is not a refusal: it leads on to the user's
        // own choice of PIN.
        if (strcmp(answer, "y") == 0) {
            snprintf(buf, bufsize, "%.*s", (int)sizeof rules.System, rules.System);
            *bSystemPIN = 1;
            result = 1;
            goto done;
        }
        ask_pin = 1;
        break;
    case PIN_USER_ONLY:
        if (promptUser("To continue you must enter a new PIN.\nAre you ready to enter a new PIN? "
                       "(y/n) [n]",
                       answer, sizeof answer, 1) &&
            strcmp(answer, "y") == 0)
            ask_pin = 1;
        else
            goto done;
        break;
    default:
        ask_pin = 1;
        break;
    }

    if (ask_pin) {
        char prompt[128];
        if (rules.Alphanumeric) {
            // Equal limits give one number, so 4 and 4 read "a new PIN of 4", while 4 and 8 read
            // "between 4 and 8". The limits only shape the prompt; the loop below compares the two
            // entries and nothing else.
            if (rules.Min == rules.Max)
                snprintf(prompt, sizeof prompt, "Enter a new PIN of %d alphanumeric\ncharacters: ",
                         rules.Max);
            else
                snprintf(prompt, sizeof prompt,
                         "Enter a new PIN between %d and %d alphanumeric\ncharacters: ", rules.Min,
                         rules.Max);
        } else {
            if (rules.Min == rules.Max)
                snprintf(prompt, sizeof prompt, "Enter a new PIN of %d digits: ", rules.Max);
            else
                snprintf(prompt, sizeof prompt, "Enter a new PIN between %d and %d digits: ",
                         rules.Min, rules.Max);
        }
        // Repeats until both entries agree or input ends; leaving on end of input keeps result at
        // 0.
        for (;;) {
            if (!promptUser(prompt, buf, bufsize, 0))
                break;
            if (!promptUser("Re-enter new PIN to confirm: ", pinCompare, sizeof pinCompare, 0))
                break;
            if (strcmp(buf, pinCompare) == 0) {
                result = 1;
                break;
            }
            if (!promptUser("PIN did not match confirmation. Press Enter to continue.\n", answer,
                            sizeof answer, 1))
                break;
        }
    }

done:
    // A first entry that was never confirmed may still be in the caller's buffer, so it is wiped
    // on every path that yields no PIN.
    if (!result)
        jex_wipe(buf, bufsize);
    return result;
}

int main(void)
{
    QVI_HANDLE handle = 0;
    char username[LINE_BUF];
    char code[LINE_BUF];
    int cTryCount = 0;
    int bAuthenticated = 0;
    int bSystemPIN = 0;

    install_signal_guard();

    if (QV_Init(&handle) != 0) {
        printf("Cannot communicate with the JEX/Server.\n");
        return 1;
    }

    // Denials are counted from 0, so the third one makes the count 3 and ends the loop.
    while (!bAuthenticated && cTryCount <= 2) {
        if (!promptUser("Enter USERNAME: ", username, sizeof username, 1)) {
            printf("Access denied.\n");
            break;
        }
        // The name is locked before the passcode is asked for, and the same name goes to QV_Check
        // afterwards.
        if (QV_Lock(handle, username) != 0) {
            printf("Access denied. Name lock failed.\n");
            break;
        }
        if (!promptUser("Enter PASSCODE: ", code, sizeof code, 0)) {
            printf("Access denied.\n");
            break;
        }
        int ret = QV_Check(handle, code, username);
        // Wiped straight after use, because the buffer is next filled with a tokencode or a new
        // PIN.
        jex_wipe(code, sizeof code);
        switch (ret) {
        case WKM_OK:
            printf("Authentication successful.\n");
            bAuthenticated = 1;
            break;
        case WKM_ACCESS_DENIED:
            printf("Access denied.\n");
            cTryCount++;
            break;
        case WKM_NEXT_CODE_REQUIRED:
            if (!promptUser("Wait for the tokencode to change,\nthen enter the new tokencode: ",
                            code, sizeof code, 0)) {
                printf("Access denied.\n");
                // A break here leaves only the switch, so the count is set past the limit of 2 to
                // end the loop without another try.
                cTryCount = 4;
                break;
            }
            ret = QV_Next(handle, code);
            jex_wipe(code, sizeof code);
            if (ret == WKM_OK) {
                printf("Authentication successful.\n");
                bAuthenticated = 1;
            } else {
                printf("Access denied.\n");
                cTryCount++;
            }
            break;
        case WKM_NEW_PIN_REQUIRED:
            if (!promptForPIN(handle, code, sizeof code, &bSystemPIN)) {
                /* No PIN at all is the library's cancel of the PIN change. */
                QV_Pin(handle, nullptr);
                printf("Access denied.\n");
                cTryCount = 4;
                break;
            }
            ret = QV_Pin(handle, code);
            // A generated PIN is shown only once the server has accepted it; a PIN the user typed
            // is never displayed.
            if (ret == WKM_NEW_PIN_ACCEPTED && bSystemPIN) {
                printf("\n\nYour screen will automatically clear in 10 seconds.\nYour new PIN is: "
                       "%s\n",
                       code);
                fflush(stdout);
                sleep(10);
                // Scrolls the PIN up and off a screen of up to 38 lines.
                for (int i = 0; i < 38; i++)
                    putchar('\n');
                fflush(stdout);
                // Throws away keys typed during the ten seconds, which would otherwise answer the
                // next USERNAME prompt.
                tcflush(0, TCIFLUSH);
            } else if (ret == WKM_NEW_PIN_ACCEPTED) {
                printf("New PIN accepted.\n");
            } else if (ret == WKM_NEW_PIN_REJECTED) {
                QV_Pin(handle, nullptr);
                printf("New PIN rejected.\n");
            } else {
                QV_Pin(handle, nullptr);
                printf("Access denied.\n");
            }
            // An accepted PIN does not authenticate: bAuthenticated and the count stay unchanged,
            // and the loop asks for a full login again.
            jex_wipe(code, sizeof code);
            break;
        case WKM_INVALID_SERVER:
            printf("Invalid server.\n");
            cTryCount++;
            break;
        default:
            printf("Unexpected error from JEX/Agent API.\n");
            break;
        }
        fflush(stdout);
    }

    // Reached by every way out of the loop; only a failed QV_Init returns earlier, without a
    // handle to close.
    QV_Close(handle);
    return bAuthenticated ? 0 : 1;
}
