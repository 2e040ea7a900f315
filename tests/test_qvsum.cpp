/* The 8-bit additive checksum of legacy datagram parts. */
#include <gtest/gtest.h>

#include <string.h>

#include "qvsum.h"

namespace {

// Checks that compute_checksum zeroes the last byte and returns the sum of the bytes before it,
// and that checksum accepts a sealed buffer and refuses an altered one.
TEST(Checksum, ComputeClearsLastByte)
{
    char msg[4] = {1, 2, 3, (char)0x7F};
    EXPECT_EQ(6, compute_checksum(msg, 4));
    EXPECT_EQ(0, msg[3]);

    // 0xF0 + 0x20 is 0x110, which leaves 0x10; the 0x55 in the last place adds nothing.
    char wrap[3] = {(char)0xF0, (char)0x20, (char)0x55};
    EXPECT_EQ(0x10, compute_checksum(wrap, 3)); // modulo 256
    char single[1] = {(char)0x42};
    EXPECT_EQ(0, compute_checksum(single, 1));
}

TEST(Checksum, VerifiesAndDetectsAnyChangedByte)
{
    char part[47];
    for (int i = 0; i < 47; i++)
        part[i] = (char)(i * 29 + 3);
    char sealed[47];
    memcpy(sealed, part, sizeof part);
    sealed[46] = (char)compute_checksum(sealed, 47);

    char copy[47];
    memcpy(copy, sealed, sizeof copy);
    EXPECT_EQ(1, checksum(copy, 47));
    EXPECT_EQ(0, copy[46]);

    for (int i = 0; i < 47; i++) {
        memcpy(copy, sealed, sizeof copy);
        // Flipping the lowest bit shifts the sum by one, so even i = 46, the stored checksum
        // itself, has to fail.
        copy[i] ^= 0x01;
        EXPECT_EQ(0, checksum(copy, 47)) << i;
        EXPECT_EQ(0, copy[46]) << i;
    }
}

} // namespace
