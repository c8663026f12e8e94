// The dictation engine: records the default microphone and turns the recording into English text
// on this computer with the voice model in the models folder.
//
//   auto dictation = dictation::Dictation::create(state_dir / "models");
//   TRY(dictation->start());                           // needs a verified model (status())
//   ... poll dictation->input_level() about every 100 ms ...
//   std::string text = TRY(dictation->stop_and_transcribe());
//
// Threads: every operation may be called from any thread. One audio worker thread, started by the
// constructor, alone opens, holds and closes the microphone stream and serves start, stop and
// cancel strictly one at a time in arrival order; each caller blocks on its own reply, except
// request_cancel(), which returns at once. The worker waits on the capture facility (which runs on
// a thread of its own) at most Options::audio_wait per call, so no request hangs behind a sound
// server that stopped answering. The decode runs on the caller's thread with a model loaded for
// that call only, so two transcriptions may run at once. input_level() never waits for the worker.
// Locks: `recording`, `live` and each sample buffer have one mutex each; only input_level() holds
// two, always `live` first and then the buffer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/base/guarded.h"
#include "core/base/result.h"
#include "core/base/unique_fd.h"
#include "core/fs/file_io.h"
#include "src/dictation/audio_host.h"
#include "src/dictation/download.h"
#include "src/dictation/speech_engine.h"

namespace dictation {

using tavrelin_core::Guarded;

// The voice model: the published base English whisper.cpp model. Its digest and source are build
// settings (TAVRELIN_VOICE_MODEL_SHA256, TAVRELIN_VOICE_MODEL_URL).
inline constexpr std::string_view kModelFileName = "ggml-base.en.bin";
inline constexpr std::uint64_t kModelBytes = 147'964'211;
extern std::string_view const kModelSha256;
extern std::string_view const kModelSourceUrl;
inline constexpr std::string_view kModelName = "Whisper Base English (local)";

// The identity a model file must have to be loaded; tests and benchmarks pass their own.
struct ModelIdentity {
    std::uint64_t size = kModelBytes;
    std::string sha256{kModelSha256};
};

// Where the model is downloaded from: HTTPS URLs tried in turn. The trust anchor (a CA file used in
// place of the system's) is only ever set by tests for their loopback servers.
struct ModelSource {
    std::vector<std::string> urls{std::string(kModelSourceUrl)};
    std::filesystem::path trust_anchor;
};

using download::DownloadProgress;

struct RecordedAudio {
    std::vector<float> samples;   // mono, at the capture rate
    std::uint32_t sample_rate = 0;
    // Set when the stream did not stop in time: the samples are those captured until then.
    std::optional<std::string> stream_error;
};

struct DictationStatus {
    std::string model_name;
    std::uint64_t model_bytes = 0;
    bool recording = false;
    bool model_installed = false;
    bool model_verified = false;
    bool test_passed = false;
    bool download_in_progress = false;
    // The stream error of the last stop whose stream did not stop in time (its samples were still
    // transcribed); none after any other stop and once a recording starts.
    std::optional<std::string> stream_error;
};

using SampleBuffer = Guarded<std::vector<float>>;

struct LiveRecording {
    std::shared_ptr<SampleBuffer> buffer;
    std::uint32_t sample_rate = 0;
};

namespace detail {
struct Channel;
}

class Dictation {
public:
    static constexpr std::string_view kStateName = "Dictation";
    static constexpr std::chrono::milliseconds kAudioWait{5000};

    struct Options {
        std::filesystem::path models_folder;
        std::shared_ptr<AudioHost> audio;
        std::shared_ptr<SpeechEngine> speech;
        ModelIdentity model;
        ModelSource source;
        // How long the worker waits for each call into the capture facility; a call that takes
        // longer ends its request with the facility's text for a device that is gone.
        std::chrono::milliseconds audio_wait = kAudioWait;
    };

    // Starts the audio worker; if the thread cannot be started the process stops with
    // "failed to spawn thread". Creates no folder and touches no file.
    explicit Dictation(Options options);
    // The program's engine: PortAudio capture and whisper.cpp.
    [[nodiscard]] static std::shared_ptr<Dictation> create(std::filesystem::path models_folder);
    // The same with another model identity and source (test builds only).
    [[nodiscard]] static std::shared_ptr<Dictation> create(std::filesystem::path models_folder, ModelIdentity model,
                                                           ModelSource source);
    // Closes the request channel and joins the worker, which first ends the request in hand and
    // destroys an open recording, each waiting on the capture facility at most the audio wait. The
    // program's handle goes with the application's state once the event loop has ended and the
    // pools are joined, so no event or task waits for it.
    ~Dictation();
    Dictation(Dictation const&) = delete;
    Dictation& operator=(Dictation const&) = delete;

