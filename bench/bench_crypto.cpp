/* Throughput of the library's digests, RC5-CBC and ciphersuite 2, with
 * OpenSSL's figures for the same work where OpenSSL has the algorithm.
 * Run with OPENSSL_ia32cap=0 to hold the library against OpenSSL's
 * generic code path rather than its SHA and AVX extensions. */
#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <string.h>

#include <vector>

#include "j5_cryptlib.h"
#include "prng.h"
#include "qvmd5.h"
#include "rc5.h"
#include "sha1.h"

namespace {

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

/* ---- SHA-1 ---------------------------------------------------------- */

void BM_Sha1_Jex(benchmark::State &st)
{
    auto in = input((size_t)st.range(0));
    BYTE h[20];
    for (auto _ : st) {
        SHA1Compute(in.data(), (DWORD)in.size(), h);
        benchmark::DoNotOptimize(h);
    }
    bytes_done(st);
}
BENCHMARK(BM_Sha1_Jex)->Apply(sizes);

void evp_digest(benchmark::State &st, const EVP_MD *md)
{
    auto in = input((size_t)st.range(0));
    unsigned char h[EVP_MAX_MD_SIZE];
    unsigned int hl;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    for (auto _ : st) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, in.data(), in.size());
        EVP_DigestFinal_ex(ctx, h, &hl);
        benchmark::DoNotOptimize(h);
    }
    EVP_MD_CTX_free(ctx);
    bytes_done(st);
}

void BM_Sha1_OpenSSL(benchmark::State &st) { evp_digest(st, EVP_sha1()); }
BENCHMARK(BM_Sha1_OpenSSL)->Apply(sizes);

/* ---- HMAC-SHA-1 (pads / key prepared once, as ciphersuite 2 does) ----- */

void BM_HmacSha1_Jex(benchmark::State &st)
{
    auto in = input((size_t)st.range(0));
    unsigned char ipad[64], opad[64], mac[20];
    memset(ipad, 0x36, 64);
    memset(opad, 0x5C, 64);
    for (int i = 0; i < 16; i++) {
        ipad[i] ^= (unsigned char)i;
        opad[i] ^= (unsigned char)i;
    }
    for (auto _ : st) {
        gen_sha1hmac(ipad, opad, in.data(), (int)in.size(), mac);
        benchmark::DoNotOptimize(mac);
    }
    bytes_done(st);
}
BENCHMARK(BM_HmacSha1_Jex)->Apply(sizes);

void BM_HmacSha1_OpenSSL(benchmark::State &st)
{
    auto in = input((size_t)st.range(0));
    unsigned char key[16], mac[20];
    for (int i = 0; i < 16; i++)
        key[i] = (unsigned char)i;
    EVP_MAC *m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(m);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx, key, sizeof key, params);
    size_t ml;
    for (auto _ : st) {
        EVP_MAC_init(ctx, nullptr, 0, nullptr); /* same key: no key hashing */
        EVP_MAC_update(ctx, in.data(), in.size());
        EVP_MAC_final(ctx, mac, &ml, sizeof mac);
        benchmark::DoNotOptimize(mac);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(m);
    bytes_done(st);
}
BENCHMARK(BM_HmacSha1_OpenSSL)->Apply(sizes);

/* ---- MD5 ------------------------------------------------------------ */

void BM_Md5_Jex(benchmark::State &st)
{
    auto in = input((size_t)st.range(0));
    unsigned char h[16];
    for (auto _ : st) {
        QVMD5Hash(h, in.data(), (int)in.size());
        benchmark::DoNotOptimize(h);
    }
    bytes_done(st);
}
BENCHMARK(BM_Md5_Jex)->Apply(sizes);

void BM_Md5_OpenSSL(benchmark::State &st) { evp_digest(st, EVP_md5()); }
BENCHMARK(BM_Md5_OpenSSL)->Apply(sizes);

/* ---- RC5-32/16/16 CBC (OpenSSL has no RC5 in this build) ------------- */

void rc5_cbc(benchmark::State &st, int (*op)(RC5_CTX *, BYTE *, int))
{
    auto in = input((size_t)st.range(0));
    RC5_CTX ctx;
    BYTE key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, iv[8] = {0};
    RC5Init(&ctx);
    RC5SetKey(&ctx, key);
    RC5SetIV(&ctx, iv);
    for (auto _ : st) {
        op(&ctx, in.data(), (int)in.size());
        benchmark::DoNotOptimize(in.data());
    }
    bytes_done(st);
}

void BM_Rc5Cbc_Encrypt(benchmark::State &st) { rc5_cbc(st, RC5EncryptCBC); }
void BM_Rc5Cbc_Decrypt(benchmark::State &st) { rc5_cbc(st, RC5DecryptCBC); }
BENCHMARK(BM_Rc5Cbc_Encrypt)->Arg(508)->Arg(2404)->Arg(8192);
BENCHMARK(BM_Rc5Cbc_Decrypt)->Arg(508)->Arg(2404)->Arg(8192);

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
