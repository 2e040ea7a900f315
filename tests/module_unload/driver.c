/* module_unload_driver <module> <times>: loads the module, runs one session
 * of it and unloads it again, the given number of times, as a host that
 * loads its authentication module for each login.  Prints the result of each
 * session; exit status 0 when every load, look-up and unload worked. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: module_unload_driver <module> <times>\n");
        return 2;
    }
    const int times = atoi(argv[2]);
    for (int i = 0; i < times; i++) {
        void *m = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (m == NULL) {
            fprintf(stderr, "dlopen: %s\n", dlerror());
            return 1;
        }
        int (*session)(void) = (int (*)(void))dlsym(m, "module_session");
        if (session == NULL) {
            fprintf(stderr, "dlsym: %s\n", dlerror());
            dlclose(m);
            return 1;
        }
        printf("session %d: %d\n", i + 1, session());
        if (dlclose(m) != 0) {
            fprintf(stderr, "dlclose: %s\n", dlerror());
            return 1;
        }
    }
    return 0;
}
