/* System entropy gatherer.
 *
 * One gathering pass collects six sources (clock, system data, a few system
 * files, a process listing, the environment, a network interface listing),
 * compresses each into a SHA-1 digest and hashes the six digests once more:
 * 20 bytes of entropy per pass.  The two listings come from commands run in
 * a child process through a pipe, with a fixed environment and no shell. */
#ifndef ENTROPY_H
#define ENTROPY_H

#include <signal.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The result of one pass, hashed as one 120-byte block in this order. */
typedef struct EntropyRecord {
    unsigned char aucSystemInfo[20];
    unsigned char aucFileInfo[20];
    unsigned char aucClockInfo[20];
    unsigned char aucProcessInfo[20];
    unsigned char aucEnvironmentInfo[20];
    unsigned char aucOtherInfo[20];
} EntropyRecord;

#ifdef __cplusplus
static_assert(sizeof(EntropyRecord) == 120, "six digests back to back");
#endif

/* Fills iNumBytes bytes, one whole pass per 20 bytes; always 0. */
int EntropyGetBytes(unsigned char *aucBytes, int iNumBytes);

/* ---- Internal, exposed for tests ---- */

/* The child of the one open command stream; 0 when there is none. */
extern pid_t safe_popen_pid;

/* One gathering pass; SIGCHLD has its default action while it runs. */
void LoadRawEntropyData(EntropyRecord *pentrec);

/* The sources: each writes from aucBuffer[0] on and never at or beyond
 * aucBuffer[iMaxLen]; bytes it has nothing for keep what they held. */
void LoadClockInfo(unsigned char *aucBuffer, int iMaxLen);
void LoadSystemInfo(unsigned char *aucBuffer, int iMaxLen);
void LoadFileInfo(unsigned char *aucBuffer, int iMaxLen);
void LoadProcessInfo(unsigned char *aucBuffer, int iMaxLen);
void LoadEnvironmentInfo(unsigned char *aucBuffer, int iMaxLen);
void LoadOtherInfo(unsigned char *aucBuffer, int iMaxLen);

/* Runs cmd (split at blanks and tabs, at most ten words, looked up through
 * the child's fixed PATH) with standard output and error on a pipe; the
 * stream reads that pipe.  Null when no child could be started. */
FILE *safe_popen(char *cmd);

/* Reaps the recorded child, killing it when it is still running, and closes
 * the stream.  The wait status; -1 when no child is recorded. */
int safe_pclose(FILE *fp);

/* SetIt non-zero: the signal gets the default action and the previous one
 * is stored in *pOldSigAct.  SetIt zero: *pOldSigAct is installed again.
 * A null pOldSigAct does nothing. */
void SetSignalHandler(int signal, int SetIt, struct sigaction *pOldSigAct);

/* Reads what the command writes, up to iMaxLen bytes, until its output ends
 * or the time limit of one command passes; the count read. */
int ReadCommandOutput(FILE *fp, unsigned char *aucBuffer, int iMaxLen);

#ifdef __cplusplus
}
#endif

#endif
