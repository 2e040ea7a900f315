/* Start-up and shutdown calls of the library.  Callable from C and C++. */
#ifndef JXINIT_H
#define JXINIT_H

#include "qv_types.h"
#include "jxexport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Caller-supplied clean-up routine of the shutdown call (must be null). */
typedef void (*JEXCALLBACK)(void);

/* Starts the library: 1 when it is initialised after the call (also when it
 * already was), 0 when start-up failed or was refused.  QV_Init starts the
 * library itself; a failed start-up shows there as its result (102, 201,
 * 202 or 206). */
JEX_API QV_BOOL JexInitialize(void);

/* Releases the user record and the host's address list and writes the
 * status file.  The callback must be null (0 otherwise); 0 also for a
 * nested caller, else 1. */
JEX_API QV_BOOL JexShutdown(JEXCALLBACK CleanupCallback);

#ifdef __cplusplus
}
#endif

#endif
