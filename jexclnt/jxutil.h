/* Utilities of the client core and the user record. */
#ifndef JXUTIL_H
#define JXUTIL_H

#include "qv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when var is present in the environment (an empty value counts), else 0. */
QV_BOOL IsEnvironmentVariableSet(const char *var);

#ifdef __cplusplus
}
#endif

#endif
