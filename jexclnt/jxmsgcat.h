/* The message catalogue as the C library's catopen and catgets read it. */
#ifndef JXMSGCAT_H
#define JXMSGCAT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define JEX_CAT_MAGIC      0x960408deUL /* first word of a catalogue, in either byte order */
#define JEX_CAT_HEADER_LEN 12           /* magic, table width, table depth */
#define JEX_CAT_ROW_LEN    12           /* set number + 1, message number, text offset */
/* A catalogue of the library's few dozen texts is a few kilobytes; a larger
 * file is refused rather than read whole. */
#define JEX_CAT_MAX_LEN    (1024UL * 1024UL)

/* 0 when the len bytes at cat are a catalogue of which the GNU C library's
 * catopen and catgets read nothing outside those bytes, whatever set and
 * message are asked for, and whose every text ends within them; -1 for
 * anything else (too short, too long, a wrong magic number, a table of no
 * width or depth or larger than the file, a text offset past the last text). */
int jex_catalogue_check(const unsigned char *cat, size_t len);

#ifdef __cplusplus
}
#endif

#endif
