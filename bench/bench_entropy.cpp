// Wall time of the start-up entropy gathering: one pass for the 20 seed
// bytes, with both system commands, and with the network listing missing.
#include <benchmark/benchmark.h>

#include "entropy.h"
#include "jex_base_seams.h"
#include "prng.h"

static void BM_EntropySeedPass(benchmark::State &state)
{
    // Argument 0: the system commands; 1: a network listing that is not
    // installed (the child cannot exec it and ends at once).
    EntropySetTestCommands(nullptr, state.range(0) ? "jex-no-netstat -ni" : nullptr);
    unsigned char seed[20];
    for (auto _ : state) {
        EntropyGetBytes(seed, sizeof seed);
        benchmark::DoNotOptimize(seed);
    }
    EntropySetTestCommands(nullptr, nullptr);
    state.SetLabel(state.range(0) ? "netstat -ni replaced by a missing command"
                                  : "ps -efl and netstat -ni as installed");
}
BENCHMARK(BM_EntropySeedPass)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

static void BM_PrngDraw(benchmark::State &state)
{
    unsigned char seed[20] = {1};
    PRNG_CTX ctx;
    PRNGInit(&ctx, seed);
    unsigned char out[508];
    for (auto _ : state) {
        PRNGGenerateBytes(&ctx, out, (int)sizeof out, nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)sizeof out);
}
BENCHMARK(BM_PrngDraw);

BENCHMARK_MAIN();
