/* Throughput of the library's digests, RC5-CBC and ciphersuite 2, with
 * OpenSSL's figures for the same work where OpenSSL has the algorithm.
 * Run with OPENSSL_ia32cap=0 to hold the library against OpenSSL's
 * generic code path rather than its SHA and AVX extensions.
 *
 * The *_VsOpenSSL and *_VsReference benchmarks time the two codes in
 * alternating batches within one measurement and report the median of the
 * per-pair time ratios as the counter "ratio" (above 1: the library is
 * slower), beside each side's time per call (jex_ns, ref_ns).  Neighbouring
 * batches see the same load, so the ratio holds on a busy machine where two
 * separate runs would not.  The references for RC5, which OpenSSL does not
 * offer here, are plain loops of the published algorithm written below. */
#include <benchmark/benchmark.h>

#include <string.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "j5_cryptlib.h"
#include "jex_base_seams.h"
#include "openssl_digests.h"
#include "prng.h"
#include "qvmd5.h"
#include "rc5.h"
#include "sha1.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<unsigned char> input(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (unsigned char)(i * 31 + 7);
    return v;
}

void sizes(benchmark::internal::Benchmark *b)
{
    for (int n : {64, 508, 2404, 8192, 65536})
        b->Arg(n);
}

void bytes_done(benchmark::State &st)
{
    st.SetBytesProcessed((int64_t)st.iterations() * st.range(0));
}

double median(std::vector<double> &v)
{
    if (v.empty())
        return 0.0;
    std::nth_element(v.begin(), v.begin() + (long)(v.size() / 2), v.end());
    return v[v.size() / 2];
}

