/* Start-up state of the library, and its start-up and shutdown calls. */
#ifndef JXINIT_H
#define JXINIT_H

#include "qvi_type.h"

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

#ifdef __cplusplus
}
#endif

#endif
