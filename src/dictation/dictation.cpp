/*
 * Implements the recording side of Dictation. The constructor derives the model and marker paths
 * and starts the audio worker, which receives copies of the shared channel and flags. start, stop
 * and cancel are sent to that worker over the request channel and each waits for its one answer,
 * except request_cancel. input_level reads the shared live recording without going through the
 * channel. The stream error of the last stop is kept in m_stream_error, and only a successful
 * start clears it.
 */
#include "src/dictation/dictation.h"

#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/base/log.h"
#include "core/runtime/one_answer.h"
#include "src/dictation/capture_worker.h"
#include "src/dictation/portaudio_host.h"
#include "src/dictation/request_channel.h"
#include "src/dictation/whisper_engine.h"

namespace dictation {

using tavrelin_core::fail;

namespace {

constexpr std::string_view kNotVerified = "Set up and verify Voice Input in Settings first.";

}  // namespace

Dictation::Dictation(Options options)
    : m_requests(std::make_shared<detail::Channel>()),
      m_recording(std::make_shared<Guarded<bool>>(false)),
      m_live(std::make_shared<Guarded<std::optional<LiveRecording>>>()),
      m_speech(std::move(options.speech)),
      m_model(std::move(options.model)),
      m_source(std::move(options.source)) {
    m_models_folder = options.models_folder;
    m_model_path = options.models_folder / kModelFileName;
    // replace_extension swaps the final ".bin", so "ggml-base.en.bin" becomes
    // "ggml-base.en.bin.verified". The path is copied first because replace_extension changes the
    // path it is called on.
    m_verified_path = std::filesystem::path(m_model_path).replace_extension("bin.verified");
    m_ready_path = std::filesystem::path(m_model_path).replace_extension("bin.ready");
    try {
        auto host = std::make_unique<AudioHostThread>(options.audio_wait);
        // The worker is started in the body, after every member it shares has been built.
        // WorkerState copies the shared pointers, so the worker and this object hold the same
        // channel, recording flag and live slot.
        m_worker = std::thread(audio_worker_thread,
                               WorkerState{m_requests, std::move(options.audio), m_recording, m_live, std::move(host)});
    } catch (std::system_error const&) {
        tavrelin_core::error_line("failed to spawn thread");
        // A std::system_error from creating the thread is logged and ends the process.
        std::abort();
    }
}

std::shared_ptr<Dictation> Dictation::create(std::filesystem::path models_folder) {
    return create(std::move(models_folder), ModelIdentity{}, ModelSource{});
}

std::shared_ptr<Dictation> Dictation::create(std::filesystem::path models_folder, ModelIdentity model,
                                             ModelSource source) {
    return std::make_shared<Dictation>(Options{std::move(models_folder), std::make_shared<PortAudioHost>(),
                                               std::make_shared<WhisperEngine>(), std::move(model),
                                               std::move(source)});
}

Dictation::~Dictation() {
    // The channel must be closed before the join, because the worker serves requests until the
    // channel closes; joining first would wait forever.
    m_requests->close();
    m_worker.join();
}

Result<void> Dictation::start() {
    // Checked before any request is sent, so an unverified model never opens the microphone.
    if (!model_verified()) return fail(std::string(kNotVerified));
    auto started = ask_worker<StartRequest, void>(*m_requests);
    if (!started) return started;
    // Cleared only after the worker has started the recording, so a failed start keeps the
    // previous stop's stream error.
    m_stream_error.with_lock([](std::optional<std::string>& error) { error.reset(); });
    return {};
}

Result<RecordedAudio> Dictation::request_stop() { return ask_worker<StopRequest, RecordedAudio>(*m_requests); }

Result<std::string> Dictation::stop_and_transcribe() {
    auto stopped = request_stop();
    // Runs before the TRY, so a failed stop also clears the stored error instead of leaving an
    // older one.
    m_stream_error.with_lock([&](std::optional<std::string>& error) {
        error = stopped ? stopped->stream_error : std::nullopt;
    });
    // Below, a recording shorter than a quarter second gives an empty transcript without decoding.
    // For example, at 48000 Hz anything under 12000 samples returns "".
    RecordedAudio audio = TRY(std::move(stopped));
    // A rate of 0 cannot be resampled; such a recording is treated as too short.
    if (audio.sample_rate == 0 || audio.samples.size() < audio.sample_rate / 4) return std::string();
    return transcribe(audio);
}

void Dictation::request_cancel() {
    // Marked now, so the level meter and the status drop the recording at once; the worker
    // destroys it in turn.
    set_live(*m_live, std::nullopt);
    // The CancelRequest carries the sender of a OneAnswer that is destroyed at once, so nothing
    // waits for the worker's reply. A send to a closed channel is discarded.
    set_recording(*m_recording, false);
    (void)m_requests->send(CancelRequest{tavrelin_core::OneAnswer<bool>().sender()});
}

void Dictation::cancel() {
    tavrelin_core::OneAnswer<bool> answer;
    // When the channel is already closed the send fails, and the method returns at once instead of
    // waiting for an answer that will never come.
    if (!m_requests->send(CancelRequest{answer.sender()})) return;
    (void)answer.wait();
}

float Dictation::input_level() const {
    // Takes the live lock and then the buffer lock, in the order the header requires. A poisoned
    // lock or the lack of a recording gives 0.
    return m_live->with_lock_or(0.0f, [](std::optional<LiveRecording> const& live) {
        if (!live) return 0.0f;
        return live->buffer->with_lock_or(
            0.0f, [&](std::vector<float> const& samples) { return level_of(samples, live->sample_rate); });
    });
}

}  // namespace dictation
