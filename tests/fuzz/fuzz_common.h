/* Shared by the fuzz targets: a private configuration directory under
 * $TMPDIR (or /tmp), removed at exit, and silenced traces and events.  The
 * targets write nowhere else. */
#ifndef FUZZ_COMMON_H
#define FUZZ_COMMON_H

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "creadcfg.h"
#include "jex_seams.h"
#include "jxtrace.h"
#include "qvdiskio.h"
#include "../test_tmpdir.h"

namespace fuzzcfg {

inline std::string &dir()
{
    static std::string d;
    return d;
}

inline void remove_files_and_dir(const std::string &path)
{
    DIR *d = opendir(path.c_str());
    if (d != nullptr) {
        struct dirent *e;
        while ((e = readdir(d)) != nullptr) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                unlink((path + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

inline void remove_dir()
{
    if (!dir().empty())
        remove_files_and_dir(dir());
}

inline void drop_event(int, const char *) {}

inline void setup()
{
    unsetenv("KORVTRACELEVEL");
    unsetenv("KORVTRACEDEST");
    unsetenv("VAR_JEX");
    jex_set_syslog_hook(drop_event);
    std::string templ = jextest::tmp_template("jexfuzz");
    if (mkdtemp(&templ[0]) == nullptr)
        abort();
    dir() = templ;
    atexit(remove_dir);
}

/* setup(), with the configuration paths pointed at the private directory
 * and the configuration at its defaults. */
inline void setup_config_dir()
{
    setup();
    setenv("VAR_JEX", dir().c_str(), 1);
    const char *failed = nullptr;
    if (ResolveBasePath(nullptr, &failed) != 0)
        abort();
    set_defaults();
}

inline std::string path(const char *name)
{
    return dir() + "/" + name;
}

inline void put(const char *name, const void *data, size_t len)
{
    FILE *f = fopen(path(name).c_str(), "wb");
    if (f == nullptr)
        abort();
    if (len > 0 && fwrite(data, 1, len, f) != len)
        abort();
    fclose(f);
}

/* For the engine's targets: the node secret file's directory of choice,
 * with the node secret read anew from it. */
inline void use_dir(const std::string &d)
{
    const char *failed = nullptr;
    if (ResolveBasePath(d.c_str(), &failed) != 0)
        abort();
    jex_node_secret_forget();
}

/* The directory without a node secret file, dir() + "/none". */
inline std::string without_secret_dir()
{
    return dir() + "/none";
}

inline void remove_without_secret_dir()
{
    remove_files_and_dir(without_secret_dir());
}

/* setup() and the configuration at its defaults with service as the
 * service name, then two configuration directories: dir() holding the
 * node secret file of secret (16 bytes), and without_secret_dir() none;
 * dir() is in use afterwards. */
inline void setup_secret_dirs(const char *service, const char *secret)
{
    setup();
    set_defaults();
    snprintf(agentcfg.wkmservice, sizeof agentcfg.wkmservice, "%s", service);
    if (mkdir(without_secret_dir().c_str(), 0700) != 0)
        abort();
    atexit(remove_without_secret_dir); /* runs before dir() is removed */
    use_dir(dir());
    if (put_node_secret((char *)secret) != 0)
        abort();
}

} // namespace fuzzcfg

#endif
