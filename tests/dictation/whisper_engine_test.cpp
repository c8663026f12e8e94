// whisper.cpp for real, with a random-weight model written at test time: the loading and decoding
// paths and their failures. The model recognises nothing, so no test looks at what the text says.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <future>
#include <numbers>
#include <random>

#include "core/text/text.h"
#include "src/dictation/dictation.h"
#include "src/dictation/whisper_engine.h"
#include "tests/dictation/fakes.h"
#include "tests/dictation/model_files.h"
#include "tests/support/test_env.h"
#include "whisper_test_model.h"

namespace {

using namespace dictation_test;
using namespace dictation;

// The same digest is both the identity's expected value and the marker written by the rig, so the
// handle counts any prepared file as verified without hashing it.
constexpr char kDigest[] = "9e2c0b1a8f7d6e5c4b3a29180706f5e4d3c2b1a09f8e7d6c5b4a392817060504";

// Sample i is amplitude × sin(2π·frequency·i/rate), all in float; at 48 kHz and 440 Hz one period
// is about 109.1 samples, and sample 0 is always 0.
std::vector<float> sine(std::size_t count, std::uint32_t rate, float frequency, float amplitude) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = amplitude * std::sin(2.0f * std::numbers::pi_v<float> * frequency * static_cast<float>(i) /
                                          static_cast<float>(rate));
    }
    return samples;
}

// A dictation handle on a fake microphone and the real recogniser, whose model file is `prepare`d
// and accepted as verified at the size it then has.
struct Rig {
    test_env::TempDir dir;
    std::shared_ptr<Microphone> mic = std::make_shared<Microphone>();
    std::unique_ptr<Dictation> dictation;

