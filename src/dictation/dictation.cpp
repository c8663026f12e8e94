#include "src/dictation/dictation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>

#include "build_config.h"
#include "core/base/log.h"
#include "core/base/time.h"
#include "core/fs/file_io.h"
#include "core/net/curl_client.h"
#include "core/fs/os_error.h"
#include "core/text/text.h"
#include "src/dictation/portaudio_host.h"
#include "src/dictation/whisper_engine.h"

namespace dictation {

std::string_view const kModelSha256 = TAVRELIN_VOICE_MODEL_SHA256;
std::string_view const kModelSourceUrl = TAVRELIN_VOICE_MODEL_URL;

using tavrelin_core::fail;
using tavrelin_core::os_error_text;

namespace {

constexpr std::string_view kNotVerified = "Set up and verify Voice Input in Settings first.";
constexpr std::string_view kWorkerGone = "Dictation is unavailable because its audio worker stopped.";
constexpr std::string_view kStreamErrorPrefix = "[tavrelin-stt] microphone stream error: ";

struct StartRequest {
    std::promise<Result<void>> reply;
};
struct StopRequest {
    std::promise<Result<RecordedAudio>> reply;
};
struct CancelRequest {
    std::promise<void> reply;
};
using Command = std::variant<StartRequest, StopRequest, CancelRequest>;

}  // namespace

namespace detail {

// An unbounded first-in first-out channel with one sender (the handle) and one receiver (the
// worker). close() is the sender going away: the receiver drains nothing more and ends.
struct Channel {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::unique_ptr<Command>> queue;
    bool closed = false;

    bool send(Command command) {
        std::lock_guard lock(mutex);
        if (closed) return false;
        queue.push_back(std::make_unique<Command>(std::move(command)));
        ready.notify_one();
        return true;
    }
    // The next request, or null once the channel has closed.
    std::unique_ptr<Command> receive() {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return closed || !queue.empty(); });
        if (queue.empty()) return nullptr;
        std::unique_ptr<Command> command = std::move(queue.front());
        queue.pop_front();
        return command;
    }
    void close() {
        std::lock_guard lock(mutex);
        closed = true;
        queue.clear();   // their requesters see a broken reply
        ready.notify_one();
    }
};

}  // namespace detail

namespace {

// Sends the worker a request that answers a Result and waits for it; a worker that has gone (or
// drops the request) answers kWorkerGone.
template <class Request, class T>
Result<T> ask_worker(detail::Channel& requests) {
    std::promise<Result<T>> reply;
    std::future<Result<T>> answer = reply.get_future();
    if (!requests.send(Request{std::move(reply)})) return fail(std::string(kWorkerGone));
    try {
        return answer.get();
    } catch (std::future_error const&) {
        return fail(std::string(kWorkerGone));
    }
}

// While a call into the host is stuck: whether a new one is dropped (an open) or still queued
// behind it, unawaited (a close: a stream is only ever destroyed on the host's thread).
enum class WhenStuck { Drop, Queue };

// The audio host's own thread: every call into the capture facility runs there, one at a time,
// and the worker waits for each at most a bound. A host that stops answering (a sound server that
// went away mid-recording) then costs one request that bound instead of hanging the worker and
// everyone queued behind it; while a call is still stuck, later ones are not waited for at all. A
// call that ends after its bound cleans up after itself there (a late stream is destroyed).
class AudioHostThread {
public:
    explicit AudioHostThread(std::chrono::milliseconds bound)
        : m_bound(bound), m_shared(std::make_shared<Shared>()), m_thread([shared = m_shared] { run(*shared); }) {}
    // The thread runs what is queued (a stream's destruction) and ends. It is joined unless a call
    // is still inside the capture facility past its bound: that call may never return (a sound
    // server that stopped answering), so its thread is left to end by itself once it does.
    ~AudioHostThread() {
        bool stuck = false;
        {
            std::lock_guard lock(m_shared->mutex);
            m_shared->closed = true;
            stuck = m_shared->busy;
            m_shared->ready.notify_one();
        }
        if (stuck) m_thread.detach();
        else m_thread.join();
    }
    AudioHostThread(AudioHostThread const&) = delete;
    AudioHostThread& operator=(AudioHostThread const&) = delete;

