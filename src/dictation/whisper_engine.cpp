#include "src/dictation/whisper_engine.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include <ggml.h>
#include <whisper.h>

#include "core/base/log.h"
#include "src/dictation/openblas_library.h"
#include "src/dictation/openmp_library.h"

namespace dictation {

using tavrelin_core::fail;

namespace {

constexpr std::string_view kNoContext = "Failed to create a new whisper context.";
constexpr std::string_view kNoState = "Creating a state pointer failed.";

// whisper.cpp's and ggml's warnings and errors as the program's own lines.
void log_errors_only(ggml_log_level level, char const* text, void*) {
    if (level != GGML_LOG_LEVEL_ERROR && level != GGML_LOG_LEVEL_WARN) return;
    std::string_view line = text == nullptr ? std::string_view() : std::string_view(text);
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty()) tavrelin_core::log_line(line);
}

// whisper.cpp trusts the file it loads: some damaged headers make ggml abort the process (an
// unknown weight type, audio dimensions its graph cannot take) rather than fail. So the whole file
// is walked first, as whisper.cpp will read it, and only files shaped like a whisper model with
// 16-bit weights are handed over. whisper.cpp's own checks (tensor names and shapes) still run.
class ModelFileCheck {
public:
    explicit ModelFileCheck(std::FILE* file) : m_file(file) {}

    bool run() {
        std::int64_t const size = file_size();
        if (size < 0) return false;
        m_left = size;
        std::uint32_t magic = 0;
        if (!read(magic) || magic != 0x67676d6c) return false;
        std::int32_t h[11];
        for (auto& value : h) {
            if (!read(value)) return false;
        }
        auto const [n_vocab, audio_ctx, audio_state, audio_head, audio_layer, text_ctx, text_state, text_head,
                    text_layer, n_mels, ftype] = h;
        bool const shape_ok = (n_vocab >= 51864 && n_vocab <= 51866) && audio_ctx == 1500 && text_ctx == 448 &&
                              audio_state >= 1 && audio_state <= 8192 && text_state == audio_state &&
                              audio_head >= 1 && audio_state % audio_head == 0 && text_head >= 1 &&
                              text_state % text_head == 0 && audio_layer >= 1 && audio_layer <= 64 &&
                              text_layer >= 1 && text_layer <= 64 && (n_mels == 80 || n_mels == 128) && ftype == 1;
        if (!shape_ok) return false;

        std::int32_t filter_mels = 0, filter_fft = 0;
        if (!read(filter_mels) || !read(filter_fft) || filter_mels != n_mels || filter_fft != 201) return false;
        if (!skip(std::int64_t{filter_mels} * filter_fft * 4)) return false;

        std::int32_t words = 0;
        if (!read(words) || words < 0 || words > n_vocab) return false;
        for (std::int32_t i = 0; i < words; ++i) {
            std::uint32_t length = 0;
            if (!read(length) || length > 1024 || !skip(length)) return false;
        }

        int tensors = 0;
        while (m_left > 0) {
            std::int32_t dims = 0, name_length = 0, type = 0;
            if (!read(dims) || !read(name_length) || !read(type)) return false;
            if (dims < 1 || dims > 4 || name_length < 1 || name_length > 256 || (type != 0 && type != 1)) return false;
            std::int64_t elements = 1;
            for (std::int32_t d = 0; d < dims; ++d) {
                std::int32_t extent = 0;
                if (!read(extent) || extent < 1 || extent > (1 << 24)) return false;
                elements *= extent;
                if (elements > (std::int64_t{1} << 32)) return false;
            }
            if (!skip(name_length) || !skip(elements * (type == 0 ? 4 : 2))) return false;
            ++tensors;
        }
        return tensors > 0;   // a file without weights would load as an uninitialised "empty model"
    }

private:
    std::int64_t file_size() {
        if (std::fseek(m_file, 0, SEEK_END) != 0) return -1;
        long const end = std::ftell(m_file);
        if (end < 0 || std::fseek(m_file, 0, SEEK_SET) != 0) return -1;
        return end;
    }
    template <class T>
    bool read(T& value) {
        if (m_left < static_cast<std::int64_t>(sizeof value)) return false;
        if (std::fread(&value, sizeof value, 1, m_file) != 1) return false;
        m_left -= static_cast<std::int64_t>(sizeof value);
        return true;
    }
    bool skip(std::int64_t bytes) {
        if (bytes < 0 || bytes > m_left) return false;
        if (std::fseek(m_file, static_cast<long>(bytes), SEEK_CUR) != 0) return false;
        m_left -= bytes;
        return true;
    }