    // The model is written first, because its size on disk becomes the identity's size; a case
    // that truncates or extends the file therefore still passes the size check, and only
    // whisper.cpp's load can refuse it.
    explicit Rig(std::function<std::uint64_t(std::filesystem::path const&)> const& prepare) {
        std::filesystem::create_directories(dir / "models");
        std::uint64_t const size = prepare(dir / "models" / "ggml-base.en.bin");
        // The fake microphone reports 48 kHz, the rate that dictate() generates its tone at.
        mic->config = {1, 48'000, SampleFormat::F32};
        dictation = std::make_unique<Dictation>(Dictation::Options{dir / "models", std::make_shared<FakeAudioHost>(mic),
                                                                   std::make_shared<WhisperEngine>(),
                                                                   ModelIdentity{size, kDigest}});
        // Written after the handle exists, since write_marker takes the handle; without it, start
        // refuses an unverified model.
        write_marker(*dictation, kDigest);
    }

    // Records `seconds` of a 440 Hz tone at 48 kHz and transcribes it.
    Result<std::string> dictate(float seconds) {
        // A failed start is passed back as the error before any tone is built or pushed.
        auto started = dictation->start();
        if (!started) return tavrelin_core::fail(started.error());
        // The count is truncated from float: 2.0 seconds gives 96 000 samples, 1.0 gives 48 000.
        auto tone = sine(static_cast<std::size_t>(seconds * 48'000), 48'000, 440.0f, 0.3f);
        mic->push(std::span<const float>(tone));
        return dictation->stop_and_transcribe();
    }
};

// Returns the byte size that write_model reports, which every rig built on it uses as the model
// identity's size.
std::uint64_t tiny_model(std::filesystem::path const& path) {
    return whisper_test_model::write_model(path, whisper_test_model::kTiny).value();
}

TEST(WhisperEngine, TheGeneratedModelDecodesTwoSecondsIntoTrimmedText) {
    Rig rig(tiny_model);
    auto text = rig.dictate(2.0f);
    ASSERT_TRUE(text) << text.error();
    // The rigged decoder's two tokens, " w1000" and " w2000", with the leading blank trimmed.
    EXPECT_EQ(*text, "w1000 w2000");
    // The model stays on disk and is loaded again for the next dictation.
    auto again = rig.dictate(1.0f);
    ASSERT_TRUE(again) << again.error();
}

TEST(WhisperEngine, AMissingModelHasItsText) {
    Rig rig(tiny_model);
    // Start needs a verified model, so the file goes after the recording has begun.
    ASSERT_TRUE(rig.dictation->start());
    // Renaming the whole models folder after start leaves nothing at the model path when
    // stop_and_transcribe loads it.
    std::filesystem::rename(rig.dir / "models", rig.dir / "moved");
    auto tone = sine(48'000, 48'000, 440.0f, 0.3f);
    rig.mic->push(std::span<const float>(tone));
    EXPECT_EQ(rig.dictation->stop_and_transcribe().error(), "The local voice model is not installed yet.");
}

TEST(WhisperEngine, FilesThatAreNotAModelGiveTheLoadTextWithoutACrash) {
    struct NotAModel {
        std::string name;
        std::function<std::uint64_t(std::filesystem::path const&)> write;
    };
    std::vector<NotAModel> const cases = {
        {"random bytes",
         [](std::filesystem::path const& p) {
             // Seeding with 7 makes the 1 MiB (1 048 576 bytes) of noise the same on every run, so
             // any failure repeats.
             std::mt19937 random(7);
             std::string bytes(1 << 20, '\0');
             for (char& c : bytes) c = static_cast<char>(random());
             write_text(p, bytes);
             return std::uint64_t{1 << 20};
         }},
        {"the right magic, then nothing", [](std::filesystem::path const& p) {
             // A file of exactly four bytes: the magic and nothing after it.
             write_text(p, std::string("lmgg", 4));
             return std::uint64_t{4};
         }},
        {"a model cut short",
         [](std::filesystem::path const& p) {
             std::uint64_t const size = tiny_model(p);
             // Halving the file and returning the halved size keeps the size check satisfied, so
             // only the load sees the truncation.
             std::filesystem::resize_file(p, size / 2);
             return size / 2;
         }},
        {"an unknown weight type",
         [](std::filesystem::path const& p) {
             std::uint64_t const size = tiny_model(p);
             // The header is 4 + 11 * 4 bytes; the eleventh value is the file type (weights' kind).
             std::fstream file(p, std::ios::in | std::ios::out | std::ios::binary);
             // Offset 44 is 4 bytes of magic plus ten 32-bit values, so the write overwrites the
             // eleventh value in place and the file size is unchanged.
             file.seekp(4 + 10 * 4);
             std::int32_t const bad = 99;
             file.write(reinterpret_cast<char const*>(&bad), sizeof bad);
             return size;
         }},
        {"an audio context whisper.cpp cannot run",
         [](std::filesystem::path const& p) {
             auto shape = whisper_test_model::kTiny;
             // Only the audio context differs from the tiny shape, so write_model itself still
             // succeeds.
             shape.n_audio_ctx = 1000;
             return whisper_test_model::write_model(p, shape).value();
         }},
        {"audio and text of different widths",
         [](std::filesystem::path const& p) {
             std::uint64_t const size = tiny_model(p);
             std::fstream file(p, std::ios::in | std::ios::out | std::ios::binary);
             // Offset 28 is the seventh header value; only the text width changes, so the audio
             // and text widths no longer agree.
             file.seekp(4 + 6 * 4);   // n_text_state
             std::int32_t const other = 64;
             file.write(reinterpret_cast<char const*>(&other), sizeof other);
             return size;
         }},
        {"trailing bytes after the last weights",
         [](std::filesystem::path const& p) {
             std::uint64_t const size = tiny_model(p);
             // Appends 3 bytes, and the returned size + 3 matches the file, so the extra bytes
             // reach the loader.
             std::ofstream(p, std::ios::binary | std::ios::app) << "xyz";
             return size + 3;
         }},
        {"no weights at all",
         [](std::filesystem::path const& p) {
             tiny_model(p);
             // Header, filters and vocabulary only: cut where the first tensor's header starts (five
             // 32-bit values before its name).
             std::ifstream in(p, std::ios::binary);
             std::string const bytes((std::istreambuf_iterator<char>(in)), {});
             // The cut lands 20 bytes before the first tensor's name, at the start of that
             // tensor's header.
             std::uint64_t const first = bytes.find("encoder.positional_embedding") - 5 * 4;
             std::filesystem::resize_file(p, first);
             return first;
         }},
    };
    // Each case gets its own rig and temporary folder, so no case sees another's file.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.write);
        // Every one of these cases is expected to give the same load text.
        EXPECT_EQ(rig.dictate(1.0f).error(), "Could not load the local voice model: Failed to create a new whisper context.");
    }
}

TEST(WhisperEngine, AnExceptionInsideADecodeBecomesAnErrorText) {
    // Without the blank token whisper.cpp's blank suppression throws from inside the decode.
    Rig rig([](std::filesystem::path const& p) {
        // The third argument is the seed, as in the same-seed test below; BlankToken::No leaves
        // the vocabulary without the blank token.
        return whisper_test_model::write_model(p, whisper_test_model::kTiny, 1, whisper_test_model::BlankToken::No).value();
    });
    auto text = rig.dictate(1.0f);
    ASSERT_FALSE(text);
    // Only the prefix is checked; the rest is whatever whisper.cpp's exception said.
    EXPECT_TRUE(text.error().starts_with("Could not transcribe the recording: whisper.cpp failed: ")) << text.error();
}

TEST(WhisperEngine, TwoTranscriptionsAtOnceBothFinish) {
    Rig first(tiny_model);
    Rig second(tiny_model);
    // Both recordings are started and filled before either stop, so the two transcriptions can
    // overlap.
    ASSERT_TRUE(first.dictation->start());
    ASSERT_TRUE(second.dictation->start());
    auto tone = sine(2 * 48'000, 48'000, 440.0f, 0.3f);
    first.mic->push(std::span<const float>(tone));
    second.mic->push(std::span<const float>(tone));
    // std::launch::async runs each stop on its own thread, so the two models are loaded and
    // decoded at the same time rather than one after the other.
    auto a = std::async(std::launch::async, [&] { return first.dictation->stop_and_transcribe(); });
    auto b = std::async(std::launch::async, [&] { return second.dictation->stop_and_transcribe(); });
    auto text_a = a.get();
    auto text_b = b.get();
    ASSERT_TRUE(text_a) << text_a.error();
    ASSERT_TRUE(text_b) << text_b.error();
    EXPECT_EQ(*text_a, *text_b);   // one model, one input, greedy decoding
}

TEST(WhisperEngine, AnEmptyBufferIsRefusedByTheWrapper) {
    test_env::TempDir dir;
    // The returned size is not needed: the engine is called directly, with no dictation handle or
    // identity check.
    tiny_model(dir / "model.bin");
    WhisperEngine engine;
    auto model = engine.load(dir / "model.bin");
    ASSERT_TRUE(model) << model.error();
    auto decoder = (*model)->new_decoder();
    ASSERT_TRUE(decoder) << decoder.error();
    // decode is given an empty span, and the refusal comes from the engine wrapper.
    EXPECT_EQ((*decoder)->decode({}).error(), "Input sample buffer was empty.");
}

TEST(WhisperTestModel, IsWrittenTheSameForTheSameSeed) {
    test_env::TempDir dir;
    // Same shape and seed 3 for both files; the reported sizes must match, and so must every byte,
    // compared below.
    auto a = whisper_test_model::write_model(dir / "a.bin", whisper_test_model::kTiny, 3);
    auto b = whisper_test_model::write_model(dir / "b.bin", whisper_test_model::kTiny, 3);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    std::ifstream fa(dir / "a.bin", std::ios::binary), fb(dir / "b.bin", std::ios::binary);
    EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(fa), {}, std::istreambuf_iterator<char>(fb)));
    // The parent folder does not exist, so the write fails and the result converts to false.
    EXPECT_FALSE(whisper_test_model::write_model(dir / "missing" / "c.bin", whisper_test_model::kTiny));
}

}  // namespace
