// Writes a whisper model file with random weights in whisper.cpp's own ggml file format, so tests
// and benchmarks run the real loading and decoding paths without the published model (which is
// never committed or downloaded here). It recognises nothing.
//
// The encoder is random and costs what a real one of its shape costs. The decoder is rigged so that
// greedy decoding ends quickly whatever it hears: its blocks add nothing to the residual stream,
// and the positional embedding alone picks the token at each step, " w1000" then " w2000" then the
// end of text. So a decode gives the text " w1000 w2000" in a few steps, instead of a random model's
// hundreds of tokens and temperature fallbacks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/base/result.h"

namespace whisper_test_model {

struct Shape {
    std::int32_t n_vocab = 51864;   // English-only vocabulary size
    std::int32_t n_audio_ctx = 1500;
    std::int32_t state = 32;        // n_audio_state == n_text_state
    std::int32_t heads = 2;
    std::int32_t layers = 4;        // encoder and decoder each (2 would count as a distilled model)
    std::int32_t n_text_ctx = 448;
    std::int32_t n_mels = 80;
};

// A few megabytes: quick to load and decode in unit tests.
inline constexpr Shape kTiny{};
// The published base English model's dimensions: it costs what the real model costs to run.
inline constexpr Shape kBase{51864, 1500, 512, 8, 6, 448, 80};

// Writes the model to `path` (replacing it); returns the file's size in bytes.
// Without `blank_token` the vocabulary lacks the single blank (token 220), which whisper.cpp's
// blank suppression looks up: a damaged model for tests.
enum class BlankToken { Yes, No };
[[nodiscard]] tavrelin_core::Result<std::uint64_t> write_model(std::filesystem::path const& path, Shape const& shape,
                                                               std::uint32_t seed = 1,
                                                               BlankToken blank_token = BlankToken::Yes);

// The tokens the rigged decoder emits, in order.
inline constexpr std::int32_t kFirstToken = 1000;
inline constexpr std::int32_t kSecondToken = 2000;

}  // namespace whisper_test_model
