// Fakes of the microphone facility and of the speech recogniser, scripted by each test. The fake
// microphone delivers samples when the test pushes them (from the test's thread, standing in for
// the audio thread) and counts what the engine asked of it.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/dictation/audio_host.h"
#include "src/dictation/speech_engine.h"

namespace dictation_test {

using namespace dictation;
using tavrelin_core::fail;

// What the fake microphone does, and what happened to it; shared by the host, devices and streams.
struct Microphone {
    std::mutex mutex;
    std::condition_variable changed;
    // Script: each step fails with its text when set.
    bool present = true;
    std::optional<std::string> config_error;
    InputConfig config{2, 48'000, SampleFormat::F32};
    std::optional<std::string> build_error;
    std::optional<std::string> play_error;
    // While set, asking for the device and destroying a stream wait until it is cleared, as a
    // sound server that stopped answering makes them do.
    bool unresponsive = false;
    // What happened.
    int device_requests = 0;
    int streams_built = 0;
    int streams_destroyed = 0;
    bool playing = false;
    DataCallback on_data;
    ErrorCallback on_error;

    // Delivers one callback's samples to the playing stream, if there is one.
    void push(SampleSlice slice) {
        std::lock_guard lock(mutex);
        if (playing && on_data) on_data(slice);
    }
    void raise_error(std::string const& error) {
        std::lock_guard lock(mutex);
        if (playing && on_error) on_error(error);
    }
    int destroyed() {
        std::lock_guard lock(mutex);
        return streams_destroyed;
    }
    void wait_until_destroyed(int count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return streams_destroyed >= count; });
    }
    int requests() {
        std::lock_guard lock(mutex);
        return device_requests;
    }
    void set_unresponsive(bool value) {
        std::lock_guard lock(mutex);
        unresponsive = value;
        changed.notify_all();
    }
    // Under the lock: waits while the microphone does not answer.
    void wait_while_unresponsive(std::unique_lock<std::mutex>& lock) {
        changed.wait(lock, [&] { return !unresponsive; });
    }
};

class FakeStream final : public InputStream {
public:
    explicit FakeStream(std::shared_ptr<Microphone> mic) : m_mic(std::move(mic)) {}
    ~FakeStream() override {
        std::unique_lock lock(m_mic->mutex);
        m_mic->wait_while_unresponsive(lock);
        m_mic->playing = false;
        m_mic->on_data = nullptr;
        m_mic->on_error = nullptr;
        ++m_mic->streams_destroyed;
        m_mic->changed.notify_all();
    }
    Result<void> play() override {
        std::lock_guard lock(m_mic->mutex);
        if (m_mic->play_error) return fail(*m_mic->play_error);
        m_mic->playing = true;
        return {};
    }

private:
    std::shared_ptr<Microphone> m_mic;
};

class FakeDevice final : public InputDevice {
public:
    explicit FakeDevice(std::shared_ptr<Microphone> mic) : m_mic(std::move(mic)) {}
    Result<InputConfig> default_input_config() override {
        std::lock_guard lock(m_mic->mutex);
        if (m_mic->config_error) return fail(*m_mic->config_error);
        return m_mic->config;
    }
    Result<std::unique_ptr<InputStream>> build_input_stream(InputConfig const&, DataCallback on_data,
                                                            ErrorCallback on_error) override {
        {
            std::lock_guard lock(m_mic->mutex);
            if (m_mic->build_error) return fail(*m_mic->build_error);
            ++m_mic->streams_built;
            m_mic->on_data = std::move(on_data);
            m_mic->on_error = std::move(on_error);
        }
        return std::make_unique<FakeStream>(m_mic);
    }

private:
    std::shared_ptr<Microphone> m_mic;
};

class FakeAudioHost final : public AudioHost {
public:
    explicit FakeAudioHost(std::shared_ptr<Microphone> mic) : m_mic(std::move(mic)) {}
    std::unique_ptr<InputDevice> default_input_device() override {
        std::unique_lock lock(m_mic->mutex);
        m_mic->wait_while_unresponsive(lock);
        ++m_mic->device_requests;
        if (!m_mic->present) return nullptr;
        return std::make_unique<FakeDevice>(m_mic);
    }

private:
    std::shared_ptr<Microphone> m_mic;
};

// What the fake recogniser answers, and what it was given.
struct Recogniser {
    std::mutex mutex;
    std::optional<std::string> load_error;
    std::optional<std::string> state_error;
    std::optional<std::string> decode_error;
    std::vector<Result<std::string>> segments;
    int loads = 0;
    int models_alive = 0;
    int decoders_alive = 0;
    std::vector<float> decoded;   // the samples of the last decode
};

class FakeDecoder final : public SpeechDecoder {
public:
    explicit FakeDecoder(std::shared_ptr<Recogniser> r) : m_r(std::move(r)) {}
    ~FakeDecoder() override {
        std::lock_guard lock(m_r->mutex);
        --m_r->decoders_alive;
    }
    Result<void> decode(std::span<const float> samples) override {
        std::lock_guard lock(m_r->mutex);
        m_r->decoded.assign(samples.begin(), samples.end());
        if (m_r->decode_error) return fail(*m_r->decode_error);
        return {};
    }
    int segment_count() override {
        std::lock_guard lock(m_r->mutex);
        return static_cast<int>(m_r->segments.size());
    }
    Result<std::string> segment_text(int index) override {
        std::lock_guard lock(m_r->mutex);
        return m_r->segments.at(static_cast<std::size_t>(index));
    }

private:
    std::shared_ptr<Recogniser> m_r;
};

class FakeModel final : public SpeechModel {
public:
    explicit FakeModel(std::shared_ptr<Recogniser> r) : m_r(std::move(r)) {}
    ~FakeModel() override {
        std::lock_guard lock(m_r->mutex);
        --m_r->models_alive;
    }
    Result<std::unique_ptr<SpeechDecoder>> new_decoder() override {
        std::lock_guard lock(m_r->mutex);
        if (m_r->state_error) return fail(*m_r->state_error);
        ++m_r->decoders_alive;
        return std::make_unique<FakeDecoder>(m_r);
    }

private:
    std::shared_ptr<Recogniser> m_r;
};

class FakeSpeechEngine final : public SpeechEngine {
public:
    explicit FakeSpeechEngine(std::shared_ptr<Recogniser> r) : m_r(std::move(r)) {}
    Result<std::unique_ptr<SpeechModel>> load(std::filesystem::path const&) override {
        std::lock_guard lock(m_r->mutex);
        ++m_r->loads;
        if (m_r->load_error) return fail(*m_r->load_error);
        ++m_r->models_alive;
        return std::make_unique<FakeModel>(m_r);
    }

private:
    std::shared_ptr<Recogniser> m_r;
};

}  // namespace dictation_test
