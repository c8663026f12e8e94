// The bridge's message reading with a 350 KB message, the size one 256 KiB chunk of a streamed
// export takes as base64: the strict JSON parse of the text alone, and the whole read_message (the
// parse and the chunk's base64 decode).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/text/json.h"
#include "core/text/text.h"
#include "shell/bridge_message.h"

namespace {

std::string chunk_message() {
    std::vector<std::uint8_t> chunk(256 * 1024);
    std::uint64_t state = 0x9E3779B97F4A7C15;
    for (auto& byte : chunk) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        byte = static_cast<std::uint8_t>(state);
    }
    return R"({"secret":")" + std::string(64, 'a') +
           R"(","cmd":"append_video_export","args":{"receipt":"0f8c1d2e-5b7a-4c3e-9d1f-2a6b8c0e4f13"},)"
           R"("byteArgs":{"bytes":")" + tavrelin_core::base64_encode(chunk) + R"("}})";
}

void BM_ParseMessage350KB(benchmark::State& state) {
    auto const text = chunk_message();
    for (auto _ : state) {
        auto parsed = tavrelin_core::parse_json(text, tavrelin_core::Duplicates::Refuse);
        if (!parsed) return state.SkipWithError("the message did not parse");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["message_bytes"] = static_cast<double>(text.size());
}

void BM_ReadMessage350KB(benchmark::State& state) {
    auto const text = chunk_message();
    for (auto _ : state) {
        auto message = shell::bridge_message::read_message(text);
        if (!message) return state.SkipWithError("the message was refused");
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_ParseMessage350KB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadMessage350KB)->Unit(benchmark::kMicrosecond);

}  // namespace
