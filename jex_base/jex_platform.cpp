/* Platform seam: clock, deadline waits, whole reads and writes, regular-file opens, sealed copies, hrtime, sysinfo. */
#include "jex_platform.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/mman.h> /* memfd_create */
#endif

#if defined(__sun)
#include <sys/systeminfo.h>
#include <sys/time.h>
#else
#include <sys/utsname.h>
#endif

#include "jex_base_seams.h"

#ifdef JEX_TEST_SEAMS
// Gives the rest of the library one set of calls for time, complete descriptor transfers,
// regular-file opens and host identification. Wall-clock readers share the hook pointer below:
// jex_time_now goes through jex_gettimeofday, which asks the hook first and the system only when
// none is set. The transfer and open calls keep no state between calls. The high-resolution clock
// and jex_sysinfo exist in two forms chosen by __sun, native calls on Solaris and equivalents
// built on POSIX and Linux sources elsewhere.
static jex_clock_hook_fn g_clock_hook = nullptr;

extern "C" void jex_clock_set_hook(jex_clock_hook_fn hook)
{
    g_clock_hook = hook;
}
#else
static constexpr jex_clock_hook_fn g_clock_hook = nullptr; /* always the system clock */
#endif

extern "C" void jex_gettimeofday(struct timeval *tv)
{
    if (g_clock_hook != nullptr) {
        g_clock_hook(tv);
        return;
    }
    gettimeofday(tv, nullptr);
}

extern "C" long long jex_time_now(void)
{
    struct timeval tv;
    jex_gettimeofday(&tv);
    return (long long)tv.tv_sec;
}

extern "C" jex_hrtime_t jex_deadline_ms(int ms)
{
    return jex_gethrtime() + (jex_hrtime_t)ms * 1000000;
}

extern "C" int jex_poll_until(struct pollfd *fds, unsigned n, jex_hrtime_t deadline)
{
    for (;;) {
        int ms = -1;
        if (deadline != JEX_NO_DEADLINE) {
            const jex_hrtime_t left = deadline - jex_gethrtime();
            /* Rounded up: a poll of the whole milliseconds left could end
             * just before the deadline and take it for passed. */
            const jex_hrtime_t up = (left + 999999) / 1000000;
            ms = left <= 0 ? 0 : up > INT_MAX ? INT_MAX : (int)up;
        }
        const int rc = poll(fds, (nfds_t)n, ms);
        if (rc > 0 || (rc < 0 && errno != EINTR))
            return rc;
        /* Broken off by a signal, or a poll clock coarser than this one:
         * the wait goes on with what is left. */
        if (deadline != JEX_NO_DEADLINE && jex_gethrtime() >= deadline)
            return 0;
    }
}

extern "C" void jex_pause_ns(long ns)
{
    struct timespec ts;
    ts.tv_sec = 0;
    ts.tv_nsec = ns;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

extern "C" size_t jex_read_full(int fd, void *buf, size_t n)
{
    unsigned char *p = (unsigned char *)buf;
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        // End of file (0) and a real error (-1) both end the loop, so a count below n does not
        // tell which one it was.
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    return got;
}

extern "C" int jex_write_full(int fd, const void *buf, size_t n)
{
    const unsigned char *p = (const unsigned char *)buf;
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        // A zero return counts as failure too, since retrying it could loop without progress.
        // Bytes written by earlier rounds stay written.
        if (w <= 0)
            return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

extern "C" int jex_open_regular(const char *path, int flags)
{
    /* The look first keeps a device from being opened at all; the check on
     * the open descriptor covers a name swapped in between. */
    struct stat st;
    if (stat(path, &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags);
    if (fd < 0)
        return -1;
    int fl;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (fl = fcntl(fd, F_GETFL)) < 0 ||
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

extern "C" int jex_fd_path(int fd, char *buf, size_t size)
{
    /* Decided by the system the program runs on, not by the code path built:
     * Linux has /dev/fd only where the distribution links it to /proc. */
#if defined(__linux__)
    const char *dir = "/proc/self/fd/";
#else
    const char *dir = "/dev/fd/";
#endif
    int n = snprintf(buf, size, "%s%d", dir, fd);
    return n > 0 && (size_t)n < size ? 0 : -1;
}

extern "C" int jex_sealed_copy(const void *buf, size_t n)
{
#if defined(__linux__) && defined(MFD_ALLOW_SEALING)
    int fd = memfd_create("jex", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return -1;
    if (jex_write_full(fd, buf, n) != 0 ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        const int saved_errno = errno;
        close(fd);
        errno = saved_errno;
        return -1;
    }
    return fd;
#else
    (void)buf;
    (void)n;
    errno = ENOSYS;
    return -1;
#endif
}

#if defined(__sun)

extern "C" jex_hrtime_t jex_gethrtime(void)
{
    return (jex_hrtime_t)gethrtime();
}

extern "C" long jex_sysinfo(int command, char *buf, long count)
{
    int cmd;
    switch (command) {
    case JEX_SI_MACHINE: cmd = SI_MACHINE; break;
    case JEX_SI_RELEASE: cmd = SI_RELEASE; break;
    case JEX_SI_HW_SERIAL: cmd = SI_HW_SERIAL; break;
    default: return -1;
    }
    return sysinfo(cmd, buf, count);
}

#else

extern "C" jex_hrtime_t jex_gethrtime(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast comes first so that the product is formed in 64 bits whatever the width of tv_sec.
    return (jex_hrtime_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* The hardware serial of a Linux host: the machine id when there is one,
 * else the host id, as a decimal text like Solaris gives it. */
static void linux_hw_serial(char *out, size_t size)
{
    out[0] = '\0';
    FILE *f = fopen("/etc/machine-id", "r");
    if (f != nullptr) {
        char line[64] = {0};
        if (fgets(line, sizeof line, f) != nullptr) {
            size_t n = strcspn(line, "\r\n");
            line[n] = '\0';
            snprintf(out, size, "%s", line);
        }
        fclose(f);
    }
    // Still empty when the file is absent, unreadable or begins with a line end.
    if (out[0] == '\0')
        snprintf(out, size, "%lu", (unsigned long)(uint32_t)gethostid());
}

extern "C" long jex_sysinfo(int command, char *buf, long count)
{
    struct utsname u;
    char serial[64];
    const char *text;

    if (uname(&u) != 0)
        memset(&u, 0, sizeof u);
    switch (command) {
    case JEX_SI_MACHINE: text = u.machine; break;
    case JEX_SI_RELEASE: text = u.release; break;
    case JEX_SI_HW_SERIAL:
        linux_hw_serial(serial, sizeof serial);
        text = serial;
        break;
    default: return -1;
    }
    long need = (long)strlen(text) + 1;
    if (buf != nullptr && count > 0) {
        // With "x86_64" and count 4, need is 7 and n is 4: three characters and a NUL are stored,
        // and 7 is returned.
        long n = need < count ? need : count;
        memcpy(buf, text, (size_t)n - 1);
        buf[n - 1] = '\0';
    }
    return need;
}

#endif
