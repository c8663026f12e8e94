// Real microphone capture through PortAudio: a private PulseAudio server started by the test offers
// a 440 Hz sine source as the default microphone, reached through ALSA's pulse plugin; the server
// killed mid-recording is a stream error; a server that stops answering (SIGSTOP) costs a stop its
// wait and a cancel nothing; and with no sound device at all, start answers that no
// microphone is available. The recogniser is a fake that
// keeps the samples it is given, so the captured signal itself is checked.
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <thread>

#include "core/process/child_process.h"
#include "src/dictation/portaudio_host.h"
#include "src/dictation/dictation.h"
#include "tests/dictation/fakes.h"
#include "tests/dictation/model_files.h"
#include "tests/support/test_env.h"

namespace {

using namespace dictation_test;
using namespace dictation;
using namespace std::chrono_literals;

constexpr std::uint64_t kPlaceholderSize = 4096;
constexpr char kDigest[] = "5d41402abc4b2a76b9719d911017c5925d41402abc4b2a76b9719d911017c592";

// Waits are for readiness only, never to measure anything; each poll may ask the audio host.
using test_env::eventually;
constexpr auto kPoll = 20ms;

// A PulseAudio server of this test alone, in its own folder, with a sine source as the default
// source; this process's ALSA default device leads to it.
class PrivatePulse {
public:
    PrivatePulse()
        : m_server("PULSE_SERVER", "unix:" + (m_dir / "native").string()),
          m_alsa("ALSA_CONFIG_PATH", (m_dir / "asound.conf").string()) {
        write_text(m_dir / "asound.conf",
                   "</usr/share/alsa/alsa.conf>\npcm.!default { type pulse }\nctl.!default { type pulse }\n");
        write_text(m_dir / "test.pa",
                   "load-module module-native-protocol-unix auth-anonymous=1 socket=" + (m_dir / "native").string() +
                       "\nload-module module-sine-source source_name=sine440 rate=48000 frequency=440\n"
                       "set-default-source sine440\n");
        auto environment = child_process::startup_environment();
        environment.set("HOME", m_dir.path().string());
        environment.set("XDG_RUNTIME_DIR", m_dir.path().string());
        environment.set("XDG_CONFIG_HOME", (m_dir / "config").string());
        child_process::SpawnRequest request;
        request.program = "pulseaudio";
        request.args = {"-n", "-F", (m_dir / "test.pa").string(), "--daemonize=no", "--exit-idle-time=-1",
                        "--use-pid-file=no", "--log-target=stderr"};
        request.environment = &environment;
        request.new_process_group = child_process::NewProcessGroup::Yes;
        request.search_path = child_process::SearchPath::Yes;
        auto child = child_process::spawn(request);
        if (!child) throw std::runtime_error("pulseaudio: " + child.error());
        m_child.emplace(std::move(*child));
    }
    ~PrivatePulse() { stop(); }
    // Ends the server, as a crash or a logout would.
    void stop() {
        if (m_child) {
            (void)m_child->signal_group(SIGKILL);
            (void)m_child->wait();
            m_child.reset();
        }
    }
    bool ready() {
        return eventually([&] { return std::filesystem::exists(m_dir / "native"); }, 20s, kPoll);
    }
    // Stops the server without ending it (SIGSTOP): it holds its clients' connections and answers
    // nothing, as a hung sound server does; thaw() lets it go on.
    void freeze() { (void)m_child->signal_group(SIGSTOP); }
    void thaw() { (void)m_child->signal_group(SIGCONT); }

private:
    test_env::TempDir m_dir;
    test_env::ScopedEnv m_server;
    test_env::ScopedEnv m_alsa;
    std::optional<child_process::Child> m_child;
};

// Power of `frequency` in the samples (Goertzel), normalised so a full-scale sine gives 0.25.
double tone_power(std::span<const float> samples, double rate, double frequency) {
    double const w = 2.0 * std::numbers::pi * frequency / rate;
    double const coefficient = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (float x : samples) {
        double const s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double const power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    double const n = static_cast<double>(samples.size());
    return power / (n * n);
}

// ALSA unloads the plugins it opened (pulse, jack) when PortAudio terminates, so what they and
// their client libraries still held looks like leaks of unknown modules to LeakSanitizer. Kept
// loaded, that memory stays reachable and the leak check sees this program's own allocations.
void keep_alsa_plugins_loaded() {
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator(ALSA_PLUGIN_DIR, error)) {
        if (!entry.path().filename().string().starts_with("libasound_module_")) continue;
        if (void* plugin = ::dlopen(entry.path().c_str(), RTLD_NOW | RTLD_NODELETE)) ::dlclose(plugin);
    }
}

struct Rig {
    test_env::TempDir dir;
    std::shared_ptr<Recogniser> speech = std::make_shared<Recogniser>();
    Dictation dictation{Dictation::Options{dir / "models", std::make_shared<PortAudioHost>(),
                                           std::make_shared<FakeSpeechEngine>(speech),
                                           ModelIdentity{kPlaceholderSize, kDigest}}};
    Rig() {
        install_verified_placeholder(dictation, kPlaceholderSize, kDigest);
        speech->segments = {std::string(" heard")};
    }
};

TEST(PortAudioCapture, RecordsTheDefaultSourceOfAPrivatePulseAudioServer) {
    keep_alsa_plugins_loaded();
    PrivatePulse pulse;
    ASSERT_TRUE(pulse.ready()) << "the private PulseAudio server did not start";
    Rig rig;
    auto started = rig.dictation.start();
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(rig.dictation.status().recording);
    // The sine's level (8 x its RMS of about 0.35) is clamped to 1 once samples arrive.
    ASSERT_TRUE(eventually([&] { return rig.dictation.input_level() > 0.5f; }, 20s, kPoll));
    std::this_thread::sleep_for(1s);   // a second of signal to look at
    auto text = rig.dictation.stop_and_transcribe();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "heard");
    EXPECT_FALSE(rig.dictation.status().recording);
    EXPECT_EQ(rig.dictation.input_level(), 0.0f);

