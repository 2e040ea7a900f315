/* Fuzzes ravik's line input on arbitrary bytes: NULs, carriage returns,
 * lines without a newline and lines longer than the buffer.  Byte 0 picks
 * the buffer size (1 to 256 bytes, ravik uses 256); the rest is standard
 * input, read line by line through a pipe until its end.  Every line read
 * must match a plain model of the rule: the first bufsize - 1 bytes of the
 * line, trailing carriage returns removed, terminated; the rest of an
 * over-long line dropped. */
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ravik_input.h"

namespace {

/* The pipe holds 64 KiB; larger inputs are cut to what one write fills. */
constexpr size_t kMaxInput = 60000;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t bufsize = (size_t)data[0] + 1;
    const uint8_t *in = data + 1;
    size_t len = size - 1;
    if (len > kMaxInput)
        len = kMaxInput;

    int fds[2];
    if (pipe(fds) != 0)
        abort();
    if (len > 0 && write(fds[1], in, len) != (ssize_t)len)
        abort();
    close(fds[1]);

    /* Exactly bufsize bytes of its own, so a write or read past them is caught. */
    char *buf = (char *)malloc(bufsize);
    size_t pos = 0;
    for (;;) {
        memset(buf, 0x5A, bufsize);
        const int r = ravik_read_line(fds[0], buf, bufsize);
        if (pos >= len) {
            if (r != 0 || buf[0] != '\0')
                abort(); /* end of input: nothing read, empty text */
            break;
        }
        if (r != 1)
            abort();
        /* The model: this line's bytes up to the newline or the end. */
        const uint8_t *nl = (const uint8_t *)memchr(in + pos, '\n', len - pos);
        const size_t line = nl != nullptr ? (size_t)(nl - (in + pos)) : len - pos;
        size_t keep = line < bufsize - 1 ? line : bufsize - 1;
        while (keep > 0 && in[pos + keep - 1] == '\r')
            keep--;
        if (memcmp(buf, in + pos, keep) != 0 || buf[keep] != '\0')
            abort();
        pos += line + (nl != nullptr ? 1 : 0);
    }
    free(buf);
    close(fds[0]);
    return 0;
}
