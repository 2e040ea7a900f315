/* An authentication module: a shared object that a host loads at run time,
 * linked with the library. */
#include "jxexport.h"

int host_module_authenticate(const char *user, const char *passcode);

int host_module_authenticate(const char *user, const char *passcode)
{
    QVI_HANDLE h = 0;
    int rc = QV_Init(&h);
    if (rc == WKM_OK)
        rc = QV_Check(h, passcode, user);
    QV_Close(h);
    return rc;
}