    [[nodiscard]] Result<void> start();
    [[nodiscard]] Result<std::string> stop_and_transcribe();
    // Discards an open recording; waits for the worker, at most about the audio wait.
    void cancel();
    // Discards an open recording without waiting: the status and the level drop it at once and
    // the worker destroys it in turn. For the main thread.
    void request_cancel();
    [[nodiscard]] float input_level() const;
    // Never fails and never hashes: file metadata, the marker and the flags.
    [[nodiscard]] DictationStatus status() const;

    // Hashes the model and, when it is the expected file, writes its verification marker.
    [[nodiscard]] Result<void> verify_default_model();
    // Records that the voice-input test succeeded ("ready"); needs a verified model.
    [[nodiscard]] Result<void> mark_test_passed();
    // Stops a running download at its next check, discards a recording, and removes the model, the
    // partial file and both markers, in that order. Does not wait for the download to end.
    [[nodiscard]] Result<void> delete_default_model();
    // Asks a running download to stop; without one it has no effect.
    void cancel_model_download();
    // Downloads, checks and installs the model unless it is already verified; one at a time.
    // `progress` runs on the calling thread, in order.
    [[nodiscard]] Result<void> install_default_model_with_progress(download::ProgressCallback const& progress);

    std::filesystem::path const& model_path() const { return m_model_path; }
    std::filesystem::path const& verified_path() const { return m_verified_path; }
    std::filesystem::path const& ready_path() const { return m_ready_path; }
    // The model path with the extension "bin.part".
    std::filesystem::path partial_path() const;

private:
    [[nodiscard]] Result<RecordedAudio> request_stop();
    [[nodiscard]] Result<std::string> transcribe(RecordedAudio const& audio) const;
    [[nodiscard]] bool model_verified() const;
    [[nodiscard]] bool model_verified(int folder) const;
    // The models folder (tavrelin_core::open_own_folder, a failed open named by folder_error_text);
    // every operation on the model's files names them from it.
    [[nodiscard]] std::expected<tavrelin_core::UniqueFd, tavrelin_core::OwnFolderError> open_models_folder() const;
    [[nodiscard]] std::string folder_error_text(int error_number) const;
    [[nodiscard]] download::FileAt file_at(int folder, std::filesystem::path const& path) const;
    [[nodiscard]] Result<void> install_steps(download::ProgressCallback const& progress);
    [[nodiscard]] Result<void> download_and_install(int folder, download::FileAt const& partial,
                                                    download::ProgressCallback const& progress);
    void stop_running_download();

    std::shared_ptr<detail::Channel> m_requests;
    std::filesystem::path m_models_folder;
    std::filesystem::path m_model_path;
    std::filesystem::path m_verified_path;
    std::filesystem::path m_ready_path;
    std::shared_ptr<Guarded<bool>> m_recording;
    std::shared_ptr<Guarded<std::optional<LiveRecording>>> m_live;
    Guarded<std::optional<std::string>> m_stream_error;
    std::atomic<bool> m_downloading{false};
    std::atomic<bool> m_cancel_download{false};
    std::shared_ptr<SpeechEngine> m_speech;
    ModelIdentity m_model;
    ModelSource m_source;
    // The running install's stop source: a cancellation also ends its request in flight at once,
    // instead of after the read in progress. Held only to swap or signal it, never during work.
    std::mutex m_download_stop_mutex;
    std::optional<std::stop_source> m_download_stop;
    // The audio worker: started last by the constructor, joined by the destructor.
    std::thread m_worker;
};

// Down-mixes interleaved samples into `buffer`: the mean of each frame of `channels` samples (at
// least 1), a shorter last frame divided by its own length. F32 as it is; I16 / 32767;
// U16 / 65535 * 2 - 1. Drops the data when the buffer's lock is poisoned.
void append_frames(SampleBuffer& buffer, SampleSlice slice, std::uint16_t channels);

// Linear interpolation to 16 kHz, without a low-pass filter; a copy when already 16 kHz.
// `rate` must be positive.
[[nodiscard]] std::vector<float> resample_mono(std::span<const float> input, std::uint32_t rate);

// 8 x RMS of the newest rate / 10 samples, clamped to 0..1; 0 for an empty buffer.
[[nodiscard]] float level_of(std::span<const float> samples, std::uint32_t rate);

// The transcript's message for bytes that are not valid UTF-8; none when valid.
[[nodiscard]] std::optional<std::string> utf8_error_text(std::string_view bytes);

// Writes the marker in place, never through a link or into a FIFO: `digest`, a line feed, the
// model's modification time in milliseconds, a line feed.
[[nodiscard]] Result<void> write_verification_marker(download::FileAt const& model, download::FileAt const& marker,
                                                     std::string_view digest);

}  // namespace dictation
