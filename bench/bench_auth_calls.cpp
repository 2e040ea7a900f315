// A fixed number of QV_Check exchanges against the in-process test server,
// for counting the client's instructions with callgrind (see the README's
// Benchmarks section):
//
//   valgrind --tool=callgrind --separate-threads=yes --toggle-collect=QV_Check
//       --callgrind-out-file=cg.out bench/bench_auth_calls 200
//
// Only the main thread calls QV_Check, so its file (cg.out-01) holds the
// client's instructions inside QV_Check and nothing of the server thread;
// divide its total by the count.  The generator is seeded from a fixed seed,
// so that every run draws the same bytes and counts the same.
#include <stdio.h>
#include <stdlib.h>

#include "auth_fixture.h"
#include "prng.h"

int main(int argc, char **argv)
{
    const long n = argc > 1 ? strtol(argv[1], nullptr, 10) : 100;
    if (n < 1 || n > 1000000) {
        fprintf(stderr, "usage: %s [count 1..1000000]\n", argv[0]);
        return 2;
    }
    static const unsigned char seed[20] = {0x5E, 0xED};
    PRNGSetTestSeed(seed);
    authbench::Fixture &f = authbench::fixture();
    QVI_HANDLE h = 0;
    if (QV_Init(&h) != 0) {
        fprintf(stderr, "QV_Init failed\n");
        QV_Close(h);
        return 1;
    }
    long failures = 0;
    for (long i = 0; i < n; i++) {
        if (QV_Check(h, "1234:567890", "bench") != 0)
            ++failures;
        if ((i & 1023) == 1023)
            f.srv->ClearRequests();
    }
    QV_Close(h);
    printf("%ld QV_Check, %ld failed\n", n, failures);
    return failures == 0 ? 0 : 1;
}
