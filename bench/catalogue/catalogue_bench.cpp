// Cost of serving one asset from the embedded catalogue: lookup plus full decompression.
#include "src/catalogue/asset_catalogue.h"

#include <benchmark/benchmark.h>

namespace {

// Each pass looks up "/app.js". plain keeps the size of the last result, or 0 when the lookup
// failed, so the bytes processed come to iterations times that size.
void BM_GetModuleScript(benchmark::State& state) {
    const asset_catalogue::Catalogue& catalogue = asset_catalogue::embedded();
    std::size_t plain = 0;
    for (auto _ : state) {
        auto bytes = catalogue.get("/app.js");
        plain = bytes ? bytes->size() : 0;
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain));
}
BENCHMARK(BM_GetModuleScript);

// Times resolving the entry path "/" against the embedded catalogue, with the result kept live.
void BM_ResolveEntryPage(benchmark::State& state) {
    const asset_catalogue::Catalogue& catalogue = asset_catalogue::embedded();
    for (auto _ : state) {
        auto served = asset_catalogue::resolve(catalogue, "/");
        benchmark::DoNotOptimize(served);
    }
}
BENCHMARK(BM_ResolveEntryPage);

}  // namespace