    // The call's result, or nothing when it did not end within the bound or an earlier call is
    // still stuck. `call` must own everything it touches.
    template <class T>
    std::optional<T> run_bounded(std::function<T()> call, WhenStuck when_stuck) {
        // The answer's slot: under the shared mutex, either the worker takes the value or, once it
        // has given up, the host's thread destroys it itself.
        struct Slot {
            std::optional<T> value;
            bool abandoned = false;
        };
        auto slot = std::make_shared<Slot>();
        Shared& shared = *m_shared;
        std::unique_lock lock(shared.mutex);
        bool const stuck = shared.busy;
        if (stuck && when_stuck == WhenStuck::Drop) return std::nullopt;
        shared.busy = true;
        shared.queue.push_back([slot, call = std::move(call), &shared] {
            std::optional<T> value(call());
            std::lock_guard done(shared.mutex);
            shared.busy = false;
            if (!slot->abandoned) slot->value = std::move(value);
            shared.answered.notify_all();
            // An abandoned value is destroyed here, on this thread, once the lock is released.
        });
        shared.ready.notify_one();
        if (stuck || !shared.answered.wait_for(lock, m_bound, [&] { return slot->value.has_value(); })) {
            slot->abandoned = true;
            return std::nullopt;
        }
        return std::move(slot->value);
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable ready;
        std::condition_variable answered;
        std::deque<std::function<void()>> queue;
        bool busy = false;
        bool closed = false;
    };

    static void run(Shared& shared) {
        while (true) {
            std::function<void()> call;
            {
                std::unique_lock lock(shared.mutex);
                shared.ready.wait(lock, [&] { return shared.closed || !shared.queue.empty(); });
                if (shared.queue.empty()) return;
                call = std::move(shared.queue.front());
                shared.queue.pop_front();
            }
            call();
        }
    }

    std::chrono::milliseconds m_bound;
    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
};

// What the worker alone holds while recording.
struct Recording {
    std::shared_ptr<std::unique_ptr<InputStream>> stream;
    std::shared_ptr<SampleBuffer> buffer;
    std::uint32_t sample_rate = 0;
};

struct WorkerState {
    std::shared_ptr<detail::Channel> requests;
    std::shared_ptr<AudioHost> audio;
    std::shared_ptr<Guarded<bool>> recording;
    std::shared_ptr<Guarded<std::optional<LiveRecording>>> live;
    std::unique_ptr<AudioHostThread> host;
    std::optional<Recording> open = {};
};

// Writes to the shared flags are skipped when their lock is poisoned.
void set_recording(Guarded<bool>& flag, bool value) {
    if (flag.poisoned()) return;
    flag.with_lock([&](bool& recording) { recording = value; });
}
void set_live(Guarded<std::optional<LiveRecording>>& shared, std::optional<LiveRecording> value) {
    if (shared.poisoned()) return;
    shared.with_lock([&](std::optional<LiveRecording>& live) { live = std::move(value); });
}
void set_recording(WorkerState& worker, bool value) { set_recording(*worker.recording, value); }
void set_live(WorkerState& worker, std::optional<LiveRecording> value) { set_live(*worker.live, std::move(value)); }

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
        // set_value on a promise whose future is gone is fine: the reply is dropped.
        std::visit(
            [&](auto& request) {
                using T = std::decay_t<decltype(request)>;
                if constexpr (std::is_same_v<T, StartRequest>) {
                    request.reply.set_value(serve_start(worker, host));
                } else if constexpr (std::is_same_v<T, StopRequest>) {
                    request.reply.set_value(serve_stop(worker, host));
                } else {
                    serve_cancel(worker, host);
                    request.reply.set_value();
                }
            },
            *command);
    }
    if (worker.open) (void)close_stream(*worker.open, host);
}

void audio_worker_thread(WorkerState worker) { capture_worker(worker); }

template <class T>
float to_float(T value) {
    if constexpr (std::is_same_v<T, float>) {
        return value;
    } else if constexpr (std::is_same_v<T, std::int16_t>) {
        return static_cast<float>(value) / 32767.0f;
    } else {
        return static_cast<float>(value) / 65535.0f * 2.0f - 1.0f;
    }
}

template <class T>
void append_typed(std::vector<float>& out, std::span<const T> slice, std::size_t channels) {
    out.reserve(out.size() + slice.size() / channels);
    for (std::size_t start = 0; start < slice.size(); start += channels) {
        std::size_t const length = std::min(channels, slice.size() - start);
        float sum = 0.0f;
        for (std::size_t i = 0; i < length; ++i) sum += to_float(slice[start + i]);
        out.push_back(sum / static_cast<float>(length));
    }
}

