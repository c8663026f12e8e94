// The bridge's message reading with a 350 KB message, the size one 256 KiB chunk of a streamed
// export takes as base64: the strict JSON parse of the text alone, and the whole read_message (the
// parse and the chunk's base64 decode). Then small messages and replies of a few sizes around
// kOnMainBytes, read and written whole: what the main thread spends on one it takes itself, and
// the message of a command without arguments.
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

// A message of about `bytes` bytes as the page writes a command's arguments: an object of short
// texts and numbers.
std::string small_message(std::size_t bytes) {
    std::string args = "{";
    for (int i = 0; args.size() < bytes; ++i)
        args += (i ? "," : "") + ("\"key" + std::to_string(i) + "\":[\"value " + std::to_string(i) + "\"," +
                                 std::to_string(i * 37) + ",true]");
    return R"({"secret":")" + std::string(64, 'a') + R"(","cmd":"set_window_appearance","args":)" + args + "}}";
}

void BM_ReadSmallMessage(benchmark::State& state) {
    auto const text = small_message(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto message = shell::bridge_message::read_message(text);
        if (!message) return state.SkipWithError("the message was refused");
        benchmark::DoNotOptimize(message);
    }
    state.counters["message_bytes"] = static_cast<double>(text.size());
}

// The message of a command without arguments as the page writes it: its head (the secret checked,
// the name taken) and then the whole message, as the main thread reads every small one.
void BM_ReadTrivialMessage(benchmark::State& state) {
    std::string const secret(64, 'a');
    std::string const text = R"({"secret":")" + secret + R"(","cmd":"get_keep_awake","args":{}})";
    for (auto _ : state) {
        auto head = shell::bridge_message::read_head(text, secret);
        auto message = shell::bridge_message::read_message(text);
        if (!head || !message) return state.SkipWithError("the message was refused");
        benchmark::DoNotOptimize(head);
        benchmark::DoNotOptimize(message);
    }
}

void BM_SmallEnvelope(benchmark::State& state) {
    auto const text = small_message(static_cast<std::size_t>(state.range(0)));
    auto const value = tavrelin_core::parse_json(text, tavrelin_core::Duplicates::Refuse);
    if (!value) return state.SkipWithError("the value did not parse");
    auto const reply = shell::Reply::ok(*value);
    for (auto _ : state) {
        bool within = shell::bridge_message::envelope_within(reply, shell::bridge_message::kOnMainBytes);
        auto envelope = shell::bridge_message::envelope(reply);
        benchmark::DoNotOptimize(within);
        benchmark::DoNotOptimize(envelope);
    }
    state.counters["envelope_bytes"] = static_cast<double>(shell::bridge_message::envelope(reply).size());
}

BENCHMARK(BM_ParseMessage350KB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadTrivialMessage);
BENCHMARK(BM_ReadSmallMessage)->Arg(64)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmallEnvelope)->Arg(64)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadMessage350KB)->Unit(benchmark::kMicrosecond);

}  // namespace
