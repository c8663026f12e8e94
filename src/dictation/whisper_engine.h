// The speech recogniser on whisper.cpp: the model loaded from its file for each use, CPU only,
// greedy decoding of English with blanks suppressed. Every whisper.cpp call is guarded, so an
// exception inside it becomes an error text, and every failure's text is written here.
// Threads: a load or a decode blocks for seconds: blocking-pool tasks only (the dictation commands).
#pragma once

#include "src/dictation/speech_engine.h"

namespace dictation {

class WhisperEngine final : public SpeechEngine {
public:
    // The first load keeps whisper.cpp's and ggml's informational logging off standard error
    // (errors stay).
    [[nodiscard]] Result<std::unique_ptr<SpeechModel>> load(std::filesystem::path const& model_file) override;
};

}  // namespace dictation
