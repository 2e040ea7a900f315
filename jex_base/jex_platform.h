/* The few system interfaces that differ between the targets, behind one seam.
 *
 * JEX_SOLARIS is 1 on Solaris, and also on Linux when the build selects the
 * Solaris code path (JEX_SOLARIS_LAYER), so that path is compiled and tested
 * everywhere.  On Linux the Solaris-only calls are stand-ins written here. */
#ifndef JEX_PLATFORM_H
#define JEX_PLATFORM_H

#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#if defined(__sun) || defined(JEX_SOLARIS_LAYER)
#define JEX_SOLARIS 1
#else
#define JEX_SOLARIS 0
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Solaris sysinfo(2) commands the entropy gatherer asks for. */
#define JEX_SI_RELEASE   3
#define JEX_SI_MACHINE   5
#define JEX_SI_HW_SERIAL 7

typedef int64_t jex_hrtime_t;

/* High-resolution time in nanoseconds since an arbitrary point (gethrtime).
 * A monotonic clock: the deadlines of the waits below are kept on it, so
 * that neither a change of the time of day nor the test clock of
 * jex_base_seams.h moves them. */
jex_hrtime_t jex_gethrtime(void);

/* The jex_gethrtime value ms milliseconds from now. */
jex_hrtime_t jex_deadline_ms(int ms);
#define JEX_NO_DEADLINE ((jex_hrtime_t)-1)

/* poll(fds, n) until one of them has an event or the deadline (from
 * jex_deadline_ms, or JEX_NO_DEADLINE) has passed.  A signal that breaks
 * the poll off neither ends the wait early nor makes it longer: it goes on
 * with the time left.  The poll result: > 0 events, 0 the time passed,
 * < 0 an error other than EINTR. */
int jex_poll_until(struct pollfd *fds, unsigned n, jex_hrtime_t deadline);

/* Sleeps ns nanoseconds (less than a second), all of them whatever signals
 * come. */
void jex_pause_ns(long ns);

/* Solaris sysinfo(command, buf, count): writes the text of the command,
 * NUL-terminated and cut to count bytes, and returns the size the whole
 * text needs with its NUL; -1 for an unknown command. */
long jex_sysinfo(int command, char *buf, long count);

/* The wall clock.  Every reader of the time of day goes through here so that
 * tests can drive it (jex_base_seams.h). */
void jex_gettimeofday(struct timeval *tv);
/* Seconds since 1970 from the same clock. */
long long jex_time_now(void);

/* Reads from fd until n bytes are in buf, end of file or an error, retrying
 * reads a signal broke off; returns the count read (n only when all came). */
size_t jex_read_full(int fd, void *buf, size_t n);
/* Writes all n bytes, going on after short writes and interruptions;
 * 0 when they are all written, -1 on an error. */
int jex_write_full(int fd, const void *buf, size_t n);

/* Opens path for reading only when it names a regular file (through a
 * symbolic link too), adding flags such as O_DSYNC.  Anything else (a FIFO,
 * a device, a directory) is refused without waiting for a writer and without
 * the open that could start a device.  Returns a descriptor that reads like
 * an ordinary blocking one, or -1 (errno set, EINVAL for the wrong type). */
int jex_open_regular(const char *path, int flags);

/* Writes to buf a path whose open opens again the file open on fd, whatever
 * its name names by now: /proc/self/fd/N on Linux, /dev/fd/N on Solaris.
 * For calls that take only a name, such as catopen.  0 on success, -1 when
 * buf is too small. */
int jex_fd_path(int fd, char *buf, size_t size);

/* A descriptor of an anonymous file holding a copy of the n bytes at buf,
 * sealed so that nothing can shrink, grow or change it (a memfd on Linux):
 * whatever later maps it finds the same bytes.  -1 with errno set on
 * failure, ENOSYS where the system has no such file. */
int jex_sealed_copy(const void *buf, size_t n);

#ifdef __cplusplus
}
#endif

#endif
