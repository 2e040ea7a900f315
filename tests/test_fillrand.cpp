/* Filler bytes: one rand call per byte, its low eight bits, lengths below one. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include "fillrand.h"

TEST(Fillrand, OneRandCallPerByteLowEightBits)
{
    for (unsigned seed : {1u, 12345u}) {
        srand(seed);
        unsigned char want[80];
        for (unsigned char &b : want)
            b = (unsigned char)(rand() & 0xFF);
        int next_after = rand();

        srand(seed);
        unsigned char got[81];
        memset(got, 0xEE, sizeof got);
        fillrand(got, 80);
        EXPECT_EQ(0, memcmp(want, got, 80));
        EXPECT_EQ(0xEE, got[80]);
        EXPECT_EQ(next_after, rand()); // exactly 80 calls were made
    }
}

TEST(Fillrand, LengthBelowOneWritesNothing)
{
    for (int len : {0, -1, -512}) {
        srand(7);
        unsigned char buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        fillrand(buf, len);
        for (unsigned char b : buf)
            EXPECT_EQ(0xEE, b);
        int first = rand();
        srand(7);
        EXPECT_EQ(rand(), first); // the generator was not drawn from
    }
}
