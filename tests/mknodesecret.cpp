/* mknodesecret <dir>   (the node secret as 32 hex digits on standard input)
 *
 * Writes the node secret file of the configuration directory <dir> (which
 * must already hold "qvconf.rec") through the library's own writer, so that
 * a client starts out holding the node secret a test server was given.  The
 * library's shutdown also writes the status file there. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "jex_bytes.h"
#include "jxinit.h"
#include "qvdiskio.h"

static int usage(void)
{
    fprintf(stderr, "usage: mknodesecret <dir> < file of 32 hex digits\n");
    return 2;
}

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int main(int argc, char **argv)
{
    if (argc != 2)
        return usage();
    /* 32 digits, then at most a line end. */
    char text[2 * NODE_SECRET_LEN + 3];
    size_t n = fread(text, 1, sizeof text, stdin);
    while (n > 2 * NODE_SECRET_LEN && (text[n - 1] == '\n' || text[n - 1] == '\r'))
        n--;
    char secret[NODE_SECRET_LEN];
    int bad = n != 2 * NODE_SECRET_LEN;
    for (int i = 0; i < NODE_SECRET_LEN && !bad; i++) {
        int hi = hex_digit(text[2 * i]);
        int lo = hex_digit(text[2 * i + 1]);
        bad = hi < 0 || lo < 0;
        secret[i] = (char)(hi * 16 + lo);
    }
    jex_wipe(text, sizeof text);
    if (bad) {
        jex_wipe(secret, sizeof secret);
        return usage();
    }
    if (setenv("VAR_JEX", argv[1], 1) != 0 || JexInitialize() != 1) {
        jex_wipe(secret, sizeof secret);
        fprintf(stderr, "mknodesecret: the library does not start on %s\n", argv[1]);
        return 1;
    }
    int rc = put_node_secret(secret);
    jex_wipe(secret, sizeof secret);
    JexShutdown(nullptr);
    if (rc != 0) {
        fprintf(stderr, "mknodesecret: cannot write the node secret file in %s\n", argv[1]);
        return 1;
    }
    return 0;
}
