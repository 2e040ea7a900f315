#include "creadcfg.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

QV_CHAR BasePath[JEX_PATH_LEN];
QV_CHAR QVCONF_REC[JEX_PATH_LEN];
QV_CHAR QVOPTS_FILE[JEX_PATH_LEN];
QV_CHAR QVSTATUS_FILE[JEX_PATH_LEN];

static const char *path_env(const char *name)
{
#if defined(__GLIBC__)
    return secure_getenv(name);
#else
    if (getuid() != geteuid() || getgid() != getegid())
        return nullptr;
    return getenv(name);
#endif
}

/* Every path built from BasePath must fit its 260-character buffer with the
 * longest file name the library puts behind it. */
static int base_path_fits(const char *dir, size_t extra)
{
    return strlen(dir) + extra + JEX_LONGEST_FILE_NAME < JEX_PATH_LEN;
}

extern "C" int ResolveBasePath(const char *pQVConfRec, const char **ppszFailed)
{
    int taken = 0;
    static char failed[JEX_PATH_LEN];

    if (ppszFailed != nullptr)
        *ppszFailed = nullptr;

    if (pQVConfRec != nullptr) {
        snprintf(failed, sizeof failed, "%s", pQVConfRec);
        if (strlen(pQVConfRec) >= sizeof BasePath) {
            if (ppszFailed != nullptr)
                *ppszFailed = failed;
            return -1;
        }
        snprintf(BasePath, sizeof BasePath, "%s", pQVConfRec);
        struct stat st;
        if (stat(BasePath, &st) != 0) {
            if (ppszFailed != nullptr)
                *ppszFailed = failed;
            return -1;
        }
        size_t len = strlen(BasePath);
        if (S_ISDIR(st.st_mode)) {
            char last = len > 0 ? BasePath[len - 1] : '\0';
            if (last != '/' && last != '\\') {
                if (!base_path_fits(BasePath, 1)) {
                    if (ppszFailed != nullptr)
                        *ppszFailed = failed;
                    return -1;
                }
                BasePath[len] = '/';
                BasePath[len + 1] = '\0';
            }
            taken = 1;
        } else {
            /* A file: keep the directory part; a separator only in the first
             * place, or none, means the argument is not used. */
            for (size_t i = len; i-- > 1;) {
                if (BasePath[i] == '/' || BasePath[i] == '\\') {
                    BasePath[i + 1] = '\0';
                    taken = 1;
                    break;
                }
            }
        }
        if (taken && !base_path_fits(BasePath, 0)) {
            if (ppszFailed != nullptr)
                *ppszFailed = failed;
            return -1;
        }
    }

    if (!taken) {
        const char *env = path_env("VAR_JEX");
        if (env != nullptr) {
            if (!base_path_fits(env, 1)) {
                snprintf(failed, sizeof failed, "%s", env);
                if (ppszFailed != nullptr)
                    *ppszFailed = failed;
                return -1;
            }
            /* The separator is appended without a test. */
            snprintf(BasePath, sizeof BasePath, "%s/", env);
        } else {
            snprintf(BasePath, sizeof BasePath, "%s", JEX_DEFAULT_BASE_PATH);
        }
    }

    snprintf(QVCONF_REC, sizeof QVCONF_REC, "%sqvconf.rec", BasePath);
    snprintf(QVOPTS_FILE, sizeof QVOPTS_FILE, "%sqvopts.rec", BasePath);
    snprintf(QVSTATUS_FILE, sizeof QVSTATUS_FILE, "%sqvstatus.%d", BasePath, 1);
    return 0;
}

extern "C" void vGetBasePath(char *FilePath)
{
    snprintf(FilePath, JEX_PATH_LEN, "%s", BasePath);
}
