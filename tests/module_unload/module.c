/* A host's module built as an authentication module is: position-independent,
 * shared, with the library's archive linked in.  One session starts the
 * library, takes a handle when a server answers, and shuts the library down
 * again, so that the module can be unloaded without leaving anything behind. */
#include <jxexport.h>
#include <jxinit.h>

int module_session(void)
{
    QVI_HANDLE h = 0;
    int rc = QV_Init(&h);
    if (rc == WKM_OK)
        (void)QV_Close(h);
    (void)JexShutdown(0);
    return rc;
}
