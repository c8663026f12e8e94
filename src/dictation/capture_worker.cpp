#include "src/dictation/capture_worker.h"

#include <atomic>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/base/log.h"

namespace dictation {

using tavrelin_core::fail;

namespace {

constexpr std::string_view kStreamErrorPrefix = "[tavrelin-stt] microphone stream error: ";

void set_recording(WorkerState& worker, bool value) { dictation::set_recording(*worker.recording, value); }
void set_live(WorkerState& worker, std::optional<LiveRecording> value) { dictation::set_live(*worker.live, std::move(value)); }

void stream_error_callback(std::string const& error) {
    tavrelin_core::error_line(std::string(kStreamErrorPrefix) + error);
}

// On the audio thread: the whole slice of interleaved samples into the recording's buffer.
void stream_data_callback(SampleBuffer& buffer, SampleSlice slice, std::uint16_t channels) {
    append_frames(buffer, slice, channels);
}

// The input stream with the device's channel count, rate and default buffer size, feeding `buffer`.
Result<std::unique_ptr<InputStream>> build_stream(InputDevice& device, InputConfig const& config,
                                                  std::shared_ptr<SampleBuffer> const& buffer) {
    std::uint16_t const channels = config.channels;
    return device.build_input_stream(
        config, [buffer, channels](SampleSlice slice) { stream_data_callback(*buffer, slice, channels); },
        stream_error_callback);
}

// The steps of a start that wait on the audio host, so a start that ran out of time says which
// step the host did not answer.
enum class StartStep { Device, Config, Build, Play };

struct Started {
    std::unique_ptr<InputStream> stream;
    std::uint32_t sample_rate = 0;
};

// On the audio host's thread: the device, its configuration, the stream, playing it.
Result<Started> open_microphone(AudioHost& audio, std::shared_ptr<SampleBuffer> const& buffer,
                                std::atomic<StartStep>& step) {
    std::unique_ptr<InputDevice> device = audio.default_input_device();
    if (!device) return fail("No microphone is available. Check your system sound settings.");
    step = StartStep::Config;
    auto config = device->default_input_config();
    if (!config) return fail("Could not open the microphone: " + config.error());
    switch (config->format) {
        case SampleFormat::F32:
        case SampleFormat::I16:
        case SampleFormat::U16:
            break;
        default:
            return fail("Unsupported microphone sample format: " + std::string(sample_format_name(config->format)));
    }
    step = StartStep::Build;
    auto stream = build_stream(*device, *config, buffer);
    if (!stream) return fail("Could not create microphone stream: " + stream.error());
    step = StartStep::Play;
    if (auto played = (*stream)->play(); !played) {
        stream->reset();
        return fail("Could not start microphone recording: " + played.error());
    }
    return Started{std::move(*stream), config->sample_rate};
}

// The answer of a start whose host did not answer in time: the step's message with the
// facility's text for a device that is gone.
std::string start_timed_out(StartStep step) {
    switch (step) {
        case StartStep::Device:
        case StartStep::Config: return "Could not open the microphone: " + std::string(kDeviceGone);
        case StartStep::Build: return "Could not create microphone stream: " + std::string(kDeviceGone);
        case StartStep::Play: return "Could not start microphone recording: " + std::string(kStreamDeviceGone);
    }
    return "Could not open the microphone: " + std::string(kDeviceGone);
}

Result<void> serve_start(WorkerState& worker, AudioHostThread& host) {
    if (worker.open) return fail("Dictation is already recording.");
    auto buffer = std::make_shared<SampleBuffer>();
    auto step = std::make_shared<std::atomic<StartStep>>(StartStep::Device);
    auto started = host.run_bounded<Result<Started>>(
        [audio = worker.audio, buffer, step] { return open_microphone(*audio, buffer, *step); }, WhenStuck::Drop);
    if (!started) return fail(start_timed_out(step->load()));
    if (!*started) return std::unexpected(std::move(started->error()));
    set_live(worker, LiveRecording{buffer, (*started)->sample_rate});
    worker.open = Recording{std::make_shared<std::unique_ptr<InputStream>>(std::move((*started)->stream)), buffer,
                            (*started)->sample_rate};
    set_recording(worker, true);
    return {};
}

// Destroys the recording's stream on the host's thread; false when the host did not answer in
// time, which is reported as the stream's error. The stream is then destroyed there later: the
// worker never holds the last reference.
bool close_stream(Recording& recording, AudioHostThread& host) {
    auto stream = std::move(recording.stream);
    bool const closed = host.run_bounded<bool>(
                                [stream] {
                                    stream->reset();
                                    return true;
                                },
                                WhenStuck::Queue)
                            .has_value();
    if (!closed) stream_error_callback(std::string(kDeviceGone));
    return closed;
}

Result<RecordedAudio> serve_stop(WorkerState& worker, AudioHostThread& host) {
    set_live(worker, std::nullopt);
    Result<RecordedAudio> reply = fail("Dictation is not recording.");
    if (worker.open) {
        Recording recording = std::move(*worker.open);
        worker.open.reset();
        // Capture ends; no callback runs after this. A host that does not answer keeps what was
        // captured until now, with the stream's error: the copy is taken under the buffer's lock,
        // and whatever a late callback still appends is not used.
        bool const closed = close_stream(recording, host);
        reply = recording.buffer->with_lock_or<Result<RecordedAudio>>(
            fail("Could not read the recorded audio."), [&](std::vector<float>& samples) {
                return RecordedAudio{samples, recording.sample_rate, std::nullopt};
            });
        if (reply && !closed) reply->stream_error = "Microphone stream error: " + std::string(kDeviceGone);
    }
    set_recording(worker, false);
    return reply;
}

void serve_cancel(WorkerState& worker, AudioHostThread& host) {
    set_live(worker, std::nullopt);
    if (worker.open) {
        Recording recording = std::move(*worker.open);
        worker.open.reset();
        (void)close_stream(recording, host);
    }
    set_recording(worker, false);
}

// The worker loop: serves each request completely before taking the next; ends when the channel
// closes, destroying an open recording first.
void capture_worker(WorkerState& worker) {
    AudioHostThread& host = *worker.host;
    while (std::unique_ptr<Command> command = worker.requests->receive()) {
        // A reply nobody waits for any more is dropped.
        std::visit(
            [&](auto& request) {
                using T = std::decay_t<decltype(request)>;
                if constexpr (std::is_same_v<T, StartRequest>) {
                    request.reply.send(serve_start(worker, host));
                } else if constexpr (std::is_same_v<T, StopRequest>) {
                    request.reply.send(serve_stop(worker, host));
                } else {
                    serve_cancel(worker, host);
                    request.reply.send(true);
                }
            },
            *command);
    }
    if (worker.open) (void)close_stream(*worker.open, host);
}

}  // namespace

// Writes to the shared flags are skipped when their lock is poisoned.
void set_recording(Guarded<bool>& flag, bool value) {
    (void)flag.with_lock_or(false, [&](bool& recording) {
        recording = value;
        return true;
    });
}
void set_live(Guarded<std::optional<LiveRecording>>& shared, std::optional<LiveRecording> value) {
    (void)shared.with_lock_or(false, [&](std::optional<LiveRecording>& live) {
        live = std::move(value);
        return true;
    });
}

void audio_worker_thread(WorkerState worker) { capture_worker(worker); }

}  // namespace dictation
