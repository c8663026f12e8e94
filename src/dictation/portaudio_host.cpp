/*
 * Implements PortAudioHost on PortAudio. default_input_device() opens a fresh, reference-counted
 * PortAudio session and wraps the default input device's index. The device and each stream it
 * builds hold that session by shared_ptr, so PortAudio stays initialised until the last of them is
 * destroyed. build_input_stream() opens a float32 callback stream whose Callbacks block hands each
 * interleaved buffer to on_data. When the stream stops without our own close, the same block
 * reports kDeviceGone to on_error. play() starts the stream, and error_text turns PortAudio's
 * error codes into the dictation messages.
 */
#include "src/dictation/portaudio_host.h"

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

namespace dictation {

using tavrelin_core::fail;

namespace {

// One reference to PortAudio's initialisation (Pa_Initialize and Pa_Terminate are counted).
class Session {
public:
    // Holds a reference only when Pa_Initialize succeeded, and the destructor terminates only
    // then, so a failed initialisation is never matched by a Pa_Terminate.
    Session() : m_ok(Pa_Initialize() == paNoError) {}
    ~Session() {
        if (m_ok) Pa_Terminate();
    }
    Session(Session const&) = delete;
    Session& operator=(Session const&) = delete;
    bool ok() const { return m_ok; }

private:
    bool m_ok;
};

// Vanished devices and rejected configurations get fixed texts. An unanticipated host error
// prefers the host API's own non-empty text. Every other code falls back to PortAudio's text for
// that code.
std::string error_text(PaError error) {
    if (error == paDeviceUnavailable) return std::string(kDeviceGone);
    if (error == paInvalidChannelCount || error == paInvalidSampleRate || error == paSampleFormatNotSupported) {
        return std::string(kStreamConfigUnsupported);
    }
    if (error == paUnanticipatedHostError) {
        PaHostErrorInfo const* info = Pa_GetLastHostErrorInfo();
        if (info != nullptr && info->errorText != nullptr && info->errorText[0] != '\0') {
            return backend_error(info->errorText);
        }
    }
    return backend_error(Pa_GetErrorText(error));
}

// Everything the audio thread touches; owned by the stream object, which closes the PortAudio
// stream (and so ends every callback) before releasing it.
struct Callbacks {
    DataCallback on_data;
    ErrorCallback on_error;
    // The number of samples per frame, which turns PortAudio's frame count into a span length.
    std::size_t channels = 1;
    // Set before the stream is aborted, so stream_finished can tell our own stop from a device
    // failure.
    std::atomic<bool> closing{false};
};

// Runs on PortAudio's audio thread. `frames` counts frames, not samples: 256 frames of stereo
// become a span of 512 interleaved floats. A null input or zero frames is skipped, and paContinue
// keeps the stream running.
int stream_data(void const* input, void*, unsigned long frames, PaStreamCallbackTimeInfo const*,
                PaStreamCallbackFlags, void* user) {
    auto* callbacks = static_cast<Callbacks*>(user);
    if (input != nullptr && frames > 0) {
        callbacks->on_data(std::span<const float>(static_cast<float const*>(input), frames * callbacks->channels));
    }
    return paContinue;
}

// Runs when the stream stops. Only our own close stops it on purpose; otherwise the device failed.
void stream_finished(void* user) {
    auto* callbacks = static_cast<Callbacks*>(user);
    if (!callbacks->closing) callbacks->on_error(std::string(kDeviceGone));
}

class PortAudioStream final : public InputStream {
public:
    PortAudioStream(std::shared_ptr<Session> session, std::unique_ptr<Callbacks> callbacks, PaStream* stream)
        : m_session(std::move(session)), m_callbacks(std::move(callbacks)), m_stream(stream) {}

    // Members are destroyed after this body in reverse order. The stream is closed first, then
    // Callbacks is freed, and m_session is released last, so Pa_Terminate never precedes
    // Pa_CloseStream.
    ~PortAudioStream() override {
        // Aborting and closing return only once the audio thread has left the callbacks.
        m_callbacks->closing = true;
        Pa_AbortStream(m_stream);
        Pa_CloseStream(m_stream);
    }
    PortAudioStream(PortAudioStream const&) = delete;
    PortAudioStream& operator=(PortAudioStream const&) = delete;

