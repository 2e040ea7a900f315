/* dlopen_host <user> <passcode>: loads the authentication module HOST_MODULE
 * and authenticates the user through it; exits 0 when authenticated. */
#include <dlfcn.h>
#include <stdio.h>

typedef int (*authenticate_fn)(const char *user, const char *passcode);

int main(int argc, char **argv)
{
    void *module;
    authenticate_fn authenticate;
    int rc;

    if (argc != 3)
        return 2;
    module = dlopen(HOST_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (module == NULL) {
        printf("dlopen: %s\n", dlerror());
        return 2;
    }
    *(void **)&authenticate = dlsym(module, "host_module_authenticate");
    if (authenticate == NULL) {
        printf("dlsym: %s\n", dlerror());
        return 2;
    }
    rc = authenticate(argv[1], argv[2]);
    printf("QV_Check through %s: %d\n", HOST_MODULE, rc);
    return rc == 0 ? 0 : 1;
}
