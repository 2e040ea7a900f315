#include "jxinit.h"

BOOL InitFlag = 0;
INT32BIT InitRet = JEX_ERR_NOT_INITIALIZED;
