/* The keyless table hash: reference outputs, first steps, edge arguments. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "jex_constants.h"
#include "utlhash.h"
#include "test_support.h"

namespace {

using jextest::hex_upper;

// Reference outputs with the library's tables and step counts, at the sizes
// the protocol uses (20 -> 1, 20 -> 16, 40 -> 64).  Servers compute the same.
TEST(TableHash, ReferenceOutputs)
{
    unsigned char in20[20];
    for (int i = 0; i < 20; i++)
        in20[i] = (unsigned char)(i + 1);
    unsigned char in40[] = "0123456789abcdefghijklmnopqrstuvwxyzABCD";

    unsigned char o1[1], o16[16], o64[64];
    EXPECT_EQ(1, qvi_utl_hash(o1, 1, in20, 20));
    EXPECT_EQ("F5", hex_upper(o1, 1));
    EXPECT_EQ(1, qvi_utl_hash(o16, 16, in20, 20));
    EXPECT_EQ("30F0989CE3C8E01D6C7E9951412F6F12", hex_upper(o16, 16));
    EXPECT_EQ(1, qvi_int_f2hash(o64, 64, in40, 40));
    EXPECT_EQ("AEB8BFB7116177D6E0EB6B3B2D47C6945BB9BB18802972D1FFAC26FDC5CC990D"
              "103254CE50415529EE38227F68CC0D18FA9D576EC02134F054081C2BB6429864",
              hex_upper(o64, 64));
}

// The first steps worked out from the mixing rule: the previous output byte
// picks from tab2, the one before it from tab1, and j counts the steps.
TEST(TableHash, FirstSteps)
{
    unsigned char in[2] = {0x5A, 0xC3}, out[2];
    f2(out, 2, in, 2, 2);
    unsigned char v0 = (unsigned char)(tab1[0] + 0 + 0 + (in[0] ^ tab2[0]));
    unsigned char v1 = (unsigned char)(tab1[0] + 0 + 1 + (in[1] ^ tab2[v0]));
    EXPECT_EQ(v0, out[0]);
    EXPECT_EQ(v1, out[1]);

    // One output byte: every step rewrites it and adds its old value.
    unsigned char one;
    f2(&one, 1, in, 2, 2);
    EXPECT_EQ((unsigned char)(tab1[0] + v0 + 1 + (in[1] ^ tab2[v0])), one);
}

TEST(TableHash, EdgeArguments)
{
    unsigned char in[4] = {1, 2, 3, 4}, out[4];
    memset(out, 0xEE, sizeof out);
    EXPECT_EQ(QVI_HASH_NULL_ARG, qvi_utl_hash(out, 4, nullptr, 4));
    EXPECT_EQ(QVI_HASH_NULL_ARG, qvi_int_f2hash(nullptr, 4, in, 4));
    EXPECT_EQ(1, qvi_utl_hash(out, 0, in, 4));
    EXPECT_EQ(1, qvi_int_f2hash(out, 4, in, 0));
    EXPECT_EQ(1, qvi_utl_hash(out, -3, in, 4));
    for (unsigned char b : out)
        EXPECT_EQ(0xEE, b); // not even cleared

    f2(out, 4, in, 4, 0);
    for (unsigned char b : out)
        EXPECT_EQ(0, b);
}

TEST(TableHash, EntryPointsDifferAndAreStable)
{
    unsigned char in[20], a[16], b[16], c[16];
    for (int i = 0; i < 20; i++)
        in[i] = (unsigned char)(0xA0 ^ i);
    qvi_utl_hash(a, 16, in, 20);
    qvi_utl_hash(b, 16, in, 20);
    qvi_int_f2hash(c, 16, in, 20);
    EXPECT_EQ(0, memcmp(a, b, 16));
    EXPECT_NE(0, memcmp(a, c, 16));
    in[19] ^= 1;
    qvi_utl_hash(b, 16, in, 20);
    EXPECT_NE(0, memcmp(a, b, 16));
}

} // namespace
