// A dictation engine on a fake microphone and a fake recogniser, with a small verified model in a
// temporary models folder (or none, with `verified` false).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "src/dictation/dictation.h"
#include "tests/dictation/fakes.h"
#include "tests/dictation/model_files.h"
#include "tests/support/test_env.h"

namespace dictation_test {

inline constexpr std::uint64_t kTestModelSize = 4096;
inline constexpr char kTestDigest[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

struct Rig {
    test_env::TempDir dir;
    std::shared_ptr<Microphone> mic = std::make_shared<Microphone>();
    std::shared_ptr<Recogniser> speech = std::make_shared<Recogniser>();
    std::unique_ptr<dictation::Dictation> dictation;

    explicit Rig(bool verified = true, std::chrono::milliseconds audio_wait = dictation::Dictation::kAudioWait) {
        dictation = std::make_unique<dictation::Dictation>(dictation::Dictation::Options{
            dir / "models", std::make_shared<FakeAudioHost>(mic), std::make_shared<FakeSpeechEngine>(speech),
            dictation::ModelIdentity{kTestModelSize, kTestDigest}, dictation::ModelSource{}, audio_wait});
        if (verified) install_verified_placeholder(*dictation, kTestModelSize, kTestDigest);
    }
    void push(std::vector<float> const& samples) { mic->push(std::span<const float>(samples)); }
};

}  // namespace dictation_test
