// The dictation engine on a fake microphone and a fake recogniser: the worker's requests and their
// texts, the sample conversions, the level meter, resampling, and the transcription path.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <thread>

#include "src/dictation/dictation.h"
#include "tests/dictation/engine_rig.h"
#include "tests/dictation/fakes.h"
#include "tests/dictation/model_files.h"
#include "tests/support/test_env.h"

namespace {

using namespace dictation_test;
using namespace dictation;

// This helper gives n copies of one sample value.
std::vector<float> constant(std::size_t n, float value) { return std::vector<float>(n, value); }

// ---- Start: its checks in order, each leaving nothing open -------------------------------------

struct StartCase {
    std::string name;
    // The case's error is set on the step it names and on every later step, so only the order of
    // the checks decides which text answers.
    std::function<void(Microphone&)> fail_from;   // makes this step and every later one fail
    std::string expected;
};

// Start checks the device, then its configuration, then builds the stream, then starts it; each
// error is wrapped in the text for its step.
TEST(DictationStart, ChecksRunInOrderAndTheFirstFailureAnswers) {
    std::vector<StartCase> const cases = {
        {"no device",
         [](Microphone& m) {
             // Every step fails here, so the missing device, which is checked first, must be the
             // one that answers.
             m.present = false;
             m.config_error = "cfg";
             m.build_error = "build";
             m.play_error = "play";
         },
         "No microphone is available. Check your system sound settings."},
        {"configuration unreadable",
         [](Microphone& m) {
             m.config_error = std::string(kStreamTypeUnsupported);
             m.build_error = "build";
             m.play_error = "play";
         },
         "Could not open the microphone: The requested stream type is not supported by the device."},
        {"stream not built",
         [](Microphone& m) {
             m.build_error = std::string(kStreamConfigUnsupported);
             m.play_error = "play";
         },
         "Could not create microphone stream: The requested stream configuration is not supported by the device."},
        {"stream not started", [](Microphone& m) { m.play_error = std::string(kStreamDeviceGone); },
         "Could not start microphone recording: the device associated with the stream is no longer available"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses a fresh rig, so no state carries over from the previous one.
        Rig rig;
        c.fail_from(*rig.mic);
        auto started = rig.dictation->start();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.expected);
        EXPECT_FALSE(rig.dictation->status().recording);
        EXPECT_EQ(rig.dictation->input_level(), 0.0f);
        // Whatever was built was destroyed again: the worker holds no stream.
        EXPECT_EQ(rig.mic->streams_built, rig.mic->destroyed());
        // A failed start leaves nothing to stop.
        EXPECT_EQ(rig.dictation->stop_and_transcribe().error(), "Dictation is not recording.");
    }
}

// Only F32, I16 and U16 are accepted; any other format is refused by its short name before a
// stream is built.
TEST(DictationStart, RefusesEveryFormatButF32I16AndU16ByItsShortName) {
    struct FormatCase {
        SampleFormat format;
        char const* name;
    };
    constexpr std::array<FormatCase, 7> kRefused = {{{SampleFormat::I8, "I8"},
                                                     {SampleFormat::I32, "I32"},
                                                     {SampleFormat::I64, "I64"},
                                                     {SampleFormat::U8, "U8"},
                                                     {SampleFormat::U32, "U32"},
                                                     {SampleFormat::U64, "U64"},
                                                     {SampleFormat::F64, "F64"}}};
    for (auto const& c : kRefused) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.mic->config.format = c.format;
        // A build error is armed too, and zero streams built shows the format check comes before
        // the build.
        rig.mic->build_error = "build";   // never reached
        EXPECT_EQ(rig.dictation->start().error(), std::string("Unsupported microphone sample format: ") + c.name);
        EXPECT_EQ(rig.mic->streams_built, 0);
    }
    for (SampleFormat accepted : {SampleFormat::F32, SampleFormat::I16, SampleFormat::U16}) {
        Rig rig;
        rig.mic->config.format = accepted;
        EXPECT_TRUE(rig.dictation->start()) << sample_format_name(accepted);
        // Each accepted start is canceled, so its rig ends idle.
        rig.dictation->cancel();
    }
}

TEST(DictationStart, WithoutAVerifiedModelTheWorkerIsNotAsked) {
    // The rig has no verified marker, so start is refused before the worker is asked.
    Rig rig(/*verified=*/false);
    EXPECT_EQ(rig.dictation->start().error(), "Set up and verify Voice Input in Settings first.");
    // A model whose file changed after its verification is no longer verified either.
    install_verified_placeholder(*rig.dictation, kTestModelSize, kTestDigest);
    // The access time is left alone (UTIME_OMIT) and the modification time is moved to 1,000,000
    // seconds. It then no longer matches the time recorded at verification, so the model counts as
    // unverified.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, rig.dictation->model_path().c_str(), times, 0), 0);
    EXPECT_EQ(rig.dictation->start().error(), "Set up and verify Voice Input in Settings first.");
    // Neither refusal reached the microphone.
    EXPECT_EQ(rig.mic->requests(), 0);
}

