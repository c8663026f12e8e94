// The recording into text: the model loaded from the models folder for this call only, the
// decode, and the transcript's checks.
#include <fcntl.h>
#include <sys/stat.h>

#include "core/base/unique_fd.h"
#include "core/text/text.h"
#include "src/dictation/dictation.h"

namespace dictation {

using tavrelin_core::fail;

std::optional<std::string> utf8_error_text(std::string_view bytes) {
    auto const error = tavrelin_core::utf8_error(bytes);
    if (!error) return std::nullopt;
    std::string text = "Invalid UTF-8 detected in a string from Whisper. Index: " + std::to_string(error->valid_up_to);
    if (error->error_length) text += ", Length: " + std::to_string(*error->error_length);
    return text + ".";
}

Result<std::string> Dictation::transcribe(RecordedAudio const& audio) const {
    std::vector<float> const samples = resample_mono(audio.samples, audio.sample_rate);
    constexpr std::string_view kNotInstalled = "The local voice model is not installed yet.";
    auto folder = open_models_folder();
    if (!folder) return fail(std::string(kNotInstalled));
    // The file checked is the file loaded: whisper.cpp opens it again through this descriptor.
    tavrelin_core::UniqueFd file(::openat(folder->get(), std::string(kModelFileName).c_str(),
                                          O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return fail(std::string(kNotInstalled));
    if (!tavrelin_core::is_valid_utf8(m_model_path.native())) {
        return fail("The local voice model path is not valid text.");
    }
    // A file of any other size is not the model: whisper.cpp is never handed it, since some
    // damaged files make it abort the process.
    auto const size = static_cast<std::uint64_t>(info.st_size);
    if (size != m_model.size) {
        return fail("Could not load the local voice model: the file has " + std::to_string(size) +
                    " bytes instead of " + std::to_string(m_model.size) + ".");
    }

    auto model = m_speech->load("/proc/self/fd/" + std::to_string(file.get()));
    if (!model) return fail("Could not load the local voice model: " + model.error());
    auto decoder = (*model)->new_decoder();
    if (!decoder) return fail("Could not prepare transcription: " + decoder.error());
    if (auto decoded = (*decoder)->decode(samples); !decoded) {
        return fail("Could not transcribe the recording: " + decoded.error());
    }
    std::string text;
    int const segments = (*decoder)->segment_count();
    for (int index = 0; index < segments; ++index) {
        auto segment = (*decoder)->segment_text(index);
        if (!segment) return fail("Could not read the transcript: " + segment.error());
        if (auto invalid = utf8_error_text(*segment)) return fail("Could not read the transcript: " + *invalid);
        text += *segment;
    }
    // The decoder is destroyed before the model (declaration order), freeing state then context.
    return std::string(tavrelin_core::trim_unicode(text));
}

}  // namespace dictation
