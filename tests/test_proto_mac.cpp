/* The DES CBC-MAC and the expected MACs of the legacy answers. */
#include <gtest/gtest.h>

#include "test_support.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "descrypt.h"
#include "proto_mac.h"
#include "qvmac.h"

namespace {

typedef std::vector<unsigned char> Bytes;

using jextest::unhex;

// CBC-MAC chained by hand with the single-block DES: the zero-padded
// trailing part first, then every whole block.
Bytes hand_mac(const unsigned char *key8, const Bytes &in)
{
    unsigned char key[8];
    memcpy(key, key8, 8);
    KN kn;
    qvDesSetKey(key, kn);
    size_t whole = in.size() / 8, rest = in.size() % 8;
    unsigned char m[8] = {0};
    for (size_t i = 0; i < rest; i++)
        m[i] = in[8 * whole + i];
    des_encr(m, kn);
    for (size_t b = 0; b < whole; b++) {
        for (int i = 0; i < 8; i++)
            m[i] ^= in[8 * b + i];
        des_encr(m, kn);
    }
    return Bytes(m, m + 8);
}

Bytes desmac(const unsigned char *key, Bytes in)
{
    unsigned char mac[8];
    vKORV_DESMAC(key, in.data(), (int)in.size(), mac);
    return Bytes(mac, mac + 8);
}

const unsigned char kSecret[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                   0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87};

TEST(DesMac, EmptyInputIsEncryptionOfZeroBlock)
{
    const unsigned char key[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(unhex("8CA64DE9C1B123A7"), desmac(key, Bytes()));
}

TEST(DesMac, ChainsTailFirst)
{
    for (size_t len : {1u, 7u, 8u, 16u, 17u, 82u, 146u}) {
        Bytes in(len);
        for (size_t i = 0; i < len; i++)
            in[i] = (unsigned char)(i * 13 + 1);
        EXPECT_EQ(hand_mac(kSecret, in), desmac(kSecret, in)) << len;
    }

    // Only the first 8 key bytes count.
    Bytes in = unhex("4E6F772069732074" "68652074696D6520");
    unsigned char other[16];
    memcpy(other, kSecret, 16);
    other[8] ^= 0xFF;
    EXPECT_EQ(desmac(kSecret, in), desmac(other, in));
}

// ---- Answer MAC builders ---------------------------------------------------

typedef void (*MacFn)(const unsigned char *, const struct in_addr, const unsigned short,
                      const WKM_MSG *, const WKM_MSG_ALL *, unsigned char *);

struct Piece {
    char from; // 'a' answer, 'r' request
    size_t offset, len;
};

struct Builder {
    const char *name;
    MacFn fn;
    Piece front[2]; // bytes in front of the tail; len 0 ends the list
    size_t tsec, tmsec; // request offsets of the two time stamps
    size_t total;
};

const Builder kBuilders[] = {
    {"auth ok", vQV_WKM_REQ_AUTH_OK_MAC, {{'a', 12, 64}, {'r', 8, 64}}, 92, 96, 146},
    {"auth 2 step", vQV_WKM_REQ_AUTH_2_STEP_MAC, {{'r', 8, 64}, {0, 0, 0}}, 92, 96, 82},
    {"next code", vQV_WKM_NEXT_CODE_MAC, {{'a', 12, 64}, {0, 0, 0}}, 40, 44, 82},
    {"new pin", vQV_WKM_NEW_PIN_MAC, {{'a', 12, 64}, {0, 0, 0}}, 44, 48, 82},
    {"valid admin", vQV_WKM_VALID_ADMIN_MAC, {{'a', 12, 8}, {0, 0, 0}}, 72, 92, 26},
};

struct Exchange {
    WKM_MSG req;
    WKM_MSG_ALL resp;
    in_addr addr;
    unsigned short port; // as stored in a socket address
};

Exchange make_exchange()
{
    Exchange x;
    for (size_t i = 0; i < sizeof x.req.bytes; i++)
        x.req.bytes[i] = (unsigned char)(0x40 + i * 7);
    for (size_t i = 0; i < sizeof x.resp.bytes; i++)
        x.resp.bytes[i] = (unsigned char)(0x90 ^ (i * 11));
    inet_pton(AF_INET, "127.0.0.5", &x.addr);
    x.port = htons(40123);
    return x;
}

Bytes expected_input(const Builder &b, const Exchange &x)
{
    Bytes in;
    for (const Piece &p : b.front) {
        if (p.len == 0)
            break;
        const unsigned char *src = p.from == 'a' ? x.resp.bytes : x.req.bytes;
        in.insert(in.end(), src + p.offset, src + p.offset + p.len);
    }
    const unsigned char *a = (const unsigned char *)&x.addr;
    const unsigned char *port = (const unsigned char *)&x.port;
    in.insert(in.end(), a, a + 4);
    in.insert(in.end(), port, port + 2);
    in.insert(in.end(), x.req.bytes + b.tsec, x.req.bytes + b.tsec + 4);
    in.insert(in.end(), x.req.bytes + b.tmsec, x.req.bytes + b.tmsec + 4);
    in.insert(in.end(), x.resp.bytes + 8, x.resp.bytes + 12);
    return in;
}

Bytes run(const Builder &b, const Exchange &x)
{
    unsigned char mac[8];
    b.fn(kSecret, x.addr, x.port, &x.req, &x.resp, mac);
    return Bytes(mac, mac + 8);
}

TEST(AnswerMac, BuildersMatchHandAssembledInput)
{
    const Exchange x = make_exchange();
    for (const Builder &b : kBuilders) {
        Bytes in = expected_input(b, x);
        ASSERT_EQ(b.total, in.size()) << b.name;
        EXPECT_EQ(hand_mac(kSecret, in), run(b, x)) << b.name;
    }
}

// Every byte that the input takes changes the MAC; a byte it does not take
// (the request header, answer bytes behind the fields) leaves it alone.
TEST(AnswerMac, DependsExactlyOnItsFields)
{
    for (const Builder &b : kBuilders) {
        const Exchange base = make_exchange();
        const Bytes good = run(b, base);

        Exchange x = base;
        x.port = htons(40124);
        EXPECT_NE(good, run(b, x)) << b.name << " port";
        x = base;
        inet_pton(AF_INET, "127.0.0.6", &x.addr);
        EXPECT_NE(good, run(b, x)) << b.name << " address";
        for (size_t off : {b.tsec, b.tmsec + 3}) {
            x = base;
            x.req.bytes[off] ^= 0x01;
            EXPECT_NE(good, run(b, x)) << b.name << " request byte " << off;
        }
        x = base;
        x.resp.bytes[11] ^= 0x80; // status
        EXPECT_NE(good, run(b, x)) << b.name << " status";

        for (const Piece &p : b.front) {
            if (p.len == 0)
                break;
            for (size_t off : {p.offset, p.offset + p.len - 1}) {
                x = base;
                (p.from == 'a' ? x.resp.bytes : x.req.bytes)[off] ^= 0x10;
                EXPECT_NE(good, run(b, x)) << b.name << " " << p.from << off;
            }
        }

        x = base;
        x.req.bytes[0] ^= 0xFF;    // request header
        x.resp.bytes[0] ^= 0xFF;   // answer header
        x.resp.bytes[100] ^= 0xFF; // behind every answer field
        x.req.bytes[120] ^= 0xFF;  // behind every request field
        EXPECT_EQ(good, run(b, x)) << b.name << " unrelated bytes";
    }
}

// An accepting answer is bound to its shell; a two-step answer is not.
TEST(AnswerMac, ShellOnlyInAcceptingAnswer)
{
    const Exchange base = make_exchange();
    Exchange x = base;
    x.resp.bytes[40] ^= 0x55;
    EXPECT_NE(run(kBuilders[0], base), run(kBuilders[0], x));
    EXPECT_EQ(run(kBuilders[1], base), run(kBuilders[1], x));
}

} // namespace
