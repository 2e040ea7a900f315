/* Trace lines, message texts from the catalogue, and system-log events. */
#include "jxtrace.h"

#include <errno.h>
#include <fcntl.h>
#include <nl_types.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "creadcfg.h"
#include "jex_platform.h"
#include "jex_seams.h"
#include "jxmsgcat.h"
#include "jxutil.h"

int bGotTrace = 1;

#ifdef JEX_TEST_SEAMS
static jex_syslog_hook_fn g_syslog_hook = nullptr;

extern "C" void jex_set_syslog_hook(jex_syslog_hook_fn hook)
{
    g_syslog_hook = hook;
}
#else
static constexpr jex_syslog_hook_fn g_syslog_hook = nullptr; /* always syslog */
#endif

static const char *base_name(const char *path)
{
    if (path == nullptr)
        return "";
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

extern "C" int QVTraceWanted(unsigned long dwTraceLevel)
{
    if (!bGotTrace)
        return 0;
    const char *level = getenv("KORVTRACELEVEL");
    if (level == nullptr) {
        bGotTrace = 0;
        return 0;
    }
    /* strtol: leading blanks and a sign, stops at the first non-digit, 0 for
     * no number; a negative mask keeps its two's-complement bits.  The
     * QVTRACE macro asks before it evaluates the caller's arguments, errno
     * among them: an out-of-range value must not change errno. */
    const int saved_errno = errno;
    unsigned long mask = (unsigned long)strtol(level, nullptr, 10);
    errno = saved_errno;
    return (mask & dwTraceLevel) != 0;
}

extern "C" void QVTraceMessage(unsigned long dwTraceLevel, unsigned short wCategory,
                               const char *pszFile, unsigned long dwLine,
                               const char *pszFmt, ...)
{
    (void)wCategory;
    if (!QVTraceWanted(dwTraceLevel))
        return;
    /* Callers trace a failure before they look at errno: writing the line
     * must not change it. */
    const int saved_errno = errno;

    char text[1024];
    va_list ap;
    va_start(ap, pszFmt);
    vsnprintf(text, sizeof text, pszFmt, ap);
    va_end(ap);

    struct timeval tv;
    jex_gettimeofday(&tv);
    time_t secs = (time_t)tv.tv_sec;
    struct tm tmv;
    memset(&tmv, 0, sizeof tmv);
    localtime_r(&secs, &tmv);

    FILE *out = stderr;
    FILE *file = nullptr;
    const char *dest = GetPathEnvironmentVariable("KORVTRACEDEST");
    if (dest != nullptr) {
        /* Append only, never through a symbolic link, private to the owner. */
        int fd = open(dest, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            file = fdopen(fd, "a");
            if (file == nullptr)
                close(fd);
            else
                out = file;
        }
    }
    fprintf(out, "[%s] %2u:%02u:%02u.%03u File:%s Line:%ld # %s\n", "plaz",
            (unsigned)tmv.tm_hour, (unsigned)tmv.tm_min, (unsigned)tmv.tm_sec,
            (unsigned)(tv.tv_usec / 1000), base_name(pszFile), (long)dwLine, text);
    if (file != nullptr)
        fclose(file);
    else
        fflush(out);
    errno = saved_errno;
}

#if defined(__GLIBC__)
/* The GNU C library's catopen maps the file and believes its header: a table
 * said to be larger than the file makes it read past the end of the mapping
 * (SIGBUS), a table of no width makes catgets divide by zero.  So it never
 * sees the file itself, only a sealed private copy of the bytes checked
 * here: a file truncated or rewritten after the check cannot change what it
 * maps.  Returns the copy's descriptor, or -1 for the built-in text. */
static int checked_catalogue(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < 0)
        return -1;
    /* Past the largest catalogue one byte more is enough for the check to
     * refuse it; a file that shrinks meanwhile is checked as far as it was
     * read. */
    const size_t size = (unsigned long long)st.st_size > JEX_CAT_MAX_LEN ? JEX_CAT_MAX_LEN + 1 : (size_t)st.st_size;
    unsigned char *image = (unsigned char *)malloc(size > 0 ? size : 1);
    if (image == nullptr)
        return -1;
    const size_t len = jex_read_full(fd, image, size);
    int copy = -1;
    if (jex_catalogue_check(image, len) != 0)
        QVTRACE(TRACE_DIAG, "QVGetMessage: damaged message catalogue, built-in text used");
    else if ((copy = jex_sealed_copy(image, len)) < 0)
        QVTRACE(TRACE_DIAG, "QVGetMessage: no private copy of the message catalogue, built-in text used");
    free(image);
    return copy;
}
#else
/* Another C library reads a catalogue format of its own: it gets the checked
 * descriptor as it is. */