    std::FILE* m_file;
    std::int64_t m_left = 0;
};

bool looks_like_a_model(std::filesystem::path const& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
    return file && ModelFileCheck(file.get()).run();
}

std::string decode_error(int code) {
    if (code == -1) return "Failed to calculate the spectrogram for some reason.";
    return "Generic whisper error. Varies depending on the function. Error code: " + std::to_string(code);
}

// whisper.cpp's context and decoding state, each freed once by its one owner.
struct ContextFree {
    void operator()(whisper_context* context) const { whisper_free(context); }
};
struct StateFree {
    void operator()(whisper_state* state) const { whisper_free_state(state); }
};
using ContextPtr = std::unique_ptr<whisper_context, ContextFree>;
using StatePtr = std::unique_ptr<whisper_state, StateFree>;

class WhisperDecoder final : public SpeechDecoder {
public:
    // `context` is the model's, which outlives its decoders (speech_engine.h).
    WhisperDecoder(whisper_context* context, StatePtr state) : m_context(context), m_state(std::move(state)) {}

    Result<void> decode(std::span<const float> samples) override {
        // whisper.cpp itself accepts an empty buffer; the empty recording is refused here.
        if (samples.empty()) return fail("Input sample buffer was empty.");
        whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        params.greedy.best_of = 1;
        params.language = "en";
        params.translate = false;
        params.print_special = false;
        params.print_progress = false;
        params.print_realtime = false;
        params.suppress_blank = true;
        int code = 0;
        try {
            code = whisper_full_with_state(m_context, m_state.get(), params, samples.data(),
                                           static_cast<int>(samples.size()));
        } catch (std::exception const& error) {
            return fail(std::string("whisper.cpp failed: ") + error.what());
        } catch (...) {
            return fail("whisper.cpp failed.");
        }
        if (code != 0) return fail(decode_error(code));
        return {};
    }

    int segment_count() override { return whisper_full_n_segments_from_state(m_state.get()); }

    Result<std::string> segment_text(int index) override {
        char const* text = whisper_full_get_segment_text_from_state(m_state.get(), index);
        if (text == nullptr) return fail("Whisper returned a null pointer.");
        return std::string(text);
    }

private:
    whisper_context* m_context;
    StatePtr m_state;
};

class WhisperModel final : public SpeechModel {
public:
    explicit WhisperModel(ContextPtr context) : m_context(std::move(context)) {}

    Result<std::unique_ptr<SpeechDecoder>> new_decoder() override {
        StatePtr state;
        try {
            state.reset(whisper_init_state(m_context.get()));
        } catch (...) {
            state.reset();
        }
        if (!state) return fail(std::string(kNoState));
        return std::make_unique<WhisperDecoder>(m_context.get(), std::move(state));
    }

private:
    ContextPtr m_context;
};

static_assert(!std::is_copy_constructible_v<WhisperModel> && !std::is_copy_constructible_v<WhisperDecoder>,
              "a context or state has one owner");

}  // namespace

Result<std::unique_ptr<SpeechModel>> WhisperEngine::load(std::filesystem::path const& model_file) {
    // Set at the first load, which is the first call into whisper.cpp: the engine is made at start-up,
    // and setting them there brought the libraries' code into memory for nothing.
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        whisper_log_set(log_errors_only, nullptr);
        ggml_log_set(log_errors_only, nullptr);
    });
    if (!looks_like_a_model(model_file)) return fail(std::string(kNoContext));
    // The matrix products need OpenBLAS and the threads OpenMP's runtime, opened here the first
    // time; without them no context is made.
    if (!openblas_available() || !openmp_available()) return fail(std::string(kNoContext));
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = false;
    params.flash_attn = false;
    ContextPtr context;
    try {
        context.reset(whisper_init_from_file_with_params_no_state(model_file.c_str(), params));
    } catch (...) {
        context.reset();
    }
    if (!context) return fail(std::string(kNoContext));
    return std::make_unique<WhisperModel>(std::move(context));
}

}  // namespace dictation
