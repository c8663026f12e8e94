/*
 * Command handlers over the Dictation engine. Each blocking command takes a shared handle from the
 * application's state and runs its work inside run_task, which numbers the task and turns a thrown
 * exception into an error answer carrying the command's failure prefix. On success most commands
 * answer with a JSON status that joins the engine's DictationStatus with the device's
 * compatibility, computed from os-release, uname and the processor's features. Cancelling, level
 * polling and download cancellation use the registered pointer directly and return at once.
 */
#include "src/dictation/dictation_commands.h"

#include <sys/utsname.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>

#include "core/base/once.h"
#include "core/fs/file_io.h"
#include "core/text/text.h"

namespace dictation_commands {

using commands::CommandContext;
using commands::CommandResult;
using commands::error_answer;
using dictation::Dictation;

namespace {

constexpr std::string_view kUnknownVersion = "unknown version";
constexpr std::string_view kNotSupported = "Voice Input is not supported on this device.";

// A value of os-release: unquoted, or in double quotes with \" \\ \$ \` escapes, or in single quotes.
std::string unquote(std::string_view value) {
    value = tavrelin_core::trim_ascii_white_space(value);
    // Single-quoted values are taken verbatim, with no escapes. A value of one quote character
    // fails the size test and is returned as it is.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') return std::string(value.substr(1, value.size() - 2));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
        std::string text;
        for (std::size_t i = 0; i < value.size(); ++i) {
            // The ++i skips a backslash that precedes one of the four escapable characters, so
            // only that character is kept. A backslash before any other character, or at the end,
            // stays in the text: "a\"b" gives a"b.
            if (value[i] == '\\' && i + 1 < value.size() && std::string_view("\"\\$`").find(value[i + 1]) != std::string_view::npos) ++i;
            text.push_back(value[i]);
        }
        return text;
    }
    // An unquoted value, or one with mismatched quotes, is returned trimmed but otherwise
    // unchanged.
    return std::string(value);
}

std::optional<std::string> pretty_name(std::string_view os_release) {
    // Lines are trimmed, so indented keys match as well. Only the first PRETTY_NAME line is used,
    // even when its value proves empty or invalid.
    while (auto next = tavrelin_core::next_line(os_release, tavrelin_core::CarriageReturn::Keep)) {
        auto const line = tavrelin_core::trim_ascii_white_space(*next);
        if (line.starts_with("PRETTY_NAME=")) {
            // 12 is the length of "PRETTY_NAME=".
            std::string name = unquote(line.substr(12));
            // Shown on one line: control characters become blanks.
            for (char& c : name)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
            name = std::string(tavrelin_core::trim_ascii_white_space(name));
            // An empty or invalid UTF-8 name yields nullopt, which the caller shows as "unknown
            // version".
            if (!name.empty() && tavrelin_core::is_valid_utf8(name)) return name;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

CpuFeatures cpu_features() {
    CpuFeatures features;
#if defined(__x86_64__) || defined(__i386__)
    // Initializes the processor data that __builtin_cpu_supports reads. On other architectures the
    // features keep their defaults, and compatibility_from reads them only for x86_64.
    __builtin_cpu_init();
    features.avx = __builtin_cpu_supports("avx");
    features.avx2 = __builtin_cpu_supports("avx2");
    features.fma = __builtin_cpu_supports("fma");
    features.f16c = __builtin_cpu_supports("f16c");
#endif
    return features;
}

// Task numbers start at 1 and are shared by all commands. fetch_add gives concurrent tasks
// distinct numbers.
std::atomic<std::uint64_t> s_next_task{1};

}  // namespace

// Reads no file or system call: every input is a parameter. For example, machine "x86_64" without
// F16C gives the processor-features reason, and "riscv64" gives the architecture reason.
VoiceInputCompatibility compatibility_from(std::optional<std::string_view> os_release, std::string_view machine,
                                           CpuFeatures features) {
    std::string const version = os_release ? pretty_name(*os_release).value_or(std::string(kUnknownVersion))
                                           : std::string(kUnknownVersion);
    std::string const architecture = machine.empty() ? "unknown architecture" : std::string(machine);
    VoiceInputCompatibility compatibility;
    // "Debian GNU/Linux 12 (bookworm) · x86_64"; a system whose name does not say Linux is named so.
    bool const says_linux = tavrelin_core::ascii_lower(version).find("linux") != std::string::npos;
    // For example, version "Fedora 39" on aarch64 becomes "Linux Fedora 39 · aarch64". A missing
    // os-release and an empty machine give "Linux unknown version · unknown architecture".
    compatibility.device_summary = (says_linux ? version : "Linux " + version) + " \u00b7 " + architecture;
    if (machine == "x86_64") {
        // All four features are required; lacking any one sets the reason.
        compatibility.supported = features.avx && features.avx2 && features.fma && features.f16c;
        if (!compatibility.supported)
            compatibility.compatibility_reason = "Voice Input requires a processor with AVX, AVX2, FMA and F16C.";
    } else if (machine == "aarch64") {
        compatibility.supported = true;
    } else {
        compatibility.compatibility_reason = "Voice Input requires an x86_64 or aarch64 processor.";
    }
    return compatibility;
}

VoiceInputCompatibility probe_voice_input_compatibility() {
    tavrelin_core::ReadOptions options;
    // Reads without blocking, regular files only, at most 64 KiB. When /etc/os-release cannot be
    // read, /usr/lib/os-release is tried.
    options.waiting = tavrelin_core::ReadOptions::Waiting::NonBlocking;
    options.regular_only = true;
    options.max_bytes = 64 * 1024;
    auto os_release = tavrelin_core::read_whole("/etc/os-release", options);
    if (!os_release) os_release = tavrelin_core::read_whole("/usr/lib/os-release", options);
    struct utsname names {};
    // A failed uname leaves the machine empty, which is then reported as an unknown architecture
    // and given the unsupported reason.
    std::string machine = ::uname(&names) == 0 ? names.machine : "";
    return compatibility_from(os_release ? std::optional<std::string_view>(*os_release) : std::nullopt, machine,
                              cpu_features());
}

VoiceInputCompatibility const& voice_input_compatibility() {
    // The result comes through the Once from probe_voice_input_compatibility, and the returned
    // reference points into this static object.
    static tavrelin_core::Once<VoiceInputCompatibility> COMPATIBILITY(probe_voice_input_compatibility);
    return COMPATIBILITY.get();
}

Json voice_input_status(dictation::DictationStatus const& status, VoiceInputCompatibility const& compatibility) {
    Json answer = Json::object();
    answer["recording"] = status.recording;
    answer["model_installed"] = status.model_installed;
    answer["model_verified"] = status.model_verified;
    answer["test_passed"] = status.test_passed;
    answer["download_in_progress"] = status.download_in_progress;
    answer["model_name"] = status.model_name;
    answer["model_bytes"] = status.model_bytes;
    answer["supported"] = compatibility.supported;
    answer["device_summary"] = compatibility.device_summary;
    answer["compatibility_reason"] =
        compatibility.compatibility_reason ? Json(*compatibility.compatibility_reason) : Json(nullptr);
    // The answer of stop_dictation is the transcript alone: a stream error of that stop is said here.
    answer["stream_error"] = status.stream_error ? Json(*status.stream_error) : Json(nullptr);
    return answer;
}

tavrelin_core::Result<Json> start_with(Dictation& dictation, VoiceInputCompatibility const& compatibility) {
    // Checked before start, so an unsupported device never opens the microphone. The generic text
    // is used when no reason was set.
    if (!compatibility.supported)
        return tavrelin_core::fail(compatibility.compatibility_reason.value_or(std::string(kNotSupported)));
    TRY(dictation.start());
    return voice_input_status(dictation.status(), compatibility);
}

CommandResult run_task(std::string_view failure_prefix, std::function<CommandResult()> const& body) {
    // The number is taken before the body runs, whether or not the body fails. A failure reads,
    // for example, "Dictation failed to start: task 7 failed: <what>". Error answers returned by
    // the body pass through unchanged; only exceptions are rewritten.
    std::uint64_t const task = s_next_task.fetch_add(1);
    auto failed = [&](std::string const& description) {
        return error_answer(std::string(failure_prefix) + ": task " + std::to_string(task) + " " + description);
    };
    try {
        return body();
    } catch (std::exception const& error) {
        return failed(std::string("failed: ") + error.what());
    } catch (...) {
        return failed("failed");
    }
}

namespace {

// The registered handle, kept alive while the command uses it.
tavrelin_core::Result<std::shared_ptr<Dictation>> handle(CommandContext& context) {
    // Fails when no Dictation is registered. The shared pointer returned here, captured by value
    // in each task, keeps the engine alive until the task ends.
    TRY(context.require<Dictation>());
    return context.app().state().shared<Dictation>();
}

CommandResult status_answer(Dictation const& dictation) {
    return voice_input_status(dictation.status(), voice_input_compatibility());
}

// A blocking command whose engine operation answers nothing or an error text, then the status.
CommandResult then_status(CommandContext& context, std::string_view failure_prefix,
                          tavrelin_core::Result<void> (Dictation::*operation)()) {
    auto dictation = handle(context);
    if (!dictation) return error_answer(dictation.error());
    // The handle and the member pointer are captured by value, and operation is called through
    // ->*, so verify, mark and delete all share this path.
    return run_task(failure_prefix, [dictation = *dictation, operation]() -> CommandResult {
        if (auto done = ((*dictation).*operation)(); !done) return error_answer(done.error());
        return status_answer(*dictation);
    });
}

}  // namespace

CommandResult get_dictation_status(CommandContext& context) {
    auto dictation = handle(context);
    if (!dictation) return error_answer(dictation.error());
    return run_task("Voice input status failed",
                    [dictation = *dictation]() -> CommandResult { return status_answer(*dictation); });
}

CommandResult start_dictation(CommandContext& context) {
    auto dictation = handle(context);
    if (!dictation) return error_answer(dictation.error());
    return run_task("Dictation failed to start", [dictation = *dictation]() -> CommandResult {
        auto started = start_with(*dictation, voice_input_compatibility());
        if (!started) return error_answer(started.error());
        return std::move(*started);
    });
}

CommandResult stop_dictation(CommandContext& context) {
    auto dictation = handle(context);
    if (!dictation) return error_answer(dictation.error());
    return run_task("Dictation stopped unexpectedly", [dictation = *dictation]() -> CommandResult {
        auto text = dictation->stop_and_transcribe();
        if (!text) return error_answer(text.error());
        return Json(std::move(*text));
    });
}

CommandResult cancel_dictation(CommandContext& context) {
    // No task wrapper and no shared handle are used here, because request_cancel only marks the
    // state and sends.
    auto* dictation = TRY(context.require<Dictation>());
    dictation->request_cancel();   // on the main thread: marks and returns, never waits on the audio host
    return Json(nullptr);
}

CommandResult dictation_level(CommandContext& context) {
    auto* dictation = TRY(context.require<Dictation>());
    // The float level is widened to double for the JSON answer.
    return Json(static_cast<double>(dictation->input_level()));
}

CommandResult download_dictation_model(CommandContext& context) {
    auto dictation = handle(context);
    if (!dictation) return error_answer(dictation.error());
    shell::App* app = &context.app();
    return run_task("Voice model download stopped unexpectedly", [dictation = *dictation, app]() -> CommandResult {
        // The callback runs on this task's thread, in order. It captures the application through a
        // raw pointer.
        auto installed =
            dictation->install_default_model_with_progress([app](dictation::DownloadProgress progress) {
                // A failed emit is ignored: the download goes on.
                try {
                    app->emit(kProgressEvent, Json{{"downloaded_bytes", progress.downloaded_bytes},
                                                   {"total_bytes", progress.total_bytes}});
                } catch (std::exception const&) {
                }
            });
        // An install error becomes the answer's error. A success answers with the fresh status.
        if (!installed) return error_answer(installed.error());
        return status_answer(*dictation);
    });
}

CommandResult cancel_dictation_model_download(CommandContext& context) {
    auto* dictation = TRY(context.require<Dictation>());
    // Only signals the running download and answers null at once; without a download it has no
    // effect.
    dictation->cancel_model_download();
    return Json(nullptr);
}

CommandResult verify_dictation_model(CommandContext& context) {
    // then_status answers with the engine's error text, or with the status after a successful
    // verification.
    return then_status(context, "Voice model verification stopped unexpectedly", &Dictation::verify_default_model);
}

CommandResult mark_dictation_test_passed(CommandContext& context) {
    return then_status(context, "Voice input test confirmation failed", &Dictation::mark_test_passed);
}

CommandResult delete_dictation_model(CommandContext& context) {
    return then_status(context, "Voice model deletion failed", &Dictation::delete_default_model);
}

}  // namespace dictation_commands
