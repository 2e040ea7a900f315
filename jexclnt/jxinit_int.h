/* Start-up state of the library, shared by start-up, shutdown, the
 * configuration loaders and the engine. */
#ifndef JXINIT_INT_H
#define JXINIT_INT_H

#include <netinet/in.h>

#include "qv_types.h"
#include "qvi_type.h"
#include "jxinit.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The start-up results kept in InitRet (JEX_ERR_NOT_INITIALIZED,
 * JEX_ERR_CONFIG_FILE, JEX_ERR_CONFIG_INVALID, JEX_ERR_CLIENT_ADDRESS) are
 * result codes of the authentication API, in jxexport.h. */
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

/* As JexInitialize with a configuration directory (or a file in it) of its
 * own; the name must be null and the size 0. */
QV_BOOL JexInitializeEx(QV_CHAR *pszConfigFile, QV_CHAR *pszSharedMemoryName,
                        QV_U32 u32HashIndexSize);

/* Exit handler: a shutdown with a null callback. */
void dllexit(void);

#ifdef __cplusplus
}
#endif

#endif