    // What reached the recogniser: 16 kHz mono, a 440 Hz tone of the source's amplitude.
    std::vector<float> const& heard = rig.speech->decoded;
    ASSERT_GE(heard.size(), 8000u);
    auto const middle = std::span<const float>(heard).subspan(heard.size() / 4, heard.size() / 2);
    double squares = 0.0;
    for (float x : middle) squares += static_cast<double>(x) * x;
    double const rms = std::sqrt(squares / static_cast<double>(middle.size()));
    EXPECT_GT(rms, 0.25);
    EXPECT_LT(rms, 0.45);
    EXPECT_GT(tone_power(middle, 16'000, 440), 0.03);
    EXPECT_LT(tone_power(middle, 16'000, 1000), 0.001);

    // The device is released: a second recording opens it again.
    ASSERT_TRUE(rig.dictation.start());
    rig.dictation.cancel();
    EXPECT_FALSE(rig.dictation.status().recording);
}

// Standard error sent to a file for the life of the value, so a test can read what the audio
// thread wrote while it goes on.
class StderrToFile {
public:
    explicit StderrToFile(std::filesystem::path path) : m_path(std::move(path)) {
        std::fflush(stderr);
        m_saved = ::dup(2);
        int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrToFile() {
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
    }
    std::string text() const {
        std::ifstream in(m_path);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

private:
    std::filesystem::path m_path;
    int m_saved = -1;
};

TEST(PortAudioCapture, ALostServerIsAStreamErrorAndStopHandsOverWhatWasCaptured) {
    keep_alsa_plugins_loaded();
    PrivatePulse pulse;
    ASSERT_TRUE(pulse.ready()) << "the private PulseAudio server did not start";
    Rig rig;
    ASSERT_TRUE(rig.dictation.start());
    ASSERT_TRUE(eventually([&] { return rig.dictation.input_level() > 0.5f; }, 20s, kPoll));
    std::this_thread::sleep_for(500ms);
    std::string const line =
        "[tavrelin-stt] microphone stream error: The requested device is no longer available. For example, it has "
        "been unplugged.\n";
    test_env::TempDir logs;
    bool noticed = false;
    {
        StderrToFile captured(logs / "stderr");
        pulse.stop();
        // PortAudio's thread usually sees the loss. Now and then libpulse deadlocks on the lost
        // connection instead (its mainloop waits for a block the reader still holds, the reader
        // for the mainloop's lock), and that thread never returns: then stop's bound finds it.
        noticed = eventually([&] { return captured.text().find(line) != std::string::npos; }, 10s, kPoll);
    }
    EXPECT_TRUE(rig.dictation.status().recording);
    auto text = rig.dictation.stop_and_transcribe();
    ASSERT_TRUE(text) << text.error();
    EXPECT_GE(rig.speech->decoded.size(), 4000u);
    if (!noticed) {
        EXPECT_EQ(rig.dictation.status().stream_error,
                  "Microphone stream error: The requested device is no longer available. For example, it has "
                  "been unplugged.");
    }
}

TEST(PortAudioCapture, AServerThatStopsAnsweringCostsAStopItsWaitAndACancelNothing) {
    keep_alsa_plugins_loaded();
    PrivatePulse pulse;
    ASSERT_TRUE(pulse.ready()) << "the private PulseAudio server did not start";
    test_env::TempDir dir;
    auto speech = std::make_shared<Recogniser>();
    // Long enough that a cancel which waited on the host could not pass for one that did not.
    constexpr auto kWait = 3s;
    Dictation dictation{Dictation::Options{dir / "models", std::make_shared<PortAudioHost>(),
                                           std::make_shared<FakeSpeechEngine>(speech),
                                           ModelIdentity{kPlaceholderSize, kDigest}, ModelSource{}, kWait}};
    install_verified_placeholder(dictation, kPlaceholderSize, kDigest);
    for (bool const cancel_first : {false, true}) {
        SCOPED_TRACE(cancel_first ? "cancel, then stop" : "stop");
        ASSERT_TRUE(eventually([&] { return dictation.start().has_value(); }, 20s, kPoll));
        ASSERT_TRUE(eventually([&] { return dictation.input_level() > 0.5f; }, 20s, kPoll));
        pulse.freeze();
        auto const begun = std::chrono::steady_clock::now();
        if (cancel_first) {
            dictation.request_cancel();
            EXPECT_LT(std::chrono::steady_clock::now() - begun, kWait);   // marked, not waited for
            EXPECT_FALSE(dictation.status().recording);
        }
        auto const stopped = dictation.stop_and_transcribe();
        auto const took = std::chrono::steady_clock::now() - begun;
        std::printf("stop took %.2f s\n", std::chrono::duration<double>(took).count());
        // Generous: the wait is kWait per call into the host; a hung host would hold this for ever.
        EXPECT_LT(took, 4 * kWait);
        if (cancel_first) {
            EXPECT_EQ(stopped.error(), "Dictation is not recording.");
        } else {
            // What was captured before the server stopped answering is transcribed, and the
            // stream's error is said beside it.
            EXPECT_TRUE(stopped.has_value()) << stopped.error();
            EXPECT_EQ(dictation.status().stream_error,
                      "Microphone stream error: The requested device is no longer available. For example, it has "
                      "been unplugged.");
        }
        EXPECT_FALSE(dictation.status().recording);
        pulse.thaw();
    }
    // Once the stuck call has returned, recording works again; and nothing of PortAudio is left
    // in use for the next test.
    ASSERT_TRUE(eventually([&] { return dictation.start().has_value(); }, 20s, kPoll));
    dictation.cancel();
}

TEST(PortAudioCapture, TheProgramsEngineRecordsAndRefusesAFileThatIsNotTheModel) {
    keep_alsa_plugins_loaded();
    PrivatePulse pulse;
    ASSERT_TRUE(pulse.ready()) << "the private PulseAudio server did not start";
    test_env::TempDir dir;
    auto dictation = Dictation::create(dir / "models");
    EXPECT_EQ(dictation->start().error(), "Set up and verify Voice Input in Settings first.");
    // A file of the model's size, all zeros, marked verified: recording works, and whisper.cpp is
    // never handed the file.
    install_verified_placeholder(*dictation, kModelBytes, std::string(kModelSha256));
    ASSERT_TRUE(dictation->status().model_verified);
    ASSERT_TRUE(dictation->start());
    ASSERT_TRUE(eventually([&] { return dictation->input_level() > 0.5f; }, 20s, kPoll));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(dictation->stop_and_transcribe().error(),
              "Could not load the local voice model: Failed to create a new whisper context.");
}

TEST(PortAudioCapture, WithNoSoundDeviceStartSaysNoMicrophoneIsAvailable) {
    keep_alsa_plugins_loaded();
    // ALSA's only device is a default that leads to a PulseAudio server that is not there; without
    // the system's alsa.conf no sound card's device can be opened either. (An empty configuration
    // would be no good: PortAudio 19.6 asserts on it.)
    test_env::TempDir alsa;
    write_text(alsa / "no-device.conf", "pcm.!default { type pulse }\nctl.!default { type pulse }\n");
    test_env::ScopedEnv config("ALSA_CONFIG_PATH", (alsa / "no-device.conf").string());
    test_env::ScopedEnv server("PULSE_SERVER", "unix:" + (alsa / "no-server").string());
    Rig rig;
    EXPECT_EQ(rig.dictation.start().error(), "No microphone is available. Check your system sound settings.");
    EXPECT_FALSE(rig.dictation.status().recording);
}

}  // namespace
