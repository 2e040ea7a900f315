// Preloaded into a program under test: notes every socket() call of the
// program's code (pid, domain, type) in the file named by JEX_SOCKET_SPY_LOG.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" int socket(int domain, int type, int protocol)
{
    typedef int (*socket_fn)(int, int, int);
    static socket_fn real = (socket_fn)dlsym(RTLD_NEXT, "socket");
    const char *log = getenv("JEX_SOCKET_SPY_LOG");
    if (log != nullptr) {
        FILE *f = fopen(log, "a");
        if (f != nullptr) {
            fprintf(f, "%ld %d %d\n", (long)getpid(), domain, type & 0xFF);
            fclose(f);
        }
    }
    return real != nullptr ? real(domain, type, protocol) : -1;
}