TEST(DictationStart, ASecondStartKeepsTheFirstRecording) {
    Rig rig;
    // Mono F32 at 16 kHz reaches the recogniser unchanged, so the pushed samples can be counted
    // exactly.
    rig.mic->config = {1, 16'000, SampleFormat::F32};
    ASSERT_TRUE(rig.dictation->start());
    rig.push(constant(3000, 0.25f));
    EXPECT_EQ(rig.dictation->start().error(), "Dictation is already recording.");
    // The refused second start built no second stream.
    EXPECT_EQ(rig.mic->streams_built, 1);
    rig.push(constant(2000, 0.5f));
    EXPECT_TRUE(rig.dictation->status().recording);
    // The recogniser is given a segment, so the stop succeeds.
    rig.speech->segments = {std::string("x")};
    ASSERT_TRUE(rig.dictation->stop_and_transcribe());
    // 3,000 + 2,000 samples: both pushes, in order, from the one recording.
    ASSERT_EQ(rig.speech->decoded.size(), 5000u);   // both pushes, 16 kHz passed through unchanged
    EXPECT_EQ(rig.speech->decoded.front(), 0.25f);
    EXPECT_EQ(rig.speech->decoded.back(), 0.5f);
}

// ---- Stop and cancel ---------------------------------------------------------------------------

TEST(DictationStopCancel, WithNothingRecordingStopAnswersAndCancelDoesNot) {
    Rig rig;
    EXPECT_EQ(rig.dictation->stop_and_transcribe().error(), "Dictation is not recording.");
    // A cancel with nothing recording is silent.
    rig.dictation->cancel();
    EXPECT_FALSE(rig.dictation->status().recording);
    EXPECT_EQ(rig.mic->requests(), 0);
}

TEST(DictationStopCancel, CancelDiscardsTheRecordingAndEndsCapture) {
    Rig rig;
    ASSERT_TRUE(rig.dictation->start());
    // One second of 0.5 at 48 kHz gives a level above zero.
    rig.push(constant(48'000, 0.5f));
    EXPECT_GT(rig.dictation->input_level(), 0.0f);
    rig.dictation->cancel();
    EXPECT_EQ(rig.mic->destroyed(), 1);
    EXPECT_FALSE(rig.dictation->status().recording);
    EXPECT_EQ(rig.dictation->input_level(), 0.0f);
    EXPECT_EQ(rig.dictation->stop_and_transcribe().error(), "Dictation is not recording.");
    // Cancel never loads the model: the recording is discarded, not transcribed.
    EXPECT_EQ(rig.speech->loads, 0);
}

TEST(DictationStopCancel, AStreamErrorIsOneLineOnStandardErrorAndTheRecordingGoesOn) {
    Rig rig;
    rig.mic->config = {1, 16'000, SampleFormat::F32};
    ASSERT_TRUE(rig.dictation->start());
    rig.push(constant(8000, 0.1f));
    // stderr is captured only around the raised error, so the comparison sees that one line.
    testing::internal::CaptureStderr();
    rig.mic->raise_error(std::string(kDeviceGone));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[tavrelin-stt] microphone stream error: The requested device is no longer available. For example, it "
              "has been unplugged.\n");
    // The stream error is logged, and the recording keeps its state.
    EXPECT_TRUE(rig.dictation->status().recording);
    rig.speech->segments = {std::string(" kept")};
    // The leading space of the segment is trimmed; the 8,000 samples pushed before the error all
    // reach the recogniser.
    EXPECT_EQ(rig.dictation->stop_and_transcribe().value(), "kept");
    EXPECT_EQ(rig.speech->decoded.size(), 8000u);
}

TEST(DictationStopCancel, DestroyingTheHandleWhileRecordingEndsTheStream) {
    Rig rig;
    ASSERT_TRUE(rig.dictation->start());
    rig.dictation.reset();
    // wait_until_destroyed(1) blocks until the count of destroyed streams reaches 1.
    rig.mic->wait_until_destroyed(1);   // the worker destroys it on its own thread
    EXPECT_EQ(rig.mic->destroyed(), 1);
}

// The threads of this process, from /proc/self/task.
std::size_t thread_count() {
    // Each entry of /proc/self/task is one thread of this Linux process.
    std::size_t count = 0;
    for ([[maybe_unused]] auto const& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

TEST(DictationStopCancel, DestroyingTheHandleJoinsItsThreads) {
    std::size_t const before = thread_count();
    // There are 20 rounds, recording in the even ones and idle in the odd ones, so both ways of
    // destroying the handle are exercised.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        Rig rig;
        if (round % 2 == 0) {
            ASSERT_TRUE(rig.dictation->start());   // destroyed while recording, or idle
        }
        EXPECT_EQ(thread_count(), before + 2);   // the audio worker and the audio host's thread
        rig.dictation.reset();
        // The destructor joins both. A joined thread can still be listed for a moment while the
        // kernel finishes its exit (seen on a loaded machine), so the count is given that moment; a
        // thread left running would keep it up.
        EXPECT_TRUE(test_env::eventually([&] { return thread_count() == before; }, std::chrono::seconds(2)))
            << thread_count() << " threads, " << before << " before";
    }
}

TEST(DictationStopCancel, ConcurrentRequestsAreServedOneAtATime) {
    Rig rig;
    std::vector<std::jthread> callers;
    // Six threads each make 50 calls, and (t + i) % 3 picks start, stop or cancel, so the three
    // requests overlap from every thread.
    for (int t = 0; t < 6; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // The answers are ignored; only the end state and the stream count are checked.
                if ((t + i) % 3 == 0) (void)rig.dictation->start();
                else if ((t + i) % 3 == 1) (void)rig.dictation->stop_and_transcribe();
                else rig.dictation->cancel();
                // Samples and level reads run alongside the requests as well.
                rig.push(constant(64, 0.01f));
                (void)rig.dictation->input_level();
            }
        });
    }
    // Clearing the jthreads joins them all before the final checks.
    callers.clear();
    rig.dictation->cancel();
    EXPECT_FALSE(rig.dictation->status().recording);
    // Every stream that was built was also destroyed.
    EXPECT_EQ(rig.mic->streams_built, rig.mic->destroyed());
}

// ---- A capture facility that stops answering ----------------------------------------------------

// Seconds `call` took: the fake microphone never answers by itself, so any answer shows the
// caller did not wait for it.
template <class Call>
double seconds_of(Call&& call) {
    // The steady clock is used so wall-clock changes cannot skew the measurement.
    auto const begun = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
}

std::string const kGone(kDeviceGone);
// This is the exact stderr line a stream error produces.
std::string const kStreamErrorLine = "[tavrelin-stt] microphone stream error: " + kGone + "\n";

TEST(DictationUnresponsiveHost, AStopEndsWithinTheWaitAndTranscribesWhatWasCapturedWithTheStreamError) {
    // Rig(true, 200 ms): a verified model, and a 200 ms wait that the calls here must end within;
    // the 5-second bounds below leave wide room.
    Rig rig(true, std::chrono::milliseconds(200));
    ASSERT_TRUE(rig.dictation->start());
    EXPECT_EQ(rig.dictation->status().stream_error, std::nullopt);
    rig.push(constant(48'000, 0.5f));
    rig.mic->set_unresponsive(true);
    rig.speech->segments = {std::string(" captured")};

    Result<std::string> stopped;
    testing::internal::CaptureStderr();
    // The stop ends although the microphone never answers, so it did not wait on it past the
    // bound.
    EXPECT_LT(seconds_of([&] { stopped = rig.dictation->stop_and_transcribe(); }), 5.0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kStreamErrorLine);
    // The transcription still runs on the samples captured before the host stopped answering.
    EXPECT_EQ(stopped.value(), "captured");
    // Everything captured: 48,000 stereo samples are half a second, 8,000 samples at 16 kHz.
    EXPECT_EQ(rig.speech->decoded.size(), 8'000u);
    // The status keeps the stream error with its own prefix after the recording ends.
    EXPECT_EQ(rig.dictation->status().stream_error, "Microphone stream error: " + kGone);
    EXPECT_FALSE(rig.dictation->status().recording);

    // While the facility is still stuck, a start is refused at once instead of queueing behind it.
    Result<void> started;
    EXPECT_LT(seconds_of([&] { started = rig.dictation->start(); }), 5.0);
    // The open step answers the device-gone text instead of hanging.
    EXPECT_EQ(started.error(), "Could not open the microphone: " + kGone);

    // Once it answers again, recording works again (as soon as the stuck call has returned).
    rig.mic->set_unresponsive(false);
    rig.mic->wait_until_destroyed(1);
    // Start is retried every 10 ms for up to 30 s, until the stuck call has returned and a stream
    // can be opened again.
    test_env::eventually([&] { return rig.dictation->start().has_value(); }, std::chrono::seconds(30),
                         std::chrono::milliseconds(10));
    EXPECT_TRUE(rig.dictation->status().recording);
    EXPECT_EQ(rig.dictation->status().stream_error, std::nullopt);   // a new recording starts clear
    rig.dictation->cancel();
    // Two streams in all: the stuck one and the new one.
    EXPECT_EQ(rig.mic->destroyed(), 2);
}

TEST(DictationUnresponsiveHost, AStopThatEndsInTimeSaysNoStreamError) {
    Rig rig(true, std::chrono::milliseconds(200));
    ASSERT_TRUE(rig.dictation->start());
    rig.push(constant(48'000, 0.5f));
    // A stop that ends in time records no stream error.
    ASSERT_TRUE(rig.dictation->stop_and_transcribe());
    EXPECT_EQ(rig.dictation->status().stream_error, std::nullopt);
    EXPECT_EQ(rig.dictation->stop_and_transcribe().error(), "Dictation is not recording.");
    // A refused second stop does not add an error either.
    EXPECT_EQ(rig.dictation->status().stream_error, std::nullopt);
}

TEST(DictationUnresponsiveHost, ACancelRequestIsMarkedAtOnceAndAWaitingCancelIsBounded) {
    Rig rig(true, std::chrono::milliseconds(200));
    ASSERT_TRUE(rig.dictation->start());
    rig.push(constant(48'000, 0.5f));
    ASSERT_GT(rig.dictation->input_level(), 0.0f);
    rig.mic->set_unresponsive(true);

    testing::internal::CaptureStderr();
    // request_cancel only marks the cancel, so it returns at once even while the host hangs.
    EXPECT_LT(seconds_of([&] { rig.dictation->request_cancel(); }), 1.0);
    EXPECT_FALSE(rig.dictation->status().recording);
    // The level already reads zero right after the marked cancel.
    EXPECT_EQ(rig.dictation->input_level(), 0.0f);
    // The waiting form (used off the main thread, by delete) ends within the wait.
    EXPECT_LT(seconds_of([&] { rig.dictation->cancel(); }), 5.0);
    // One error line covers both cancels.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kStreamErrorLine);
    EXPECT_EQ(rig.dictation->stop_and_transcribe().error(), "Dictation is not recording.");
    rig.mic->set_unresponsive(false);
    rig.mic->wait_until_destroyed(1);
}

TEST(DictationUnresponsiveHost, AStreamIsOnlyEverDestroyedOnTheHostsThreadEvenRightAfterAStart) {
    // The worker never holds a stream's last reference: were it to destroy one itself, this stop
    // would wait on the unanswering microphone for ever.
    Rig rig(true, std::chrono::milliseconds(100));
    // This counter tracks the number of destroyed streams expected so far; each round adds two.
    int destroyed = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(rig.dictation->start());
        rig.mic->set_unresponsive(true);
        // The marked cancel ends the recording, so the stop that follows finds nothing to stop.
        rig.dictation->request_cancel();
        testing::internal::CaptureStderr();
        Result<std::string> stopped;
        EXPECT_LT(seconds_of([&] { stopped = rig.dictation->stop_and_transcribe(); }), 5.0);
        (void)testing::internal::GetCapturedStderr();
        EXPECT_EQ(stopped.error(), "Dictation is not recording.");
        rig.mic->set_unresponsive(false);
        // Released, the stuck stream is destroyed on the host's thread.
        rig.mic->wait_until_destroyed(++destroyed);
        // Recording works again as soon as the stuck call has returned.
        EXPECT_TRUE(test_env::eventually([&] { return rig.dictation->start().has_value(); }, std::chrono::seconds(30),
                                         std::chrono::milliseconds(5)));
        rig.dictation->cancel();
        // The stream from the retried start is destroyed by the cancel.
        EXPECT_EQ(rig.mic->destroyed(), ++destroyed);
    }
}

TEST(DictationUnresponsiveHost, AStartTheHostDoesNotAnswerEndsWithinTheWait) {
    Rig rig(true, std::chrono::milliseconds(200));
    rig.mic->set_unresponsive(true);
    Result<void> started;
    // The start gives up within the bound while the host is still stuck.
    EXPECT_LT(seconds_of([&] { started = rig.dictation->start(); }), 5.0);
    EXPECT_EQ(started.error(), "Could not open the microphone: " + kGone);
    EXPECT_FALSE(rig.dictation->status().recording);
    // The late answer opens a stream nobody asked for any more: it is closed at once.
    rig.mic->set_unresponsive(false);
    rig.mic->wait_until_destroyed(1);
    // Exactly one stream was built, by the late answer, and it was destroyed right away.
    EXPECT_EQ(rig.mic->streams_built, 1);
    EXPECT_FALSE(rig.dictation->status().recording);
}

// ---- Conversions and down-mix ------------------------------------------------------------------

TEST(DictationDownMix, ConvertsEachFormatAndAveragesEachFrame) {
    // Each case appends through append_frames and compares the mono result.
    struct MixCase {
        std::string name;
        std::function<void(SampleBuffer&)> append;
        std::vector<float> expected;
    };
    std::vector<MixCase> const cases = {
        {"F32 stereo cancels out",
         [](SampleBuffer& b) {
             std::array<float, 2> s{0.5f, -0.5f};
             // One stereo frame (0.5, -0.5) averages to 0.
             append_frames(b, std::span<const float>(s), 2);
         },
         {0.0f}},
        {"I16 full scale",
         [](SampleBuffer& b) {
             // I16 is divided by 32767, so ±32767 map to ±1.
             std::array<std::int16_t, 3> s{32767, 0, -32767};
             append_frames(b, std::span<const std::int16_t>(s), 1);
         },
         {1.0f, 0.0f, -1.0f}},
        {"I16 lowest is just below -1",
         [](SampleBuffer& b) {
             // -32768 / 32767 is slightly below -1 and is not clamped.
             std::array<std::int16_t, 1> s{-32768};
             append_frames(b, std::span<const std::int16_t>(s), 1);
         },
         {-32768.0f / 32767.0f}},
        {"U16 edges",
         [](SampleBuffer& b) {
             // U16 runs from -1 at 0 to 1 at 65535.
             std::array<std::uint16_t, 2> s{0, 65535};
             append_frames(b, std::span<const std::uint16_t>(s), 1);
         },
         {-1.0f, 1.0f}},
        {"a short last frame is divided by its own length",
         [](SampleBuffer& b) {
             // Five samples in two channels: (0.2, 0.4) → 0.3, (0.6, 0.8) → 0.7, and the lone 0.9
             // divided by 1 stays 0.9.
             std::array<float, 5> s{0.2f, 0.4f, 0.6f, 0.8f, 0.9f};
             append_frames(b, std::span<const float>(s), 2);
         },
         {0.3f, 0.7f, 0.9f}},
        {"zero channels count as one",
         [](SampleBuffer& b) {
             std::array<float, 2> s{0.1f, 0.2f};
             // With zero channels, each sample is its own frame.
             append_frames(b, std::span<const float>(s), 0);
         },
         {0.1f, 0.2f}},
        {"an empty slice adds nothing",
         [](SampleBuffer& b) { append_frames(b, std::span<const float>(), 2); },
         {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SampleBuffer buffer;
        c.append(buffer);
        // with_lock hands the buffer's samples over under its lock.
        buffer.with_lock([&](std::vector<float>& got) {
            ASSERT_EQ(got.size(), c.expected.size());
            for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.expected[i]) << i;
        });
    }
}

TEST(DictationDownMix, ARecordingOfEachFormatReachesTheRecogniserDownMixed) {
    Rig rig;
    // The stereo I16 input is 16 kHz, so only the down-mix changes the data.
    rig.mic->config = {2, 16'000, SampleFormat::I16};
    ASSERT_TRUE(rig.dictation->start());
    std::vector<std::int16_t> frames(2 * 4000);
    for (std::size_t i = 0; i < frames.size(); i += 2) {
        // Each frame (32767, 0) averages to (1 + 0) / 2 = 0.5.
        frames[i] = 32767;
        frames[i + 1] = 0;
    }
    // The I16 frames go straight through the fake microphone; rig.push carries floats only.
    rig.mic->push(std::span<const std::int16_t>(frames));
    rig.speech->segments = {std::string("a")};
    ASSERT_TRUE(rig.dictation->stop_and_transcribe());
    ASSERT_EQ(rig.speech->decoded.size(), 4000u);
    EXPECT_FLOAT_EQ(rig.speech->decoded[0], 0.5f);
}

TEST(DictationDownMix, APoisonedBufferDropsTheData) {
    SampleBuffer buffer;
    try {
        // A throw inside with_lock poisons the buffer.
        buffer.with_lock([](std::vector<float>&) { throw std::runtime_error("holder failed"); });
    } catch (std::runtime_error const&) {
    }
    ASSERT_TRUE(buffer.poisoned());
    std::array<float, 2> s{0.5f, 0.5f};
    append_frames(buffer, std::span<const float>(s), 1);
    // An append after poisoning is dropped, and the earlier data is dropped with it.
    buffer.with_lock([](std::vector<float>& samples) { EXPECT_TRUE(samples.empty()); });
}

// ---- Level meter -------------------------------------------------------------------------------

TEST(DictationLevel, IsEightTimesTheRmsOfTheNewestTenthOfASecondClamped) {
    std::vector<float> square(4800);
    // The ±1 square wave has period 48 samples; its RMS is 1, and 8 × 1 is clamped to 1.
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 24) % 2 ? 1.0f : -1.0f;
    std::vector<float> old_burst = constant(48'000, 1.0f);
    // The window is the newest 4,800 samples (0.1 s at 48 kHz), all zero, so the older burst of
    // ones is outside it.
    old_burst.insert(old_burst.end(), 4800, 0.0f);   // the burst is older than 100 ms
    struct LevelCase {
        std::string name;
        std::vector<float> samples;
        std::uint32_t rate;
        float expected;
    };
    // For constant 0.05 the RMS is 0.05, and 8 × 0.05 = 0.4. Fewer samples than the window use
    // what there is. At rate 5 the window would hold no samples, so the newest one is taken: 8 ×
    // 0.01 = 0.08.
    std::vector<LevelCase> const cases = {
        {"silence", constant(4800, 0.0f), 48'000, 0.0f},
        {"full-scale square", square, 48'000, 1.0f},
        {"constant 0.05", constant(4800, 0.05f), 48'000, 0.4f},
        {"fewer samples than the window", constant(10, 0.05f), 48'000, 0.4f},
        {"an old burst does not count", old_burst, 48'000, 0.0f},
        {"empty", {}, 48'000, 0.0f},
        {"a rate below 10 takes one sample", {0.9f, 0.01f}, 5, 0.08f},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(level_of(c.samples, c.rate), c.expected, 1e-5f);
    }
}

TEST(DictationLevel, ReadsTheOpenRecordingAndIsZeroWithout) {
    Rig rig;
    rig.mic->config = {1, 48'000, SampleFormat::F32};
    // With no recording open, the level is 0.
    EXPECT_EQ(rig.dictation->input_level(), 0.0f);
    ASSERT_TRUE(rig.dictation->start());
    EXPECT_EQ(rig.dictation->input_level(), 0.0f);   // nothing captured yet
    // 4,800 samples of 0.05 fill the 0.1 s window at 48 kHz, giving 0.4.
    rig.push(constant(4800, 0.05f));
    EXPECT_NEAR(rig.dictation->input_level(), 0.4f, 1e-5f);
    rig.dictation->cancel();
    // After a cancel, the level is 0 again.
    EXPECT_EQ(rig.dictation->input_level(), 0.0f);
}

// ---- Resampling --------------------------------------------------------------------------------

TEST(DictationResample, LengthsAndSamplesOfEachRate) {
    std::vector<float> ramp(48'001);
    // The ramp is i % 1000 / 1000, so each sample shows where it came from.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % 1000) / 1000.0f;

    // At 16 kHz the samples pass through unchanged.
    auto same = resample_mono(std::span<const float>(ramp).first(16'000), 16'000);
    EXPECT_EQ(same, std::vector<float>(ramp.begin(), ramp.begin() + 16'000));

    // 48 kHz keeps every third sample: 48,001 / 3 = 16,000 samples, the i-th taken from index 3i.
    auto third = resample_mono(ramp, 48'000);
    ASSERT_EQ(third.size(), 48'001u / 3);
    for (std::size_t i = 0; i < third.size(); ++i) ASSERT_EQ(third[i], ramp[3 * i]) << i;

    // One second at 44.1 kHz or at 22.05 kHz becomes 16,000 samples.
    EXPECT_EQ(resample_mono(std::span<const float>(ramp).first(44'100), 44'100).size(), 16'000u);
    EXPECT_EQ(resample_mono(std::span<const float>(ramp).first(22'050), 22'050).size(), 16'000u);
    // An empty input stays empty.
    EXPECT_TRUE(resample_mono({}, 48'000).empty());

    // Up-sampling interpolates: 8 kHz (0, 1) becomes 0, 0.5, 1, then the last sample repeats.
    std::vector<float> two{0.0f, 1.0f};
    EXPECT_EQ(resample_mono(two, 8'000), (std::vector<float>{0.0f, 0.5f, 1.0f, 1.0f}));
}

// ---- Transcription -----------------------------------------------------------------------------

TEST(DictationTranscribe, UnderAQuarterSecondAnswersEmptyWithoutLoadingAnything) {
    Rig rig;
    rig.mic->config = {1, 48'000, SampleFormat::F32};
    ASSERT_TRUE(rig.dictation->start());
    rig.push(constant(9600, 0.3f));   // 0.2 s at 48 kHz: fewer than 12,000 samples
    std::filesystem::remove(rig.dictation->model_path());   // would answer "not installed" if looked at
    // Under 12,000 samples the answer is empty, before the model file is looked at.
    EXPECT_EQ(rig.dictation->stop_and_transcribe().value(), "");
    EXPECT_EQ(rig.speech->loads, 0);
}

TEST(DictationTranscribe, ModelFileChecksComeBeforeLoading) {
    struct FileCase {
        std::string name;
        std::function<void(Dictation const&, test_env::TempDir const&)> arrange;
        std::string expected;
    };
    // Anything but a regular file at the model path, including a folder, a FIFO or a dangling
    // link, counts as not installed.
    std::vector<FileCase> const cases = {
        {"missing", [](Dictation const& d, auto const&) { std::filesystem::remove(d.model_path()); },
         "The local voice model is not installed yet."},
        {"a folder", [](Dictation const& d, auto const&) {
             std::filesystem::remove(d.model_path());
             std::filesystem::create_directory(d.model_path());
         },
         "The local voice model is not installed yet."},
        {"a FIFO", [](Dictation const& d, auto const&) {
             std::filesystem::remove(d.model_path());
             ASSERT_EQ(::mkfifo(d.model_path().c_str(), 0600), 0);
         },
         "The local voice model is not installed yet."},
        {"a dangling link", [](Dictation const& d, test_env::TempDir const& dir) {
             std::filesystem::remove(d.model_path());
             std::filesystem::create_symlink(dir / "nowhere", d.model_path());
         },
         "The local voice model is not installed yet."},
        {"one byte short", [](Dictation const& d, auto const&) {
             // A size mismatch is reported with both counts; the expected size here is 4,096
             // bytes.
             std::filesystem::resize_file(d.model_path(), kTestModelSize - 1);
         },
         "Could not load the local voice model: the file has 4095 bytes instead of 4096."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_TRUE(rig.dictation->start());
        // 48,000 samples of the rig's default stereo 48 kHz input make half a second, past the
        // quarter second, so the file checks are reached.
        rig.push(constant(2 * 24'000, 0.1f));
        c.arrange(*rig.dictation, rig.dir);
        EXPECT_EQ(rig.dictation->stop_and_transcribe().error(), c.expected);
        // Every one of these checks comes before the model is loaded.
        EXPECT_EQ(rig.speech->loads, 0);
    }
}

TEST(DictationTranscribe, AModelPathThatIsNotUtf8IsRefused) {
    test_env::TempDir dir;
    auto mic = std::make_shared<Microphone>();
    auto speech = std::make_shared<Recogniser>();
    // The folder name contains the byte 0xff, so the model path is not valid UTF-8; no download
    // options are given.
    Dictation dictation({dir / "models-\xff", std::make_shared<FakeAudioHost>(mic),
                         std::make_shared<FakeSpeechEngine>(speech), ModelIdentity{kTestModelSize, kTestDigest}});
    install_verified_placeholder(dictation, kTestModelSize, kTestDigest);
    ASSERT_TRUE(dictation.start());
    std::vector<float> second(48'000, 0.1f);
    mic->push(std::span<const float>(second));
    // The path is refused before loading, with its own text.
    EXPECT_EQ(dictation.stop_and_transcribe().error(), "The local voice model path is not valid text.");
    EXPECT_EQ(speech->loads, 0);
}

TEST(DictationTranscribe, EachRecogniserFailureHasItsTextAndEverythingIsFreed) {
    struct EngineCase {
        std::string name;
        std::function<void(Recogniser&)> arrange;
        std::string expected;
    };
    // Load, state, decode and segment reading each wrap the recogniser's error in the text for
    // their stage.
    std::vector<EngineCase> const cases = {
        {"load", [](Recogniser& r) { r.load_error = "Failed to create a new whisper context."; },
         "Could not load the local voice model: Failed to create a new whisper context."},
        {"state", [](Recogniser& r) { r.state_error = "Creating a state pointer failed."; },
         "Could not prepare transcription: Creating a state pointer failed."},
        {"decode", [](Recogniser& r) { r.decode_error = "Failed to calculate the spectrogram for some reason."; },
         "Could not transcribe the recording: Failed to calculate the spectrogram for some reason."},
        {"null segment",
         [](Recogniser& r) { r.segments = {std::string("a"), fail("Whisper returned a null pointer.")}; },
         "Could not read the transcript: Whisper returned a null pointer."},
        {"invalid UTF-8 segment", [](Recogniser& r) { r.segments = {std::string(" ok"), std::string("ab\xff")}; },
         "Could not read the transcript: Invalid UTF-8 detected in a string from Whisper. Index: 2, Length: 1."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.arrange(*rig.speech);
        ASSERT_TRUE(rig.dictation->start());
        rig.push(constant(2 * 24'000, 0.1f));
        EXPECT_EQ(rig.dictation->stop_and_transcribe().error(), c.expected);
        // Whatever the failure, no model or decoder is left alive.
        EXPECT_EQ(rig.speech->models_alive, 0);
        EXPECT_EQ(rig.speech->decoders_alive, 0);
    }
}

// Segments are joined with no separator added, and only the two ends are trimmed.
TEST(DictationTranscribe, SegmentsAreJoinedAsTheyAreAndOnlyTheEndsTrimmed) {
    struct JoinCase {
        std::vector<std::string> segments;
        std::string expected;
    };
    std::vector<JoinCase> const cases = {
        {{" Hello", " world."}, "Hello world."},
        {{"\xe3\x80\x80 Hi\t", "there \n"}, "Hi\tthere"},   // U+3000 is white space too
        {{}, ""},
        {{"  "}, ""},
    };
    for (auto const& c : cases) {
        Rig rig;
        for (auto const& s : c.segments) rig.speech->segments.emplace_back(s);
        ASSERT_TRUE(rig.dictation->start());
        rig.push(constant(2 * 24'000, 0.1f));
        EXPECT_EQ(rig.dictation->stop_and_transcribe().value(), c.expected);
        EXPECT_EQ(rig.speech->models_alive, 0);
    }
}

TEST(DictationTranscribe, A48kHzRecordingReachesTheRecogniserAt16kHz) {
    Rig rig;
    rig.mic->config = {1, 48'000, SampleFormat::F32};
    ASSERT_TRUE(rig.dictation->start());
    std::vector<float> samples(48'000);
    // The i % 7 / 10 pattern makes each kept sample traceable to its source index.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 7) / 10.0f;
    rig.push(samples);
    ASSERT_TRUE(rig.dictation->stop_and_transcribe());
    ASSERT_EQ(rig.speech->decoded.size(), 16'000u);
    // Every decoded sample is input sample 3i.
    for (std::size_t i = 0; i < 16'000; ++i) ASSERT_EQ(rig.speech->decoded[i], samples[3 * i]);
}

// Valid text gives nullopt. A bad sequence gives its index and length; text that ends inside an
// unfinished character gives the index alone.
TEST(DictationTranscribe, Utf8ErrorTexts) {
    struct Utf8Case {
        std::string bytes;
        std::optional<std::string> expected;
    };
    std::string const p = "Invalid UTF-8 detected in a string from Whisper. Index: ";
    std::vector<Utf8Case> const cases = {
        {"plain", std::nullopt},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", std::nullopt},
        {"a\x80", p + "1, Length: 1."},
        {"ab\xc3", p + "2."},                         // ends inside a character
        {"\xe2\x82", p + "0."},
        {"\xe2\x28\xa1", p + "0, Length: 1."},
        {"\xf0\x9f\x98(", p + "0, Length: 3."},
        {"\xed\xa0\x80", p + "0, Length: 1."},        // a surrogate
        {"\xc0\xaf", p + "0, Length: 1."},            // an overlong form
        {"\xf4\x90\x80\x80", p + "0, Length: 1."},    // beyond U+10FFFF
    };
    // On failure, the raw bytes are printed.
    for (auto const& c : cases) EXPECT_EQ(utf8_error_text(c.bytes), c.expected) << c.bytes;
}

// ---- Status (the part that start reads) --------------------------------------------------------

TEST(DictationStatus, AFreshFolderIsAllFalse) {
    Rig rig(/*verified=*/false);
    auto const status = rig.dictation->status();
    EXPECT_EQ(status.model_name, "Whisper Base English (local)");
    // The model size is the expected one from the identity, even with no file on disk.
    EXPECT_EQ(status.model_bytes, kTestModelSize);   // the expected size, whatever is on disk
    // A default identity expects 147,964,211 bytes.
    EXPECT_EQ(ModelIdentity{}.size, 147'964'211u);
    EXPECT_FALSE(status.recording || status.model_installed || status.model_verified || status.test_passed ||
                 status.download_in_progress);
    EXPECT_EQ(rig.dictation->model_path(), rig.dir / "models" / "ggml-base.en.bin");
    EXPECT_EQ(rig.dictation->verified_path(), rig.dir / "models" / "ggml-base.en.bin.verified");
    EXPECT_EQ(rig.dictation->ready_path(), rig.dir / "models" / "ggml-base.en.bin.ready");
    // Reading the status creates no folder.
    EXPECT_FALSE(std::filesystem::exists(rig.dir / "models"));   // nothing created
}

// The marker's first line must be the exact lower-case digest. The second is the model time in
// milliseconds, with an optional "+", below 2^128 and equal to the file's; further lines are
// ignored if they are UTF-8.
TEST(DictationStatus, TheMarkerDecidesVerification) {
    struct MarkerCase {
        std::string name;
        std::function<std::string(std::string const& millis)> marker;
        bool verified;
    };
    std::vector<MarkerCase> const cases = {
        {"exact", [](auto const& m) { return std::string(kTestDigest) + "\n" + m + "\n"; }, true},
        {"CRLF lines", [](auto const& m) { return std::string(kTestDigest) + "\r\n" + m + "\r\n"; }, true},
        {"leading plus", [](auto const& m) { return std::string(kTestDigest) + "\n+" + m + "\n"; }, true},
        {"no final line feed", [](auto const& m) { return std::string(kTestDigest) + "\n" + m; }, true},
        {"more lines", [](auto const& m) { return std::string(kTestDigest) + "\n" + m + "\nextra\n"; }, true},
        {"other digest", [](auto const& m) { return std::string(64, 'a') + "\n" + m + "\n"; }, false},
        {"upper-case digest",
         [](auto const& m) {
             std::string d = kTestDigest;
             for (char& ch : d) ch = static_cast<char>(std::toupper(ch));
             return d + "\n" + m + "\n";
         },
         false},
        {"empty time", [](auto const&) { return std::string(kTestDigest) + "\n\n"; }, false},
        {"negative time", [](auto const& m) { return std::string(kTestDigest) + "\n-" + m + "\n"; }, false},
        {"not a number", [](auto const&) { return std::string(kTestDigest) + "\n12a\n"; }, false},
        {"other time", [](auto const& m) { return std::string(kTestDigest) + "\n" + m + "1\n"; }, false},
        {"past 128 bits",
         [](auto const&) { return std::string(kTestDigest) + "\n340282366920938463463374607431768211456\n"; }, false},
        {"one line", [](auto const&) { return std::string(kTestDigest) + "\n"; }, false},
        {"not UTF-8", [](auto const& m) { return std::string(kTestDigest) + "\n" + m + "\n\xff\n"; }, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // The case's marker replaces the rig's verified one, with kModelTimeText as the matching
        // time.
        write_text(rig.dictation->verified_path(), c.marker(std::string(kModelTimeText)));
        auto const status = rig.dictation->status();
        // Installed depends only on the model file, not on the marker.
        EXPECT_TRUE(status.model_installed);
        EXPECT_EQ(status.model_verified, c.verified);
    }
}

TEST(DictationStatus, HostileMarkerAndSizeAreNotVerified) {
    Rig rig;
    ASSERT_TRUE(rig.dictation->status().model_verified);
    // The test marker counts only for a verified model.
    write_text(rig.dictation->ready_path(), "ready");
    EXPECT_TRUE(rig.dictation->status().test_passed);
    // A FIFO as the marker is refused without waiting for a writer.
    std::filesystem::remove(rig.dictation->verified_path());
    // The marker path is now a FIFO, which is read as not verified instead of blocking on an open.
    ASSERT_EQ(::mkfifo(rig.dictation->verified_path().c_str(), 0600), 0);
    EXPECT_FALSE(rig.dictation->status().model_verified);
    // With verification gone, the test mark no longer counts.
    EXPECT_FALSE(rig.dictation->status().test_passed);
    // A model of another size with a once matching marker.
    Rig resized;
    // The model file is one byte over the expected size.
    std::filesystem::resize_file(resized.dictation->model_path(), kTestModelSize + 1);
    // A marker with the right digest still fails, because the size is checked as well.
    write_marker(*resized.dictation, kTestDigest);
    EXPECT_FALSE(resized.dictation->status().model_verified);
}

}  // namespace
