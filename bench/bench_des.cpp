// DES-CBC of the legacy wrapper next to OpenSSL's portable DES.  Both sides
// schedule the key on every call, as the wrapper does.  Run with
// OPENSSL_ia32cap=0 to keep OpenSSL on its plain C code.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/des.h>

#include <string.h>

#include <vector>

#include "qvcrypt.h"

namespace {

unsigned char kKey[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// Shared body of the two wrapper benchmarks: alg picks the cipher, and the registered Arg gives
// the buffer length in bytes.
void qv_cbc(benchmark::State &state, int alg)
{
    std::vector<unsigned char> buf((size_t)state.range(0), 0x5A);
    for (auto _ : state) {
        // Works in place and the buffer is not refilled, so each pass takes the previous pass's
        // output as its input.
        qv_encipher(buf.data(), kKey, (int)buf.size(), alg);
        benchmark::DoNotOptimize(buf.data());
    }
    // Widened to 64 bits before multiplying; 1000 iterations at Arg 4096 count as 4096000 bytes.
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_DesCbc_Jex(benchmark::State &state) { qv_cbc(state, ALG_DES); }
BENCHMARK(BM_DesCbc_Jex)->Arg(124)->Arg(4096);

void BM_DesCbc_OpenSSL(benchmark::State &state)
{
    std::vector<unsigned char> buf((size_t)state.range(0), 0x5A);
    for (auto _ : state) {
        DES_key_schedule ks;
        DES_cblock iv;
        // DES_ncbc_encrypt writes the last cipher block back into iv, so it is zeroed on every
        // pass to start a new chain.
        memset(iv, 0, sizeof iv);
        // The unchecked variant skips the parity and weak-key tests, leaving just the schedule in
        // the timing.
        DES_set_key_unchecked((const_DES_cblock *)kKey, &ks);
        DES_ncbc_encrypt(buf.data(), buf.data(), (long)buf.size(), &ks, &iv, DES_ENCRYPT);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_DesCbc_OpenSSL)->Arg(124)->Arg(4096);

void BM_DesKeySchedule_Jex(benchmark::State &state)
{
    KN kn;
    for (auto _ : state) {
        qvDesSetKey(kKey, kn);
        // Keeps the compiler from dropping a schedule that nothing reads.
        benchmark::DoNotOptimize(kn);
    }
}
BENCHMARK(BM_DesKeySchedule_Jex);

void BM_DesKeySchedule_OpenSSL(benchmark::State &state)
{
    DES_key_schedule ks;
    for (auto _ : state) {
        DES_set_key_unchecked((const_DES_cblock *)kKey, &ks);
        benchmark::DoNotOptimize(ks);
    }
}
BENCHMARK(BM_DesKeySchedule_OpenSSL);

// Same loop under ALG_QVI, with no OpenSSL counterpart here to compare against.
void BM_QviCbc(benchmark::State &state) { qv_cbc(state, ALG_QVI); }
BENCHMARK(BM_QviCbc)->Arg(876);

} // namespace

BENCHMARK_MAIN();
