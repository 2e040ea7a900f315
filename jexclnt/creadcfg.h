/* Configuration reader: the configuration directory and its file paths, and
 * the agent configuration record with its server table. */
#ifndef CREADCFG_H
#define CREADCFG_H

#include "qv_types.h"
#include "qvi_type.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Configuration directory and file paths ---------------------------- */

#define JEX_PATH_LEN 260
#define JEX_DEFAULT_BASE_PATH "/var/jex/"
/* Longest file name put behind BasePath: the service name (31 characters),
 * which names the node secret file. */
#define JEX_LONGEST_FILE_NAME 31

extern QV_CHAR BasePath[JEX_PATH_LEN];
extern QV_CHAR QVCONF_REC[JEX_PATH_LEN];
extern QV_CHAR QVOPTS_FILE[JEX_PATH_LEN];
extern QV_CHAR QVSTATUS_FILE[JEX_PATH_LEN];

/* First step of a configuration load.  pQVConfRec optionally names the
 * directory or a file in it.  Returns 0 when the four paths are set, -1 when
 * the argument cannot be examined or the directory is too long for the path
 * buffers; *ppszFailed then names the path concerned (for the event). */
int ResolveBasePath(const char *pQVConfRec, const char **ppszFailed);

/* Copies BasePath with its trailing separator into FilePath (260 chars). */
void vGetBasePath(char *FilePath);

#ifdef __cplusplus
}
#endif

#endif
