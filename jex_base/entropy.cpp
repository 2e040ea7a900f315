/* System entropy gathering: the six sources, the listing commands and the passes. */
#include "entropy.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "jex_base_seams.h"
#include "jex_bytes.h"
#include "jex_platform.h"
#include "jex_secret.h"
#include "sha1.h"

#if !JEX_SOLARIS
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#endif

// Gathers bytes from the running system and hashes them down, 20 bytes per pass. EntropyGetBytes
// runs LoadRawEntropyData once per 20 bytes; in a pass six loaders write in turn into one stack
// buffer, which is hashed after each of them into a field of the record, and the record is then
// hashed as a whole. The process and network loaders go through LoadCommandOutput, which needs
// safe_popen, ReadCommandOutput and safe_pclose in that order. The child's pid lives in one global
// between open and close, and the signal action changed during a pass is process-wide, so passes
// must not overlap.
extern char **environ;

enum {
    WORK_BUFFER_SIZE = 4096,
    CLOCK_ROOM = 1024,
    ENTROPY_FILE_COUNT = 5,
    MAX_COMMAND_WORDS = 10,
    MAX_COMMAND_LINE = 256,
    // With the one-millisecond pause between tries, this bounds the wait in safe_pclose to roughly
    // a second.
    REAP_TRIES = 1000,
    /* Whole time one command may take to deliver its output.  A command
     * that is missing ends at once; one that hangs (a netstat waiting on
     * name lookups, say) must not hold up library start-up. */
    COMMAND_TIME_LIMIT_MS = 1500,
};

static const char *const EntropyFiles[ENTROPY_FILE_COUNT] = {
    "/etc/passwd", "/etc/utmp", "/tmp", "/var/tmp", "/usr/tmp",
};
static const char ps_cmd[] = "ps -efl";
static const char netstat_ni_cmd[] = "netstat -ni";
static const char blank[] = " \t";
/* Pause between the looks for a killed command's end: 1 ms each. */
static const long REAP_PAUSE_NS = 1000000L;

/* The child's whole environment: nothing of the caller's environment reaches
 * the command, so neither its PATH nor loader variables can redirect it. */
static char s_env_path[] = "PATH=/bin:/usr/bin:/sbin:/usr/sbin:/etc:/usr/etc";
static char s_env_shell[] = "SHELL=/bin/sh";
static char s_env_ifs[] = "IFS= \t";
static char *s_child_env[] = {s_env_path, s_env_shell, s_env_ifs, nullptr};

extern "C" {
pid_t safe_popen_pid = 0;
}

#ifdef JEX_TEST_SEAMS
static const char *const *s_test_files = nullptr;
static const char *s_test_ps_cmd = nullptr;
static const char *s_test_netstat_cmd = nullptr;

// The pointer is kept, not a copy, so the array must stay valid while it is set. LoadFileInfo
// reads ENTROPY_FILE_COUNT entries from it and skips null ones; passing null brings the built-in
// list back.
extern "C" void EntropySetTestFiles(const char *const *paths)
{
    s_test_files = paths;
}

extern "C" void EntropySetTestCommands(const char *ps, const char *netstat)
{
    s_test_ps_cmd = ps;
    s_test_netstat_cmd = netstat;
}
#else
/* Always the system's files and commands. */
static constexpr const char *const *s_test_files = nullptr;
static constexpr const char *s_test_ps_cmd = nullptr;
static constexpr const char *s_test_netstat_cmd = nullptr;
#endif

// Takes long long so that sizes and lengths are compared before any narrowing. The cast loses
// nothing as long as one argument is an int-sized limit and the other is not negative.
static int MinInt(long long a, long long b)
{
    return (int)(a < b ? a : b);
}

extern "C" void SetSignalHandler(int signal, int SetIt, struct sigaction *pOldSigAct)
{
    if (pOldSigAct == nullptr)
        return;
    if (SetIt) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = SIG_DFL;
        sigemptyset(&sa.sa_mask);
        sigaction(signal, &sa, pOldSigAct);
    } else {
        sigaction(signal, pOldSigAct, nullptr);
    }
}

/* ---- The child process ---- */