// The value of an unsigned decimal integer (optional leading "+") that fits 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (char c : text) {
        if (!tavrelin_core::is_ascii_digit(c)) return std::nullopt;
        unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The metadata of the file `name` in `folder`, a link at that name followed.
std::optional<struct stat> stat_at(int folder, std::string const& name) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, 0) != 0) return std::nullopt;
    return info;
}

bool is_regular_at(int folder, std::string const& name) {
    auto info = stat_at(folder, name);
    return info && S_ISREG(info->st_mode);
}

// The modification time in whole milliseconds since the epoch; none before the epoch or past what
// 64 bits hold, which no marker can then match.
std::optional<std::uint64_t> millis_of(struct stat const& info) {
    if (info.st_mtim.tv_sec < 0) return std::nullopt;
    std::uint64_t const millis = tavrelin_core::unix_ms(info.st_mtim);
    if (millis == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return millis;
}

std::string name_of(std::filesystem::path const& path) { return path.filename().string(); }

// Why a state file of the model could not be opened for writing, naming it when it is of the
// wrong kind.
std::string written_file_error(download::FileAt const& file, tavrelin_core::ReadError const& error) {
    using Kind = tavrelin_core::ReadError::Kind;
    if (error.kind == Kind::NotRegular || error.kind == Kind::HardLinked)
        return tavrelin_core::read_error_text(tavrelin_core::path_text(file.shown), error, 0);
    return download::file_error_text(file.shown, error.error_number);
}

}  // namespace

std::string_view sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::F32: return "F32";
        case SampleFormat::I16: return "I16";
        case SampleFormat::U16: return "U16";
        case SampleFormat::I8: return "I8";
        case SampleFormat::I32: return "I32";
        case SampleFormat::I64: return "I64";
        case SampleFormat::U8: return "U8";
        case SampleFormat::U32: return "U32";
        case SampleFormat::U64: return "U64";
        case SampleFormat::F64: return "F64";
    }
    return "unknown";
}

std::string backend_error(std::string_view description) {
    return "A backend-specific error has occurred: " + std::string(description);
}

void append_frames(SampleBuffer& buffer, SampleSlice slice, std::uint16_t channels) {
    if (buffer.poisoned()) return;
    std::size_t const frame = std::max<std::size_t>(channels, 1);
    buffer.with_lock([&](std::vector<float>& samples) {
        std::visit([&](auto typed) { append_typed(samples, typed, frame); }, slice);
    });
}

std::vector<float> resample_mono(std::span<const float> input, std::uint32_t rate) {
    constexpr std::uint32_t kTarget = 16'000;
    if (rate == kTarget) return {input.begin(), input.end()};
    std::uint64_t const n = input.size();
    double const ratio = static_cast<double>(rate) / kTarget;
    std::uint64_t const m = n * kTarget / rate;
    std::vector<float> output(m);
    for (std::uint64_t i = 0; i < m; ++i) {
        double const position = ratio * static_cast<double>(i);
        auto const k = static_cast<std::uint64_t>(std::floor(position));
        std::uint64_t const next = std::min(k + 1, n - 1);
        auto const f = static_cast<float>(position - static_cast<double>(k));
        output[i] = (1.0f - f) * input[k] + input[next] * f;
    }
    return output;
}

float level_of(std::span<const float> samples, std::uint32_t rate) {
    std::size_t const window = std::max<std::uint32_t>(rate / 10, 1);
    if (samples.empty()) return 0.0f;
    std::size_t const count = std::min(window, samples.size());
    float sum = 0.0f;
    for (float sample : samples.subspan(samples.size() - count)) sum += sample * sample;
    float const level = 8.0f * std::sqrt(sum / static_cast<float>(count));
    return std::clamp(level, 0.0f, 1.0f);
}

std::optional<std::string> utf8_error_text(std::string_view bytes) {
    auto const error = tavrelin_core::utf8_error(bytes);
    if (!error) return std::nullopt;
    std::string text = "Invalid UTF-8 detected in a string from Whisper. Index: " + std::to_string(error->valid_up_to);
    if (error->error_length) text += ", Length: " + std::to_string(*error->error_length);
    return text + ".";
}

