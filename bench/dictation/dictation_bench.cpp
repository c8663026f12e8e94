// Dictation's stop-to-text time for 5 s of audio with a generated model of the base English
// model's shape (random encoder, so the encoder costs what the real one costs; the rigged decoder
// emits two tokens, where real speech adds a few milliseconds per token), beside whisper.cpp's own
// whisper_full on the same samples in the same run: the floor the engine adds its work to.
// Also the time to load the model. Run: build/release/bench/dictation/dictation_bench
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

#include <whisper.h>

#include "src/dictation/dictation.h"
#include "src/dictation/whisper_engine.h"
#include "tests/dictation/fakes.h"
#include "tests/dictation/model_files.h"
#include "tests/support/test_env.h"
#include "whisper_test_model.h"

namespace {

using namespace dictation_test;
using namespace dictation;

constexpr char kDigest[] = "b3a1f0c2d4e6f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7081";
constexpr std::uint32_t kRate = 48'000;
constexpr float kSeconds = 5.0f;

// One base-shaped model for the whole run, in a folder of its own.
struct Model {
    test_env::TempDir dir;
    std::filesystem::path path = dir / "models" / "ggml-base.en.bin";
    std::uint64_t size = 0;
    Model() {
        std::filesystem::create_directories(path.parent_path());
        size = whisper_test_model::write_model(path, whisper_test_model::kBase).value();
    }
};
Model& model() {
    static Model m;
    return m;
}

std::vector<float> tone(std::size_t count, std::uint32_t rate) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = 0.3f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * static_cast<float>(i) /
                                     static_cast<float>(rate));
    }
    return samples;
}

void BM_StopToText(benchmark::State& state) {
    auto mic = std::make_shared<Microphone>();
    mic->config = {1, kRate, SampleFormat::F32};
    Dictation dictation(Dictation::Options{model().path.parent_path(), std::make_shared<FakeAudioHost>(mic),
                                           std::make_shared<WhisperEngine>(), ModelIdentity{model().size, kDigest}});
    write_marker(dictation, kDigest);
    auto const samples = tone(static_cast<std::size_t>(kSeconds * kRate), kRate);
    for (auto _ : state) {
        state.PauseTiming();
        if (!dictation.start()) state.SkipWithError("start failed");
        mic->push(std::span<const float>(samples));
        state.ResumeTiming();
        auto text = dictation.stop_and_transcribe();
        if (!text) state.SkipWithError(text.error().c_str());
        benchmark::DoNotOptimize(text);
    }
}

whisper_full_params floor_params() {
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    params.language = "en";
    params.translate = false;
    params.print_special = params.print_progress = params.print_realtime = false;
    params.suppress_blank = true;
    return params;
}

// The same load, decode and free, called directly: no worker, copy, resampling or checks.
void BM_WhisperFullWithLoadFloor(benchmark::State& state) {
    WhisperEngine quiet;   // silences whisper.cpp's logging like the engine does
    auto const samples = resample_mono(tone(static_cast<std::size_t>(kSeconds * kRate), kRate), kRate);
    whisper_context_params context_params = whisper_context_default_params();
    context_params.use_gpu = false;
    context_params.flash_attn = false;
    for (auto _ : state) {
        whisper_context* context = whisper_init_from_file_with_params_no_state(model().path.c_str(), context_params);
        whisper_state* decoding = whisper_init_state(context);
        int const code = whisper_full_with_state(context, decoding, floor_params(), samples.data(),
                                                 static_cast<int>(samples.size()));
        if (code != 0) state.SkipWithError("whisper_full failed");
        whisper_free_state(decoding);
        whisper_free(context);
    }
}

// whisper_full alone on a model loaded once.
void BM_WhisperFullFloor(benchmark::State& state) {
    WhisperEngine quiet;
    auto const samples = resample_mono(tone(static_cast<std::size_t>(kSeconds * kRate), kRate), kRate);
    whisper_context_params context_params = whisper_context_default_params();
    context_params.use_gpu = false;
    whisper_context* context = whisper_init_from_file_with_params_no_state(model().path.c_str(), context_params);
    whisper_state* decoding = whisper_init_state(context);
    for (auto _ : state) {
        int const code = whisper_full_with_state(context, decoding, floor_params(), samples.data(),
                                                 static_cast<int>(samples.size()));
        if (code != 0) state.SkipWithError("whisper_full failed");
    }
    whisper_free_state(decoding);
    whisper_free(context);
}

void BM_LoadModel(benchmark::State& state) {
    WhisperEngine engine;
    for (auto _ : state) {
        auto loaded = engine.load(model().path);
        if (!loaded) state.SkipWithError(loaded.error().c_str());
        auto decoder = (*loaded)->new_decoder();   // the decoding state is part of getting ready
        benchmark::DoNotOptimize(decoder);
    }
}

BENCHMARK(BM_StopToText)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_WhisperFullWithLoadFloor)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_WhisperFullFloor)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_LoadModel)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
