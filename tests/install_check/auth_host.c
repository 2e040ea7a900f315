/* auth_host <user> <passcode>: a host program that authenticates the user
 * and that defines, for its own use, names that the library also uses
 * inside; it links only when the library shows nothing but its API, and
 * exits 0 when the user was authenticated and its own names still answer
 * as its own. */
#include <stdio.h>

#include "jxexport.h"

int agentcfg = 17;
const char tab1[] = "host table";

int checksum(const char *s)
{
    int sum = 0;
    while (*s)
        sum += (unsigned char)*s++;
    return sum;
}

int decrypt(int x) { return x ^ 0x5a; }
int f2(int x) { return 2 * x; }
void MD5Init(int *ctx) { *ctx = 5; }

int main(int argc, char **argv)
{
    QVI_HANDLE h = 0;
    int rc;
    int ctx = 0;

    if (argc != 3)
        return 2;
    rc = QV_Init(&h);
    if (rc == WKM_OK)
        rc = QV_Check(h, argv[2], argv[1]);
    QV_Close(h);
    MD5Init(&ctx);
    if (checksum("ab") != 195 || decrypt(0x5a) != 0 || f2(21) != 42 || ctx != 5 ||
        agentcfg != 17 || tab1[0] != 'h') {
        puts("the host's own names reach the library's");
        return 3;
    }
    printf("QV_Check: %d\n", rc);
    return rc == WKM_OK ? 0 : 1;
}