Dictation::Dictation(Options options)
    : m_requests(std::make_shared<detail::Channel>()),
      m_recording(std::make_shared<Guarded<bool>>(false)),
      m_live(std::make_shared<Guarded<std::optional<LiveRecording>>>()),
      m_speech(std::move(options.speech)),
      m_model(std::move(options.model)),
      m_source(std::move(options.source)) {
    m_models_folder = options.models_folder;
    m_model_path = options.models_folder / kModelFileName;
    m_verified_path = std::filesystem::path(m_model_path).replace_extension("bin.verified");
    m_ready_path = std::filesystem::path(m_model_path).replace_extension("bin.ready");
    try {
        auto host = std::make_unique<AudioHostThread>(options.audio_wait);
        m_worker = std::thread(audio_worker_thread,
                               WorkerState{m_requests, std::move(options.audio), m_recording, m_live, std::move(host)});
    } catch (std::system_error const&) {
        tavrelin_core::error_line("failed to spawn thread");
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
    m_requests->close();
    m_worker.join();
}

Result<void> Dictation::start() {
    if (!model_verified()) return fail(std::string(kNotVerified));
    auto started = ask_worker<StartRequest, void>(*m_requests);
    if (!started) return started;
    m_stream_error.with_lock([](std::optional<std::string>& error) { error.reset(); });
    return {};
}

Result<RecordedAudio> Dictation::request_stop() { return ask_worker<StopRequest, RecordedAudio>(*m_requests); }

Result<std::string> Dictation::stop_and_transcribe() {
    auto stopped = request_stop();
    m_stream_error.with_lock([&](std::optional<std::string>& error) {
        error = stopped ? stopped->stream_error : std::nullopt;
    });
    RecordedAudio audio = TRY(std::move(stopped));
    // A rate of 0 cannot be resampled; such a recording is treated as too short.
    if (audio.sample_rate == 0 || audio.samples.size() < audio.sample_rate / 4) return std::string();
    return transcribe(audio);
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

void Dictation::request_cancel() {
    // Marked now, so the level meter and the status drop the recording at once; the worker
    // destroys it in turn.
    set_live(*m_live, std::nullopt);
    set_recording(*m_recording, false);
    std::promise<void> unread;
    (void)m_requests->send(CancelRequest{std::move(unread)});
}

void Dictation::cancel() {
    std::promise<void> reply;
    std::future<void> answer = reply.get_future();
    if (!m_requests->send(CancelRequest{std::move(reply)})) return;
    try {
        answer.get();
    } catch (std::future_error const&) {
    }
}

float Dictation::input_level() const {
    return m_live->with_lock_or(0.0f, [](std::optional<LiveRecording> const& live) {
        if (!live) return 0.0f;
        return live->buffer->with_lock_or(
            0.0f, [&](std::vector<float> const& samples) { return level_of(samples, live->sample_rate); });
    });
}

bool Dictation::model_verified(int folder) const {
    auto model = stat_at(folder, std::string(kModelFileName));
    if (!model || !S_ISREG(model->st_mode) || static_cast<std::uint64_t>(model->st_size) != m_model.size) return false;
    // Followed like the model, but never a FIFO or device, and bounded: a marker is ~80 bytes.
    tavrelin_core::ReadOptions options;
    options.at = folder;
    options.waiting = tavrelin_core::ReadOptions::Waiting::NonBlocking;
    options.regular_only = true;
    options.single_link = true;
    options.max_bytes = 64 * 1024;
    auto marker = tavrelin_core::read_whole(name_of(m_verified_path), options);
    if (!marker || !tavrelin_core::is_valid_utf8(*marker)) return false;
    // Lines end at a line feed; a carriage return before one is not part of the line.
    std::string_view rest = *marker;
    using tavrelin_core::CarriageReturn;
    auto digest = tavrelin_core::next_line(rest, CarriageReturn::DropBeforeLf);
    if (!digest || *digest != m_model.sha256) return false;
    auto millis_line = tavrelin_core::next_line(rest, CarriageReturn::DropBeforeLf);
    if (!millis_line) return false;
    auto millis = parse_u64(*millis_line);
    auto modified = millis_of(*model);
    return millis && modified && *millis == *modified;
}

bool Dictation::model_verified() const {
    auto folder = open_models_folder();
    return folder && model_verified(folder->get());
}

std::expected<tavrelin_core::UniqueFd, Dictation::FolderError> Dictation::open_models_folder() const {
    auto folder = tavrelin_core::open_folder_no_follow(AT_FDCWD, m_models_folder);
    if (!folder) return std::unexpected(FolderError{folder.error(), folder_error_text(folder.error())});
    if (auto made = tavrelin_core::make_folder_private(folder->get(), m_models_folder); !made)
        return std::unexpected(FolderError{0, std::move(made.error())});
    return std::move(*folder);
}

std::string Dictation::folder_error_text(int error_number) const {
    if (error_number == ENOTDIR) return tavrelin_core::path_text(m_models_folder) + " is not a folder";
    return download::file_error_text(m_models_folder, error_number);
}

download::FileAt Dictation::file_at(int folder, std::filesystem::path const& path) const {
    return {folder, name_of(path), path};
}

DictationStatus Dictation::status() const {
    DictationStatus status;
    status.model_name = std::string(kModelName);
    status.model_bytes = m_model.size;
    status.recording = m_recording->with_lock_or(false, [](bool value) { return value; });
    // A models folder that cannot be opened (absent, or a link to elsewhere) holds no model.
    if (auto folder = open_models_folder()) {
        status.model_installed = is_regular_at(folder->get(), std::string(kModelFileName));
        status.model_verified = model_verified(folder->get());
        status.test_passed = status.model_verified && is_regular_at(folder->get(), name_of(m_ready_path));
    }
    status.download_in_progress = m_downloading.load();
    status.stream_error = m_stream_error.with_lock_or(std::optional<std::string>(),
                                                      [](std::optional<std::string> const& error) { return error; });
    return status;
}

Result<void> write_verification_marker(download::FileAt const& model, download::FileAt const& marker,
                                       std::string_view digest) {
    auto const info = stat_at(model.folder, model.name);
    auto const millis = info ? millis_of(*info) : std::nullopt;
    if (!millis) return fail("Could not read the installed voice model timestamp.");
    std::string const text = std::string(digest) + "\n" + std::to_string(*millis) + "\n";
    auto file = tavrelin_core::open_regular_for_writing(marker.folder, marker.name, tavrelin_core::WriteMode::Truncate,
                                                        tavrelin_core::CreateFile::Yes, 0666);
    if (!file) return fail("Could not record voice model verification: " + written_file_error(marker, file.error()));
    int error = tavrelin_core::write_all(file->get(), text);
    if (error == 0) error = file->close();
    if (error != 0) return fail("Could not record voice model verification: " + os_error_text(error));
    return {};
}

std::filesystem::path Dictation::partial_path() const {
    return std::filesystem::path(m_model_path).replace_extension("bin.part");
}

Result<void> Dictation::verify_default_model() {
    auto folder = open_models_folder();
    if (!folder) return fail("Could not read the local voice model: " + folder.error().text);
    download::ModelFile const model{m_model.sha256, m_model.size};
    if (auto verified = model.verify(file_at(folder->get(), m_model_path)); !verified)
        return fail(verified.error().text());
    return write_verification_marker(file_at(folder->get(), m_model_path), file_at(folder->get(), m_verified_path),
                                     m_model.sha256);
}

Result<void> Dictation::mark_test_passed() {
    auto folder = open_models_folder();
    if (!folder || !model_verified(folder->get())) return fail("Verify the local voice model before testing it.");
    auto const ready = file_at(folder->get(), m_ready_path);
    auto file = tavrelin_core::open_regular_for_writing(ready.folder, ready.name, tavrelin_core::WriteMode::Truncate,
                                                        tavrelin_core::CreateFile::Yes, 0666);
    if (!file) return fail("Could not save the voice input test result: " + written_file_error(ready, file.error()));
    int error = tavrelin_core::write_all(file->get(), std::string_view("ready"));
    if (error == 0) error = file->close();
    if (error != 0) return fail("Could not save the voice input test result: " + os_error_text(error));
    return {};
}

void Dictation::stop_running_download() {
    m_cancel_download.store(true);
    std::lock_guard lock(m_download_stop_mutex);
    if (m_download_stop) m_download_stop->request_stop();
}

void Dictation::cancel_model_download() { stop_running_download(); }

Result<void> Dictation::delete_default_model() {
    stop_running_download();
    cancel();
    auto folder = open_models_folder();
    if (!folder && folder.error().error_number == ENOENT) return {};   // no folder, no files
    if (!folder) return fail("Could not remove " + m_model_path.string() + ": " + folder.error().text);
    for (auto const& path : {m_model_path, partial_path(), m_verified_path, m_ready_path}) {
        std::string const name = name_of(path);
        if (!stat_at(folder->get(), name)) continue;   // nothing there (or unreadable): skipped
        if (::unlinkat(folder->get(), name.c_str(), 0) != 0 && errno != ENOENT)
            return fail("Could not remove " + path.string() + ": " + os_error_text(errno));
    }
    return {};
}

Result<void> Dictation::install_default_model_with_progress(download::ProgressCallback const& progress) {
    if (status().model_verified) return {};
    bool expected = false;
    if (!m_downloading.compare_exchange_strong(expected, true)) return fail("The local voice model is already downloading.");
    m_cancel_download.store(false);
    Result<void> result = install_steps(progress);
    {
        std::lock_guard lock(m_download_stop_mutex);
        m_download_stop.reset();
    }
    m_cancel_download.store(false);
    m_downloading.store(false);
    return result;
}

Result<void> Dictation::install_steps(download::ProgressCallback const& progress) {
    std::filesystem::path const folder_path = m_model_path.parent_path();
    if (folder_path.empty()) return fail("Could not determine the local model directory.");
    // Its parents as the user's own folders; the models folder itself private from the start.
    std::error_code error;
    if (folder_path.has_parent_path()) std::filesystem::create_directories(folder_path.parent_path(), error);
    if (!error && ::mkdir(folder_path.c_str(), 0700) != 0 && errno != EEXIST) error.assign(errno, std::generic_category());
    // Every file of the model is named from this handle: a models folder that is a link to
    // elsewhere or another user's is refused, and one swapped for a link later cannot redirect a
    // write or a removal.
    auto folder = open_models_folder();
    if (!folder) {
        // Something other than our folder in its place is named; else the creation's own failure.
        auto const number = folder.error().error_number;
        bool const wrong_kind = number == 0 || number == ELOOP || number == ENOTDIR;
        return fail("Could not create model directory: " +
                    (wrong_kind || !error ? folder.error().text : os_error_text(error.value())));
    }
    auto const partial = file_at(folder->get(), partial_path());
    return download::cleanup_failed_download(partial, download_and_install(folder->get(), partial, progress));
}

Result<void> Dictation::download_and_install(int folder, download::FileAt const& partial,
                                            download::ProgressCallback const& progress) {
    std::stop_source stop;
    {
        std::lock_guard lock(m_download_stop_mutex);
        m_download_stop = stop;
    }
    // A cancellation that came before the stop source was in place is seen by the flag.
    if (m_cancel_download.load()) stop.request_stop();
    tavrelin_core::net::CurlClientOptions options;
    options.connect_timeout = std::chrono::seconds(30);
    options.stall_timeout = std::chrono::seconds(30);
    options.stop = stop.get_token();
    options.redirects = tavrelin_core::net::RedirectPolicy::follow_https(10);
    options.schemes = tavrelin_core::net::Schemes::HttpsOnly;
    options.trust_anchor = m_source.trust_anchor;
    auto client = tavrelin_core::net::CurlHttpClient::create(std::move(options));
    if (!client) return fail("Could not download the local voice model: " + client.error());

    download::ModelFile const model{m_model.sha256, m_model.size};
    TRY(download::download_model(**client, m_source.urls, partial, model, m_cancel_download, progress));
    if (m_cancel_download.load()) return fail(std::string(download::kCanceledText));

    auto const model_file = file_at(folder, m_model_path);
    if (stat_at(folder, model_file.name) && ::unlinkat(folder, model_file.name.c_str(), 0) != 0)
        return fail("Could not replace the local voice model: " + download::file_error_text(m_model_path, errno));
    if (::renameat(folder, partial.name.c_str(), folder, model_file.name.c_str()) != 0)
        return fail("Could not install the local voice model: " + download::file_error_text(m_model_path, errno));
    TRY(write_verification_marker(model_file, file_at(folder, m_verified_path), m_model.sha256));
    // A new model has to pass the voice-input test again.
    ::unlinkat(folder, name_of(m_ready_path).c_str(), 0);
    progress(DownloadProgress{m_model.size, m_model.size});
    return {};
}

}  // namespace dictation
