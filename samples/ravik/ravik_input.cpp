/* Line input of ravik. */
#include "ravik_input.h"

#include <errno.h>
#include <unistd.h>

int ravik_read_line(int fd, char *buf, size_t bufsize)
{
    size_t n = 0;
    int got_any = 0;
    for (;;) {
        char c;
        ssize_t r = read(fd, &c, 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got_any = 1;
        if (c == '\n')
            break;
        if (n + 1 < bufsize)
            buf[n++] = c;
    }
    /* A carriage return in front of the newline is not part of the answer. */
    while (n > 0 && buf[n - 1] == '\r')
        n--;
    buf[n] = '\0';
    return got_any;
}
