// The dictation commands: status, start, stop with transcription, cancel, the input level, and the
// voice model's download, download cancellation, verification, test confirmation and deletion, on
// the registered dictation::Dictation handle. Also whether this computer can use voice input
// (probed once per process) and the status answer the page reads.
//
// Threads: cancel_dictation, dictation_level and cancel_dictation_model_download run on the main
// thread inside the dispatch; the other seven run their whole body on the blocking pool (the status
// reads the models folder and, the first time, /etc/os-release). Download progress is emitted from
// the blocking thread, in order, before the command answers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/json.h"
#include "src/bridge/commands.h"
#include "src/dictation/dictation.h"

namespace dictation_commands {

using tavrelin_core::Json;

inline constexpr std::string_view kProgressEvent = "dictation-download-progress";

struct VoiceInputCompatibility {
    bool supported = false;
    std::string device_summary;
    std::optional<std::string> compatibility_reason;
    bool operator==(VoiceInputCompatibility const&) const = default;
};

// The processor features the speech engine's build needs on x86_64.
struct CpuFeatures {
    bool avx = false;
    bool avx2 = false;
    bool fma = false;
    bool f16c = false;
};

// The decision as a pure function of the contents of /etc/os-release (none when it could not be
// read), the machine name of uname(2) and the processor's features: supported on x86_64 with AVX,
// AVX2, FMA and F16C, and on aarch64. The summary reads "Linux {PRETTY_NAME} · {machine}".
[[nodiscard]] VoiceInputCompatibility compatibility_from(std::optional<std::string_view> os_release,
                                                         std::string_view machine, CpuFeatures features);

// Reads /etc/os-release (bounded, regular files only), uname(2) and the processor's features.
[[nodiscard]] VoiceInputCompatibility probe_voice_input_compatibility();

// The process's value (COMPATIBILITY, probed once with probe_voice_input_compatibility: callers
// arriving during the probe wait for it, and it is never repeated). It reads files: blocking-pool
// threads only.
[[nodiscard]] VoiceInputCompatibility const& voice_input_compatibility();

// The status answer: recording, model_installed, model_verified, test_passed, download_in_progress,
// model_name, model_bytes, supported, device_summary, compatibility_reason, in this order, then
// stream_error (the last stop's stream error, or null).
[[nodiscard]] Json voice_input_status(dictation::DictationStatus const& status,
                                      VoiceInputCompatibility const& compatibility);

// start_dictation's work with a given compatibility: an unsupported computer never reaches the
// engine.
[[nodiscard]] tavrelin_core::Result<Json> start_with(dictation::Dictation& dictation,
                                                     VoiceInputCompatibility const& compatibility);

// Runs `body`, the work of one command, as the command's numbered task; a body that throws
// answers "{failure_prefix}: task {n} failed: …" with the exception's description.
[[nodiscard]] commands::CommandResult run_task(std::string_view failure_prefix,
                                               std::function<commands::CommandResult()> const& body);

commands::CommandResult get_dictation_status(commands::CommandContext& context);
commands::CommandResult start_dictation(commands::CommandContext& context);
commands::CommandResult stop_dictation(commands::CommandContext& context);
commands::CommandResult cancel_dictation(commands::CommandContext& context);
commands::CommandResult dictation_level(commands::CommandContext& context);
commands::CommandResult download_dictation_model(commands::CommandContext& context);
commands::CommandResult cancel_dictation_model_download(commands::CommandContext& context);
commands::CommandResult verify_dictation_model(commands::CommandContext& context);
commands::CommandResult mark_dictation_test_passed(commands::CommandContext& context);
commands::CommandResult delete_dictation_model(commands::CommandContext& context);

}  // namespace dictation_commands
