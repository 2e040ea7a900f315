#include "jxutil.h"

#include <stdlib.h>

extern "C" QV_BOOL IsEnvironmentVariableSet(const char *var)
{
    return (var != nullptr && getenv(var) != nullptr) ? 1 : 0;
}
