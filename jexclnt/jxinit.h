/* Start-up state of the library, and its start-up and shutdown calls. */
#ifndef JXINIT_H
#define JXINIT_H

#include "qv_types.h"
#include "qvi_type.h"
#include "jxutil.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up results kept in InitRet. */
#define JEX_ERR_NOT_INITIALIZED 102
#define JEX_ERR_CONFIG_FILE     201
#define JEX_ERR_CONFIG_INVALID  202
#define JEX_ERR_CLIENT_ADDRESS  206

extern BOOL InitFlag;     /* set only by a complete start-up, cleared by shutdown */
extern INT32BIT InitRet;  /* why the last start-up failed; 102 initially */

/* Guard counter shared by start-up and shutdown: refuses a nested caller. */
extern int iSingleLock;
/* The exit handler is registered. */
extern QV_BOOL bAtExitCalled;
/* Client address found by the last start-up that loaded its configuration
 * (network order; 0xFFFFFFFF when none was found). */
extern struct in_addr my_addr;
/* Identification string: marker, name and version, NUL, build date. */
extern const char sccs_what[72];

/* Starts the library: 1 when it is initialised after the call (also when it
 * already was), 0 when start-up failed (InitRet says why) or was refused. */
QV_BOOL JexInitialize(void);

/* As JexInitialize with a configuration directory (or a file in it) of its
 * own; the name must be null and the size 0. */
QV_BOOL JexInitializeEx(QV_CHAR *pszConfigFile, QV_CHAR *pszSharedMemoryName,
                        QV_U32 u32HashIndexSize);

/* Releases the user record and writes the status file.  The callback must
 * be null (0 otherwise); 0 also for a nested caller, else 1. */
QV_BOOL JexShutdown(JEXCALLBACK CleanupCallback);

/* Exit handler: a shutdown with a null callback. */
void dllexit(void);

#ifdef __cplusplus
}
#endif

#endif
