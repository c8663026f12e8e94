// The strict JSON reader on one object of 10,000, 40,000 and 100,000 members: keys chosen to share
// one value of the standard library's string hash (as a hostile brand file, platform page or
// manifest can hold), beside ordinary keys of the same length. Both must read in about the same
// time; a reader whose key index uses an unkeyed hash reads the colliding ones in quadratic time.
//
//     build/release/bench/json/json_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/text/json.h"
#include "tests/support/colliding_keys.h"

namespace {

std::string object_of(std::vector<std::string> const& keys) {
    std::string text = "{";
    for (std::size_t i = 0; i < keys.size(); ++i) text += (i ? ",\"" : "\"") + keys[i] + "\":" + std::to_string(i % 10);
    return text + "}";
}

// Ordinary keys of the colliding keys' length: a counter in decimal, padded.
std::vector<std::string> ordinary_keys(std::size_t count) {
    std::vector<std::string> keys;
    keys.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto key = "key-" + std::to_string(i);
        key.resize(32, '.');
        keys.push_back(std::move(key));
    }
    return keys;
}

void read_object(benchmark::State& state, std::string const& text) {
    auto const keys = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        auto parsed = tavrelin_core::parse_json(text, tavrelin_core::Duplicates::Refuse);
        if (!parsed || parsed->size() != keys) state.SkipWithError("the object did not read");
        benchmark::DoNotOptimize(parsed);
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_OrdinaryKeys(benchmark::State& state) {
    read_object(state, object_of(ordinary_keys(static_cast<std::size_t>(state.range(0)))));
}

void BM_CollidingKeys(benchmark::State& state) {
    read_object(state, object_of(test_support::colliding_keys(static_cast<std::size_t>(state.range(0)))));
}

BENCHMARK(BM_OrdinaryKeys)->Unit(benchmark::kMillisecond)->Arg(10'000)->Arg(40'000)->Arg(100'000);
BENCHMARK(BM_CollidingKeys)->Unit(benchmark::kMillisecond)->Arg(10'000)->Arg(40'000)->Arg(100'000);

}  // namespace
