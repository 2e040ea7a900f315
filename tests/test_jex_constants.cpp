/* Properties of the fixed tables of the table hash and the QVI cipher. */
#include <gtest/gtest.h>

#include <string.h>

#include "jex_constants.h"

namespace {

// With 256 entries read, a count of exactly one for every value rules out repeats and gaps alike.
// The argument must point to at least 256 bytes.
bool is_byte_permutation(const unsigned char *t)
{
    int seen[256] = {0};
    for (int i = 0; i < 256; i++)
        seen[t[i]]++;
    for (int i = 0; i < 256; i++)
        if (seen[i] != 1)
            return false;
    return true;
}

TEST(HashTables, TwoDistinctPermutationsNotInverse)
{
    EXPECT_TRUE(is_byte_permutation(tab1));
    EXPECT_TRUE(is_byte_permutation(tab2));
    EXPECT_NE(0, memcmp(tab1, tab2, 256));
    // Both flags start true and one counterexample clears them, so each direction is tested on its
    // own.
    bool tab2_inverts_tab1 = true, tab1_inverts_tab2 = true;
    for (int i = 0; i < 256; i++) {
        if (tab2[tab1[i]] != i)
            tab2_inverts_tab1 = false;
        if (tab1[tab2[i]] != i)
            tab1_inverts_tab2 = false;
    }
    EXPECT_FALSE(tab2_inverts_tab1);
    EXPECT_FALSE(tab1_inverts_tab2);
}

TEST(HashTables, StepCountsAndCycle)
{
    EXPECT_LT(QVI_UTL_HASH_STEPS * 2, QVI_INT_F2HASH_STEPS);
    EXPECT_GE(QVI_UTL_HASH_STEPS, 16u * 8u);     // 16-byte output rewritten often
    EXPECT_GE(QVI_INT_F2HASH_STEPS, 64u * 8u);   // 64-byte output rewritten often
    EXPECT_GT(F2_CYCLE_LEN, 1u);
    EXPECT_LT(F2_CYCLE_LEN, 256u);
}

TEST(QviTables, EMatrixHoldsEveryByteOnce)
{
    int seen[256] = {0};
    for (int a = 0; a < 16; a++)
        for (int b = 0; b < 16; b++) {
            // Fatal checks, because the value is used as an index into seen on the next step.
            ASSERT_GE(e_matrix[a][b], 0);
            ASSERT_LE(e_matrix[a][b], 255);
            seen[e_matrix[a][b]]++;
        }
    // The 16 by 16 cells make 256 values, so one hit each leaves none out.
    for (int v = 0; v < 256; v++)
        EXPECT_EQ(1, seen[v]) << v;
}

TEST(QviTables, CMatrixRowsHoldEachTwoBitValueFourTimes)
{
    for (int r = 0; r < 16; r++) {
        // Zeroed afresh for each row, so an uneven row cannot be balanced by another. Sixteen
        // cells over four values give four each.
        int count[4] = {0};
        for (int k = 0; k < 16; k++) {
            ASSERT_GE(c_matrix[r][k], 0);
            ASSERT_LE(c_matrix[r][k], 3);
            count[c_matrix[r][k]]++;
        }
        for (int v = 0; v < 4; v++)
            EXPECT_EQ(4, count[v]) << "row " << r << " value " << v;
    }
}

} // namespace