template <class Op>
double batch_ns(Op &op, int n)
{
    const auto t0 = Clock::now();
    for (int i = 0; i < n; i++)
        op();
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

/* One benchmark iteration is one pair: a batch of jex() and a batch of ref(),
 * the order swapped on every other pair; the batch is sized to about 20 us of
 * jex() so that the clock's own cost does not count. */
template <class Jex, class Ref>
void interleaved(benchmark::State &st, Jex jex, Ref ref)
{
    jex();
    ref();
    const double one = std::max(1.0, batch_ns(jex, 8) / 8.0);
    const int batch = std::max(1, std::min(100000, (int)(20000.0 / one)));
    std::vector<double> ratio, tj, tr;
    bool jex_first = true;
    for (auto _ : st) {
        double a, b;
        if (jex_first) {
            a = batch_ns(jex, batch);
            b = batch_ns(ref, batch);
        } else {
            b = batch_ns(ref, batch);
            a = batch_ns(jex, batch);
        }
        jex_first = !jex_first;
        ratio.push_back(a / std::max(b, 1.0));
        tj.push_back(a / batch);
        tr.push_back(b / batch);
    }
    st.counters["ratio"] = median(ratio);
    st.counters["jex_ns"] = median(tj);
    st.counters["ref_ns"] = median(tr);
}

/* ---- Digests: the library and OpenSSL over the same bytes ------------- */

/* Every Jex* and Ssl* operation leaves its output in h. */
struct JexSha1 {
    std::vector<unsigned char> in;
    BYTE h[20];
    explicit JexSha1(size_t n) : in(input(n)) {}
    void operator()()
    {
        SHA1Compute(in.data(), (DWORD)in.size(), h);
        benchmark::DoNotOptimize(h);
    }
};

struct JexMd5 {
    std::vector<unsigned char> in;
    unsigned char h[16];
    explicit JexMd5(size_t n) : in(input(n)) {}
    void operator()()
    {
        QVMD5Hash(h, in.data(), (int)in.size());
        benchmark::DoNotOptimize(h);
    }
};

/* The pads of a 16-byte key, made once, as ciphersuite 2 does. */
void hmac_pads(unsigned char ipad[64], unsigned char opad[64])
{
    memset(ipad, 0x36, 64);
    memset(opad, 0x5C, 64);
    for (int i = 0; i < 16; i++) {
        ipad[i] ^= (unsigned char)i;
        opad[i] ^= (unsigned char)i;
    }
}

struct JexHmac {
    std::vector<unsigned char> in;
    unsigned char ipad[64], opad[64], h[20];
    explicit JexHmac(size_t n) : in(input(n)) { hmac_pads(ipad, opad); }
    void operator()()
    {
        gen_sha1hmac(ipad, opad, in.data(), (int)in.size(), h);
        benchmark::DoNotOptimize(h);
    }
};

/* OpenSSL's side, through its low-level digest calls (openssl_digests.cpp). */
struct SslSha1 {
    std::vector<unsigned char> in;
    unsigned char h[20];
    explicit SslSha1(size_t n) : in(input(n)) {}
    void operator()()
    {
        ssl_sha1(in.data(), in.size(), h);
        benchmark::DoNotOptimize(h);
    }
};

struct SslMd5 {
    std::vector<unsigned char> in;
    unsigned char h[16];
    explicit SslMd5(size_t n) : in(input(n)) {}
    void operator()()
    {
        ssl_md5(in.data(), in.size(), h);
        benchmark::DoNotOptimize(h);
    }
};

struct SslHmacSha1 {
    std::vector<unsigned char> in;
    unsigned char ipad[64], opad[64], h[20];
    explicit SslHmacSha1(size_t n) : in(input(n)) { hmac_pads(ipad, opad); }
    void operator()()
    {
        ssl_hmac_sha1(ipad, opad, in.data(), in.size(), h);
        benchmark::DoNotOptimize(h);
    }
};

template <class Op>
void alone(benchmark::State &st, Op &op)
{
    for (auto _ : st)
        op();
    bytes_done(st);
}

size_t arg(benchmark::State &st) { return (size_t)st.range(0); }

void BM_Sha1_Jex(benchmark::State &st) { JexSha1 op(arg(st)); alone(st, op); }
void BM_Sha1_OpenSSL(benchmark::State &st) { SslSha1 op(arg(st)); alone(st, op); }
void BM_HmacSha1_Jex(benchmark::State &st) { JexHmac op(arg(st)); alone(st, op); }
void BM_HmacSha1_OpenSSL(benchmark::State &st) { SslHmacSha1 op(arg(st)); alone(st, op); }
void BM_Md5_Jex(benchmark::State &st) { JexMd5 op(arg(st)); alone(st, op); }
void BM_Md5_OpenSSL(benchmark::State &st) { SslMd5 op(arg(st)); alone(st, op); }
BENCHMARK(BM_Sha1_Jex)->Apply(sizes);
BENCHMARK(BM_Sha1_OpenSSL)->Apply(sizes);
BENCHMARK(BM_HmacSha1_Jex)->Apply(sizes);
BENCHMARK(BM_HmacSha1_OpenSSL)->Apply(sizes);
BENCHMARK(BM_Md5_Jex)->Apply(sizes);
BENCHMARK(BM_Md5_OpenSSL)->Apply(sizes);

/* Both sides over the same bytes, checked to give the same output first. */
template <class Jex, class Ssl>
void vs_openssl(benchmark::State &st)
{
    Jex j(arg(st));
    Ssl r(arg(st));
    static_assert(sizeof j.h == sizeof r.h, "outputs of one length");
    j();
    r();
    if (memcmp(j.h, r.h, sizeof j.h) != 0) {
        st.SkipWithError("OpenSSL's output differs");
        return;
    }
    interleaved(st, [&] { j(); }, [&] { r(); });
}

void BM_Sha1_VsOpenSSL(benchmark::State &st) { vs_openssl<JexSha1, SslSha1>(st); }
void BM_HmacSha1_VsOpenSSL(benchmark::State &st) { vs_openssl<JexHmac, SslHmacSha1>(st); }
void BM_Md5_VsOpenSSL(benchmark::State &st) { vs_openssl<JexMd5, SslMd5>(st); }
/* The generator's and the key derivation's inputs are 20 to 24 bytes. */
BENCHMARK(BM_Sha1_VsOpenSSL)->Arg(20)->Arg(24)->Apply(sizes);
BENCHMARK(BM_HmacSha1_VsOpenSSL)->Apply(sizes);
BENCHMARK(BM_Md5_VsOpenSSL)->Apply(sizes);

/* ---- RC5-32/16/16 (OpenSSL has no RC5 in this build) ----------------- */

const BYTE kRc5Key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

/* The reference: RC5-32/16/16 as published, in plain loops. */
namespace ref {

constexpr int kT = 34;

inline uint32_t rotl(uint32_t x, uint32_t n) { n &= 31u; return (x << n) | (x >> ((32u - n) & 31u)); }
inline uint32_t rotr(uint32_t x, uint32_t n) { n &= 31u; return (x >> n) | (x << ((32u - n) & 31u)); }
inline uint32_t load(const unsigned char *p) { uint32_t v; memcpy(&v, p, 4); return v; } /* x86: little-endian */
inline void store(unsigned char *p, uint32_t v) { memcpy(p, &v, 4); }

void key_schedule(uint32_t S[kT], const unsigned char key[16])
{
    uint32_t L[4];
    for (int k = 0; k < 4; k++)
        L[k] = load(key + 4 * k);
    S[0] = 0xB7E15163u;
    for (int k = 1; k < kT; k++)
        S[k] = S[k - 1] + 0x9E3779B9u;
    uint32_t A = 0, B = 0;
    for (int k = 0, i = 0, j = 0; k < 3 * kT; k++) {
        A = S[i] = rotl(S[i] + A + B, 3);
        B = L[j] = rotl(L[j] + A + B, A + B);
        i = i + 1 == kT ? 0 : i + 1;
        j = (j + 1) & 3;
    }
}

void cbc_decrypt(const uint32_t S[kT], const unsigned char iv[8], unsigned char *d, int len)
{
    uint32_t vA = load(iv), vB = load(iv + 4);
    for (; len >= 8; len -= 8, d += 8) {
        const uint32_t cA = load(d), cB = load(d + 4);
        uint32_t A = cA, B = cB;
        for (int k = 16; k >= 1; k--) {
            B = rotr(B - S[2 * k + 1], A) ^ A;
            A = rotr(A - S[2 * k], B) ^ B;
        }
        store(d, (A - S[0]) ^ vA);
        store(d + 4, (B - S[1]) ^ vB);
        vA = cA;
        vB = cB;
    }
    if (len > 0) { /* the tail: XORed with the encryption of the last cipher block */
        vA += S[0];
        vB += S[1];
        for (int k = 1; k <= 16; k++) {
            vA = rotl(vA ^ vB, vB) + S[2 * k];
            vB = rotl(vB ^ vA, vA) + S[2 * k + 1];
        }
        unsigned char k8[8];
        store(k8, vA);
        store(k8 + 4, vB);
        for (int i = 0; i < len; i++)
            d[i] ^= k8[i];
    }
}

} // namespace ref

struct JexRc5Key {
    RC5_CTX ctx;
    JexRc5Key() { RC5Init(&ctx); }
    void operator()()
    {
        RC5SetKey(&ctx, kRc5Key);
        benchmark::DoNotOptimize(ctx.awSubkey);
    }
};

struct RefRc5Key {
    uint32_t S[ref::kT];
    void operator()()
    {
        ref::key_schedule(S, kRc5Key);
        benchmark::DoNotOptimize(S);
    }
};

/* CBC over the same bytes again and again: the cost does not depend on them. */
struct JexRc5Cbc {
    std::vector<unsigned char> in;
    RC5_CTX ctx;
    int (*op)(RC5_CTX *, BYTE *, int);
    JexRc5Cbc(size_t n, int (*o)(RC5_CTX *, BYTE *, int)) : in(input(n)), op(o)
    {
        const BYTE iv[8] = {0};
        RC5Init(&ctx);
        RC5SetKey(&ctx, kRc5Key);
        RC5SetIV(&ctx, iv);
    }
    void operator()()
    {
        op(&ctx, in.data(), (int)in.size());
        benchmark::DoNotOptimize(in.data());
    }
};

struct RefRc5Decrypt {
    std::vector<unsigned char> in;
    uint32_t S[ref::kT];
    unsigned char iv[8] = {0};
    explicit RefRc5Decrypt(size_t n) : in(input(n)) { ref::key_schedule(S, kRc5Key); }
    void operator()()
    {
        ref::cbc_decrypt(S, iv, in.data(), (int)in.size());
        benchmark::DoNotOptimize(in.data());
    }
};

void BM_Rc5_KeySchedule(benchmark::State &st)
{
    JexRc5Key op;
    for (auto _ : st)
        op();
}
BENCHMARK(BM_Rc5_KeySchedule);

void BM_Rc5_KeySchedule_VsReference(benchmark::State &st)
{
    JexRc5Key j;
    RefRc5Key r;
    j();
    r();
    if (memcmp(j.ctx.awSubkey, r.S, sizeof r.S) != 0) {
        st.SkipWithError("reference key schedule differs");
        return;
    }
    interleaved(st, [&] { j(); }, [&] { r(); });
}
BENCHMARK(BM_Rc5_KeySchedule_VsReference);

void BM_Rc5Cbc_Encrypt(benchmark::State &st) { JexRc5Cbc op(arg(st), RC5EncryptCBC); alone(st, op); }
void BM_Rc5Cbc_Decrypt(benchmark::State &st) { JexRc5Cbc op(arg(st), RC5DecryptCBC); alone(st, op); }
BENCHMARK(BM_Rc5Cbc_Encrypt)->Arg(508)->Arg(2404)->Arg(8192);
BENCHMARK(BM_Rc5Cbc_Decrypt)->Arg(508)->Arg(2404)->Arg(8192);

/* Decryption against the plain reference, and against the library's own
 * encryption of the same length (ref_ns is then the encryption's). */
void BM_Rc5Cbc_Decrypt_VsReference(benchmark::State &st)
{
    JexRc5Cbc j(arg(st), RC5DecryptCBC);
    RefRc5Decrypt r(arg(st));
    j();
    r();
    if (j.in != r.in) {
        st.SkipWithError("reference decryption differs");
        return;
    }
    interleaved(st, [&] { j(); }, [&] { r(); });
}
void BM_Rc5Cbc_Decrypt_VsEncrypt(benchmark::State &st)
{
    JexRc5Cbc d(arg(st), RC5DecryptCBC);
    JexRc5Cbc e(arg(st), RC5EncryptCBC);
    interleaved(st, [&] { d(); }, [&] { e(); });
}
BENCHMARK(BM_Rc5Cbc_Decrypt_VsReference)->Arg(508)->Arg(2404);
BENCHMARK(BM_Rc5Cbc_Decrypt_VsEncrypt)->Arg(508)->Arg(2404);

/* ---- Ciphersuite 2 --------------------------------------------------- */

/* A current-protocol datagram: 508 bytes, the window from offset 8 holding
 * as much data as fits (468 bytes protect to 498); a status record: 2404
 * bytes with 36 bytes of room. */
struct Shape {
    size_t buf, front, data;
};
const Shape kDatagram = {508, 8, 468};
const Shape kRecord = {2404 + 36, 0, 2404};

void *suite2_context()
{
    unsigned char key[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                             0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    JEX5_BUFFER_DESCRIPTOR kd = {key, 16, key, 16};
    void *ctx = nullptr;
    JEX5_crypto_init_context(JEX5_SUITE_RC5_CBC_SHA1_HMAC, &kd, &ctx);
    return ctx;
}

void seed_once()
{
    static const unsigned char seed[20] = {7};
    static bool done = false;
    if (!done) {
        PRNGSetTestSeed(seed); /* keep the entropy gatherer out of the figures */
        JEX5_randomize();
        done = true;
    }
}

/* One protection, and with round_trip one unprotection after it, under a
 * context kept for the run. */
void suite2_kept_context(benchmark::State &st, const Shape &s, bool round_trip)
{
    seed_once();
    std::vector<unsigned char> buf(s.buf), data = input(s.data);
    void *ctx = suite2_context();
    for (auto _ : st) {
        memcpy(buf.data() + s.front, data.data(), s.data);
        JEX5_BUFFER_DESCRIPTOR d = {buf.data(), (uint32_t)buf.size(), buf.data() + s.front, (uint32_t)s.data};
        int rc = JEX5_encrypt_packet(ctx, &d);
        if (rc == JEX5_OK && round_trip)
            rc = JEX5_decrypt_packet(ctx, &d);
        if (rc != JEX5_OK)
            st.SkipWithError("suite 2 failed");
        benchmark::DoNotOptimize(buf.data());
    }
    JEX5_crypto_destroy_context(ctx);
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)s.data);
}

