/* Test seams of the cryptographic base: hooks through which tests drive the
 * clock, the generator's seeding and the entropy sources.  Only the units
 * that define them and the tests include this header.  The setters are
 * compiled only with JEX_TEST_SEAMS, as those of jex_seams.h are. */
#ifndef JEX_BASE_SEAMS_H
#define JEX_BASE_SEAMS_H

#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces the wall clock behind jex_gettimeofday and jex_time_now;
 * jex_clock_set_hook(0) restores the system clock. */
typedef void (*jex_clock_hook_fn)(struct timeval *tv);
void jex_clock_set_hook(jex_clock_hook_fn hook);

/* While set, every seeding from entropy (PRNGInit with a null seed, and the
 * seeding on first use) takes these 20 bytes as the state instead, so that
 * protected output is reproducible.  Null goes back to gathered entropy. */
void PRNGSetTestSeed(const unsigned char *aucSeed);

/* Replaces the five paths of the file source (an array of five, null
 * entries allowed and skipped); null restores the system paths. */
void EntropySetTestFiles(const char *const *paths);

/* Replaces the process-listing and the network-listing command; a null
 * argument keeps (or restores) the system command. */
void EntropySetTestCommands(const char *ps, const char *netstat);

#ifdef __cplusplus
}
#endif

#endif