    Result<void> play() override {
        PaError error = Pa_StartStream(m_stream);
        if (error == paNoError) return {};
        // A start that finds the device gone answers kStreamDeviceGone rather than the kDeviceGone
        // that error_text would give.
        if (error == paDeviceUnavailable) return fail(std::string(kStreamDeviceGone));
        return fail(error_text(error));
    }

private:
    std::shared_ptr<Session> m_session;
    std::unique_ptr<Callbacks> m_callbacks;
    PaStream* m_stream;
};

class PortAudioDevice final : public InputDevice {
public:
    PortAudioDevice(std::shared_ptr<Session> session, PaDeviceIndex index)
        : m_session(std::move(session)), m_index(index) {}

    Result<InputConfig> default_input_config() override {
        PaDeviceInfo const* info = Pa_GetDeviceInfo(m_index);
        if (info == nullptr) return fail(std::string(kDeviceGone));
        // The negated comparison also rejects a NaN rate. Rates above 1 MHz and devices without
        // input channels are refused.
        if (info->maxInputChannels < 1 || !(info->defaultSampleRate >= 1.0) || info->defaultSampleRate > 1e6) {
            return fail(std::string(kStreamTypeUnsupported));
        }
        InputConfig config;
        // Desktop "default" devices announce dozens of channels; a microphone has one or two.
        config.channels = static_cast<std::uint16_t>(std::min(info->maxInputChannels, 2));
        config.sample_rate = static_cast<std::uint32_t>(std::lround(info->defaultSampleRate));
        config.format = SampleFormat::F32;
        return config;
    }

    Result<std::unique_ptr<InputStream>> build_input_stream(InputConfig const& config, DataCallback on_data,
                                                            ErrorCallback on_error) override {
        // Only float samples are requested, matching stream_data's cast of the input buffer to
        // float.
        if (config.format != SampleFormat::F32 || config.channels == 0) {
            return fail(std::string(kStreamConfigUnsupported));
        }
        PaDeviceInfo const* info = Pa_GetDeviceInfo(m_index);
        if (info == nullptr) return fail(std::string(kDeviceGone));
        PaStreamParameters input{};
        input.device = m_index;
        input.channelCount = config.channels;
        input.sampleFormat = paFloat32;
        input.suggestedLatency = info->defaultLowInputLatency;

        // Kept on the heap so the address PortAudio receives as user data stays the same when
        // ownership moves into the stream object.
        auto callbacks = std::make_unique<Callbacks>();
        callbacks->on_data = std::move(on_data);
        callbacks->on_error = std::move(on_error);
        callbacks->channels = config.channels;
        PaStream* stream = nullptr;
        PaError error = Pa_OpenStream(&stream, &input, nullptr, config.sample_rate, paFramesPerBufferUnspecified,
                                      paNoFlag, stream_data, callbacks.get());
        // On failure `callbacks` is freed here, which is fine because no stream exists that could
        // call into it.
        if (error != paNoError) return fail(error_text(error));
        // Registered before the stream object exists, so it is in place by the time play() can
        // start the stream.
        Pa_SetStreamFinishedCallback(stream, stream_finished);
        return std::make_unique<PortAudioStream>(m_session, std::move(callbacks), stream);
    }

private:
    std::shared_ptr<Session> m_session;
    PaDeviceIndex m_index;
};

}  // namespace

// Each call initialises PortAudio anew. If initialisation or the device lookup fails, null is
// returned, and the session is dropped, terminating PortAudio only if it had initialised.
std::unique_ptr<InputDevice> PortAudioHost::default_input_device() {
    auto session = std::make_shared<Session>();
    if (!session->ok()) return nullptr;
    PaDeviceIndex index = Pa_GetDefaultInputDevice();
    if (index == paNoDevice) return nullptr;
    return std::make_unique<PortAudioDevice>(std::move(session), index);
}

}  // namespace dictation