/* As the library's callers do it: a fresh context for each operation. */
void suite2_round_trip_with_contexts(benchmark::State &st, const Shape &s)
{
    seed_once();
    std::vector<unsigned char> buf(s.buf), data = input(s.data);
    for (auto _ : st) {
        memcpy(buf.data() + s.front, data.data(), s.data);
        JEX5_BUFFER_DESCRIPTOR d = {buf.data(), (uint32_t)buf.size(), buf.data() + s.front, (uint32_t)s.data};
        void *c1 = suite2_context();
        int rc = JEX5_encrypt_packet(c1, &d);
        JEX5_crypto_destroy_context(c1);
        void *c2 = suite2_context();
        rc |= JEX5_decrypt_packet(c2, &d);
        JEX5_crypto_destroy_context(c2);
        if (rc != JEX5_OK)
            st.SkipWithError("suite 2 failed");
        benchmark::DoNotOptimize(buf.data());
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)s.data);
}

/* Unprotection alone of a protected copy. */
void suite2_unprotect(benchmark::State &st, const Shape &s)
{
    seed_once();
    std::vector<unsigned char> sealed(s.buf), buf(s.buf), data = input(s.data);
    void *ctx = suite2_context();
    memcpy(sealed.data() + s.front, data.data(), s.data);
    JEX5_BUFFER_DESCRIPTOR d = {sealed.data(), (uint32_t)sealed.size(), sealed.data() + s.front, (uint32_t)s.data};
    JEX5_encrypt_packet(ctx, &d);
    const uint32_t L = d.data_len;
    for (auto _ : st) {
        memcpy(buf.data(), sealed.data(), buf.size());
        JEX5_BUFFER_DESCRIPTOR u = {buf.data(), (uint32_t)buf.size(), buf.data() + s.front, L};
        if (JEX5_decrypt_packet(ctx, &u) != JEX5_OK)
            st.SkipWithError("suite 2 failed");
        benchmark::DoNotOptimize(buf.data());
    }
    JEX5_crypto_destroy_context(ctx);
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)s.data);
}