static void CloseDescriptorsFrom3(void)
{
#if defined(__linux__) && defined(__GLIBC__) && \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    /* One call instead of one per slot: the table can be very large. */
    if (close_range(3, ~0u, 0) == 0)
        return;
#endif
    for (int fd = getdtablesize() - 1; fd >= 3; fd--)
        close(fd);
}

/* Runs in the forked child; never returns.  It leaves with _exit so that no
 * exit handler of the host program and no copy of its stdio buffers runs. */
[[noreturn]] static void RunChild(int write_fd, const char *cmd)
{
    // The duplicates are made before descriptor 0 is closed, because the pipe end may itself be 0
    // when the host runs without standard input. The original pipe end, if it is 3 or higher, goes
    // with the other descriptors below.
    if (write_fd != 1)
        dup2(write_fd, 1);
    if (write_fd != 2)
        dup2(write_fd, 2);
    close(0);
    CloseDescriptorsFrom3();
    // Must come before execvp, which takes its search path from the current environment.
    environ = s_child_env;

    char line[MAX_COMMAND_LINE];
    size_t len = strlen(cmd);
    if (len >= sizeof line)
        len = sizeof line - 1;
    memcpy(line, cmd, len);
    line[len] = '\0';

    char *argv[MAX_COMMAND_WORDS + 1];
    int argc = 0;
    // strtok writes into the text, hence the local copy, and treats a run of blanks as one
    // separator: "ps -efl" gives argv[0] "ps", argv[1] "-efl" and argv[2] null.
    for (char *w = strtok(line, blank); w != nullptr && argc < MAX_COMMAND_WORDS;
         w = strtok(nullptr, blank))
        argv[argc++] = w;
    argv[argc] = nullptr;
    if (argc > 0)
        execvp(argv[0], argv);
    // Reached when the command has no words or execvp failed; the parent then just sees the output
    // end.
    _exit(127);
}

extern "C" FILE *safe_popen(char *cmd)
{
    int fds[2];
    if (cmd == nullptr || pipe(fds) != 0)
        return nullptr;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return nullptr;
    }
    if (pid == 0)
        RunChild(fds[1], cmd);

    // The parent must give up its own write end, or the pipe would keep a writer and the read side
    // would never see the end of output.
    close(fds[1]);
    FILE *fp = fdopen(fds[0], "r");
    if (fp == nullptr) {
        close(fds[0]);
        /* No stream means no safe_pclose: reap the child here instead of
         * leaving it behind. */
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return nullptr;
    }
    // Recorded only once the stream exists, so the failure returns above leave the variable
    // untouched.
    safe_popen_pid = pid;
    return fp;
}

extern "C" int safe_pclose(FILE *fp)
{
    if (safe_popen_pid == 0)
        return -1;
    pid_t pid = safe_popen_pid;
    safe_popen_pid = 0;

    int status = -1; /* stays -1 when the child could not be reaped */
    for (int tries = 0; tries < REAP_TRIES; tries++) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r < 0 && errno == EINTR)
            continue;
        if (r != 0) {
            if (r == pid)
                status = st;
            break;
        }
        if (kill(pid, SIGKILL) != 0 && errno == ESRCH)
            break;
        jex_pause_ns(REAP_PAUSE_NS);
    }
    if (fp != nullptr)
        fclose(fp);
    return status;
}

