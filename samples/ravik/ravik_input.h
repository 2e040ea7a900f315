/* Line input of ravik: one answer line read from a descriptor. */
#ifndef RAVIK_INPUT_H
#define RAVIK_INPUT_H

#include <stddef.h>

/* Reads one line from fd byte by byte (no stdio buffer, so input can be
 * discarded at the terminal), keeps at most bufsize - 1 characters in buf,
 * terminated, and drops the rest of an over-long line; carriage returns at
 * the end of what was kept are removed.  bufsize must be at least 1.
 * Returns 1, or 0 at end of input with nothing read. */
int ravik_read_line(int fd, char *buf, size_t bufsize);

#endif
