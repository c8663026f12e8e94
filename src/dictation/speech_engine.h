// The speech recogniser the dictation engine decodes with: load a model file, make a decoding
// state, run one full decode, read the segment texts. WhisperEngine (whisper_engine.h) is the real
// one; tests use a fake to control segment texts and failures.
//
// Each failure is the recogniser's own {error} text; the dictation engine adds its message around
// it. A decoder must be destroyed before the model it came from. Models are independent: two may
// be loaded and decoded on two threads at once.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "core/base/result.h"

namespace dictation {

using tavrelin_core::Result;

class SpeechDecoder {
public:
    virtual ~SpeechDecoder() = default;
    // One full decode of 16 kHz mono samples.
    [[nodiscard]] virtual Result<void> decode(std::span<const float> samples_16k) = 0;
    [[nodiscard]] virtual int segment_count() = 0;
    // The segment's text as raw bytes (checked for UTF-8 by the caller).
    [[nodiscard]] virtual Result<std::string> segment_text(int index) = 0;
};

class SpeechModel {
public:
    virtual ~SpeechModel() = default;
    [[nodiscard]] virtual Result<std::unique_ptr<SpeechDecoder>> new_decoder() = 0;
};

class SpeechEngine {
public:
    virtual ~SpeechEngine() = default;
    [[nodiscard]] virtual Result<std::unique_ptr<SpeechModel>> load(std::filesystem::path const& model_file) = 0;
};

}  // namespace dictation
