// The microphone capture facility the dictation engine records through: the default input device,
// its default configuration, and a callback stream. PortAudioHost (portaudio_host.h) is the real
// one; tests script a fake.
//
// Threads: every call comes from the dictation worker thread. Both stream callbacks run on the
// facility's own audio thread. Destroying a stream stops capture and releases the device; no
// callback runs once the destructor has returned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/result.h"

namespace dictation {

using tavrelin_core::Result;

// Sample formats a device may report; only F32, I16 and U16 can be recorded.
enum class SampleFormat { F32, I16, U16, I8, I32, I64, U8, U32, U64, F64 };

// The short name used in messages ("I8", "F64", ...).
[[nodiscard]] std::string_view sample_format_name(SampleFormat format);

struct InputConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    SampleFormat format = SampleFormat::F32;
};

// One callback's interleaved samples, in the stream's configured format.
using SampleSlice =
    std::variant<std::span<const float>, std::span<const std::int16_t>, std::span<const std::uint16_t>>;
using DataCallback = std::function<void(SampleSlice)>;
using ErrorCallback = std::function<void(std::string const& error)>;

// The facility's own texts for its failures, used in the engine's messages as {error}.
inline constexpr std::string_view kDeviceGone =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr std::string_view kStreamTypeUnsupported = "The requested stream type is not supported by the device.";
inline constexpr std::string_view kStreamConfigUnsupported =
    "The requested stream configuration is not supported by the device.";
inline constexpr std::string_view kStreamDeviceGone = "the device associated with the stream is no longer available";
[[nodiscard]] std::string backend_error(std::string_view description);

class InputStream {
public:
    virtual ~InputStream() = default;
    [[nodiscard]] virtual Result<void> play() = 0;
};

class InputDevice {
public:
    virtual ~InputDevice() = default;
    [[nodiscard]] virtual Result<InputConfig> default_input_config() = 0;
    // Builds a stream with the device's default buffer size; it captures only once played.
    [[nodiscard]] virtual Result<std::unique_ptr<InputStream>> build_input_stream(InputConfig const& config,
                                                                                  DataCallback on_data,
                                                                                  ErrorCallback on_error) = 0;
};

class AudioHost {
public:
    virtual ~AudioHost() = default;
    // The default input device, or null when there is none.
    [[nodiscard]] virtual std::unique_ptr<InputDevice> default_input_device() = 0;
};

}  // namespace dictation