void BM_Suite2_Datagram_Protect(benchmark::State &st) { suite2_kept_context(st, kDatagram, false); }
void BM_Suite2_Datagram_Unprotect(benchmark::State &st) { suite2_unprotect(st, kDatagram); }
void BM_Suite2_Record2404_Protect(benchmark::State &st) { suite2_kept_context(st, kRecord, false); }
void BM_Suite2_Record2404_Unprotect(benchmark::State &st) { suite2_unprotect(st, kRecord); }
BENCHMARK(BM_Suite2_Datagram_Protect);
BENCHMARK(BM_Suite2_Datagram_Unprotect);
BENCHMARK(BM_Suite2_Record2404_Protect);
BENCHMARK(BM_Suite2_Record2404_Unprotect);

void BM_Suite2_Datagram(benchmark::State &st) { suite2_kept_context(st, kDatagram, true); }
void BM_Suite2_Record2404(benchmark::State &st) { suite2_kept_context(st, kRecord, true); }
void BM_Suite2_Datagram_FreshContexts(benchmark::State &st) { suite2_round_trip_with_contexts(st, kDatagram); }
void BM_Suite2_Record2404_FreshContexts(benchmark::State &st) { suite2_round_trip_with_contexts(st, kRecord); }
BENCHMARK(BM_Suite2_Datagram);
BENCHMARK(BM_Suite2_Record2404);
BENCHMARK(BM_Suite2_Datagram_FreshContexts);
BENCHMARK(BM_Suite2_Record2404_FreshContexts);

} // namespace

BENCHMARK_MAIN();