extern "C" int ReadCommandOutput(FILE *fp, unsigned char *aucBuffer, int iMaxLen)
{
    if (fp == nullptr || aucBuffer == nullptr || iMaxLen < 1)
        return 0;
    int fd = fileno(fp);
    int got = 0;
    const jex_hrtime_t deadline = jex_deadline_ms(COMMAND_TIME_LIMIT_MS);
    while (got < iMaxLen) {
        struct pollfd p;
        p.fd = fd;
        p.events = POLLIN;
        p.revents = 0;
        if (jex_poll_until(&p, 1, deadline) <= 0)
            break;
        ssize_t n = read(fd, aucBuffer + got, (size_t)(iMaxLen - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; /* end of output, or the pipe failed */
        got += (int)n;
    }
    return got;
}

static void LoadCommandOutput(const char *cmd, unsigned char *aucBuffer, int iMaxLen)
{
    if (aucBuffer == nullptr || iMaxLen < 1)
        return;
    char line[MAX_COMMAND_LINE];
    snprintf(line, sizeof line, "%s", cmd);
    FILE *fp = safe_popen(line);
    if (fp == nullptr)
        return;
    ReadCommandOutput(fp, aucBuffer, iMaxLen);
    safe_pclose(fp);
}

/* ---- The sources ---- */

extern "C" void LoadClockInfo(unsigned char *aucBuffer, int iMaxLen)
{
    if (aucBuffer == nullptr || iMaxLen < 1)
        return;
    struct timeval tv;
    memset(&tv, 0, sizeof tv);
#if JEX_SOLARIS
    /* The Solaris record: low 32 bits of the high-resolution time, then the
     * 32-bit timeval (seconds, microseconds), all in native byte order. */
    unsigned char rec[12];
    // Only the low 32 bits of each value are kept, which holds the record at 12 bytes whatever the
    // width of the native types.
    uint32_t hr = (uint32_t)jex_gethrtime();
    jex_gettimeofday(&tv);
    int32_t sec = (int32_t)tv.tv_sec;
    int32_t usec = (int32_t)tv.tv_usec;
    memcpy(rec, &hr, 4);
    memcpy(rec + 4, &sec, 4);
    memcpy(rec + 8, &usec, 4);
    memcpy(aucBuffer, rec, (size_t)MinInt(sizeof rec, iMaxLen));
#else
    jex_gettimeofday(&tv);
    memcpy(aucBuffer, &tv, (size_t)MinInt(sizeof tv, iMaxLen));
#endif
}

#if !JEX_SOLARIS
// The raw structures are copied into the hashed buffer, so a platform with other sizes fails to
// compile instead of silently changing the layout.
static_assert(sizeof(struct utsname) == 390, "six fields of 65 bytes");
static_assert(sizeof(struct sysinfo) == (sizeof(long) == 8 ? 112 : 64), "sysinfo record");
#endif

extern "C" void LoadSystemInfo(unsigned char *aucBuffer, int iMaxLen)
{
    if (aucBuffer == nullptr || iMaxLen < 1)
        return;
#if JEX_SOLARIS
    static const int requests[3] = {JEX_SI_MACHINE, JEX_SI_RELEASE, JEX_SI_HW_SERIAL};
    int offset = 0;
    for (int i = 0; i < 3 && offset < iMaxLen; i++) {
        int room = iMaxLen - offset;
        long n = jex_sysinfo(requests[i], (char *)aucBuffer + offset, room);
        // A request that yields nothing leaves offset alone, so the next text takes its place.
        if (n < 1)
            continue;
        /* sysinfo returns the size the whole text needs; a cut text ends
         * at the room, so the next text must not start beyond it. */
        offset += MinInt(n, room);
    }
#else
    struct sysinfo si;
    struct utsname un;
    // Zeroed first so that a failing call contributes zeros rather than stack contents. On a
    // 64-bit system the two records take 112 + 390 = 502 bytes.
    memset(&si, 0, sizeof si);
    memset(&un, 0, sizeof un);
    sysinfo(&si);
    uname(&un);
    int n = MinInt(sizeof si, iMaxLen);
    memcpy(aucBuffer, &si, (size_t)n);
    int room = iMaxLen - n;
    if (room > 0)
        memcpy(aucBuffer + n, &un, (size_t)MinInt(sizeof un, room));
#endif
}

extern "C" void LoadFileInfo(unsigned char *aucBuffer, int iMaxLen)
{
    if (aucBuffer == nullptr || iMaxLen < 1)
        return;
    const char *const *paths = s_test_files != nullptr ? s_test_files : EntropyFiles;
    int offset = 0;
    for (int k = 0; k < ENTROPY_FILE_COUNT; k++) {
        if (paths[k] == nullptr)
            continue;
        FILE *f = fopen(paths[k], "r");
        if (f == nullptr)
            continue;
        // Each file is assured its own share. With 4096 bytes a share is 819, so file 1 starts no
        // later than 819: after a first file of 2000 bytes offset moves back to 819 and overwrites
        // the tail, while after one of 300 bytes it stays at 300 and no gap is left.
        int start = k * (iMaxLen / ENTROPY_FILE_COUNT);
        if (start < offset)
            offset = start;
        size_t n = fread(aucBuffer + offset, 1, (size_t)(iMaxLen - offset), f);
        offset += (int)n;
        fclose(f);
    }
}

extern "C" void LoadProcessInfo(unsigned char *aucBuffer, int iMaxLen)
{
    LoadCommandOutput(s_test_ps_cmd != nullptr ? s_test_ps_cmd : ps_cmd, aucBuffer, iMaxLen);
}

extern "C" void LoadEnvironmentInfo(unsigned char *aucBuffer, int iMaxLen)
{
    if (aucBuffer == nullptr || iMaxLen < 1 || environ == nullptr)
        return;
    int offset = 0;
    for (char **e = environ; *e != nullptr; e++) {
        // Strings are packed without their terminators and the last one is cut to fit; once the
        // buffer is full n becomes 0 and the loop ends.
        int n = MinInt(iMaxLen - offset, (long long)strlen(*e));
        if (n < 1)
            break;
        memcpy(aucBuffer + offset, *e, (size_t)n);
        offset += n;
    }
}

extern "C" void LoadOtherInfo(unsigned char *aucBuffer, int iMaxLen)
{
    LoadCommandOutput(s_test_netstat_cmd != nullptr ? s_test_netstat_cmd : netstat_ni_cmd,
                      aucBuffer, iMaxLen);
}

/* ---- Passes ---- */

extern "C" void LoadRawEntropyData(EntropyRecord *pentrec)
{
    if (pentrec == nullptr)
        return;
    struct sigaction OldSigAct;
    memset(&OldSigAct, 0, sizeof OldSigAct);
    /* With SIGCHLD ignored the kernel would reap our child before we can. */
    SetSignalHandler(SIGCHLD, 1, &OldSigAct);

    unsigned char buf[WORK_BUFFER_SIZE];
    jex_wipe_on_exit wipe_buf(buf);
    memset(buf, 0, sizeof buf);

    // The buffer is not cleared between sources, so a digest also covers whatever earlier loaders
    // left beyond the newest data, and a source that delivers nothing still hashes defined bytes.
    // Changing the order of these calls therefore changes the digests. The order differs from that
    // of the fields in EntropyRecord.
    LoadClockInfo(buf, CLOCK_ROOM);
    SHA1Compute(buf, CLOCK_ROOM, pentrec->aucClockInfo);
    LoadSystemInfo(buf, WORK_BUFFER_SIZE);
    SHA1Compute(buf, WORK_BUFFER_SIZE, pentrec->aucSystemInfo);
    LoadFileInfo(buf, WORK_BUFFER_SIZE);
    SHA1Compute(buf, WORK_BUFFER_SIZE, pentrec->aucFileInfo);
    LoadProcessInfo(buf, WORK_BUFFER_SIZE);
    SHA1Compute(buf, WORK_BUFFER_SIZE, pentrec->aucProcessInfo);
    LoadEnvironmentInfo(buf, WORK_BUFFER_SIZE);
    SHA1Compute(buf, WORK_BUFFER_SIZE, pentrec->aucEnvironmentInfo);
    LoadOtherInfo(buf, WORK_BUFFER_SIZE);
    SHA1Compute(buf, WORK_BUFFER_SIZE, pentrec->aucOtherInfo);

    // Needs the same structure the first call filled. It comes after the last command, since both
    // listings depend on reaping their child.
    SetSignalHandler(SIGCHLD, 0, &OldSigAct);
}

extern "C" int EntropyGetBytes(unsigned char *aucBytes, int iNumBytes)
{
    if (aucBytes == nullptr)
        return 0;
    while (iNumBytes > 0) {
        EntropyRecord rec;
        unsigned char digest[20];
        // Declared inside the loop and after the arrays, so each pass ends with these destructors
        // running while the arrays still exist.
        jex_wipe_on_exit wipe_rec(rec);
        jex_wipe_on_exit wipe_digest(digest);
        LoadRawEntropyData(&rec);
        SHA1Compute((BYTE *)&rec, (DWORD)sizeof rec, digest);
        // A request for 50 bytes takes three passes; the last one contributes only the first 10
        // bytes of its digest.
        int n = MinInt(20, iNumBytes);
        memcpy(aucBytes, digest, (size_t)n);
        aucBytes += n;
        iNumBytes -= n;
    }
    return 0;
}
