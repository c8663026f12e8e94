// The recording's samples: down-mixing to mono as they arrive, resampling to 16 kHz, the level.
#include <algorithm>
#include <cmath>
#include <type_traits>
#include <variant>

#include "src/dictation/dictation.h"

namespace dictation {
namespace {

// Floats pass through unchanged. int16 is divided by 32767, so -32768 lands slightly below -1. Any
// other type is scaled as if from 0..65535, giving 0 → -1 and 65535 → 1.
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

// Averages each frame's channels into one mono sample. A trailing partial frame is averaged over
// the samples it has: 5 samples in stereo give 3 outputs, the last being the lone sample.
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

}  // namespace

void append_frames(SampleBuffer& buffer, SampleSlice slice, std::uint16_t channels) {
    // Zero channels is treated as one, so the frame stride is never zero.
    std::size_t const frame = std::max<std::size_t>(channels, 1);
    (void)buffer.with_lock_or(false, [&](std::vector<float>& samples) {
        std::visit([&](auto typed) { append_typed(samples, typed, frame); }, slice);
        return true;
    });
}

// Uses linear interpolation with m = n·16000/rate outputs: 48000 samples at 48 kHz give 16000, and
// output i reads position 3i. The neighbour index is clamped to the last input. A 16 kHz input is
// returned as a copy, and empty input gives empty output.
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

// Takes the RMS of the last tenth of a second (at least one sample) and scales it by 8, clamped to
// [0, 1]. For example, an RMS of 0.05 gives 0.4, and an empty input gives 0.
float level_of(std::span<const float> samples, std::uint32_t rate) {
    std::size_t const window = std::max<std::uint32_t>(rate / 10, 1);
    if (samples.empty()) return 0.0f;
    std::size_t const count = std::min(window, samples.size());
    float sum = 0.0f;
    for (float sample : samples.subspan(samples.size() - count)) sum += sample * sample;
    float const level = 8.0f * std::sqrt(sum / static_cast<float>(count));
    return std::clamp(level, 0.0f, 1.0f);
}

}  // namespace dictation