static int checked_catalogue(int fd)
{
    return dup(fd);
}
#endif

extern "C" void QVGetMessage(unsigned long dwMessageId, const char *defMsg, char *buf)
{
    char path[512];
    char dir[260];
    vGetBasePath(dir);
    snprintf(path, sizeof path, "%s%s", dir, "qvmsg.cat");
    unsigned long number = dwMessageId & 0x3FFFFFFFUL;

    snprintf(buf, 1024, "%s", defMsg);
    /* catopen would wait on a FIFO in the catalogue's place: anything but a
     * regular file counts as no catalogue.  catopen opens a name with a
     * blocking open, so it is handed a descriptor's own path: the
     * catalogue's name may by now stand for something else. */
    int fd = jex_open_regular(path, 0);
    if (fd < 0)
        return;
    int cat_fd = checked_catalogue(fd);
    close(fd);
    if (cat_fd < 0)
        return;
    char fdpath[32];
    if (jex_fd_path(cat_fd, fdpath, sizeof fdpath) == 0) {
        /* A name with a slash is opened as a path: no locale lookup. */
        nl_catd cat = catopen(fdpath, 0);
        if (cat != (nl_catd)-1) {
            const char *msg = catgets(cat, 1, (int)number, defMsg);
            if (msg != nullptr)
                snprintf(buf, 1024, "%s", msg);
            catclose(cat);
        }
    }
    close(cat_fd);
}

extern "C" void QVILogEvent(unsigned short fwEventType, unsigned short fwCategory,
                            unsigned long dwMessageId, void *pSid, const char *lpsString,
                            unsigned long dwErrorCode)
{
    (void)fwCategory;
    (void)pSid;
    (void)dwErrorCode;
    char defaultMessage[80];
    snprintf(defaultMessage, sizeof defaultMessage,
             "The message entry does not exist for Message ID: %ld\n", (long)dwMessageId);

    char msg[1024];
    QVGetMessage(dwMessageId, defaultMessage, msg);

    char line[1024];
    snprintf(line, sizeof line, "DIVIDEZA: %s", msg);

    /* The insert takes the place of the first "%1"; an event without an
     * insert drops the placeholder.  The line stays within its buffer. */
    char *mark = strstr(line, "%1");
    if (mark != nullptr) {
        char rest[1024];
        snprintf(rest, sizeof rest, "%s", mark + 2);
        *mark = '\0';
        size_t used = strlen(line);
        snprintf(line + used, sizeof line - used, "%s%s",
                 lpsString != nullptr ? lpsString : "", rest);
    }

    if (g_syslog_hook != nullptr)
        g_syslog_hook(fwEventType | LOG_USER, line);
    else
        syslog(fwEventType | LOG_USER, "%s", line);
}

extern "C" void QVLogEvent(unsigned short fwCategory, unsigned long dwMessageId, void *pSid,
                           const char *lpsString, unsigned long dwErrorCode)
{
    int priority;
    switch ((dwMessageId >> 30) & 3UL) {
    case 3: priority = LOG_ERR; break;
    case 2: priority = LOG_WARNING; break;
    case 1: priority = LOG_INFO; break;
    default: priority = LOG_NOTICE; break;
    }
    QVILogEvent((unsigned short)priority, fwCategory, dwMessageId & 0x3FFFFFFFUL, pSid,
                lpsString, dwErrorCode);
}
