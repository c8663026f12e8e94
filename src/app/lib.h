// Start-up: run() makes this launch's port, token and page globals, builds the generated
// configuration on its own 8 MiB thread, assembles the window shell with its services, the guarded
// command table and the setup step, and runs the event loop until the application exits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/base/result.h"
#include "core/runtime/one_answer.h"
#include "shell/app.h"
#include "src/app/generated_config.h"
#include "src/brand/desktop_brand.h"
#include "src/dictation/dictation.h"

namespace tavrelin_fwh {

inline constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

// The voice model the dictation engine downloads and loads: the build's own, unless a test build
// passes another (a generated model on a loopback server with its test CA).
struct VoiceModel {
    dictation::ModelIdentity identity;
    dictation::ModelSource source;
};

// What run() takes from outside, so every path can be exercised headless.
struct RunDeps {
    std::function<std::unique_ptr<shell::AppBuilder>()> make_builder;
    std::function<tavrelin_core::Result<generated_config::Context>()> build_config = [] { return generated_config::inner(); };
    std::function<std::optional<std::uint16_t>()> probe_port;  // defaults to the real loopback probe
    std::size_t config_thread_stack = kConfigThreadStack;
    // Serves the application's own pages (the embedded catalogue); unset serves nothing.
    std::function<std::optional<shell::ServedAsset>(std::string_view path)> serve_asset;
    VoiceModel voice_model;
};

// Returns the process exit code: the event loop's, or 101 when start-up fails.
int run(RunDeps deps);

// Where the local agent service's executable is: TAVRELIN_FWH_BIN when set (taken as it is), else
// "sidecar/fwh" beside the program, else "../Resources/sidecar/fwh"; development builds then fall
// back to the build tree's node_modules. A release build without any answers the first candidate
// (empty when the program's own path is unknown), so the launch reports where it was expected.
[[nodiscard]] std::filesystem::path service_executable(std::optional<std::string> const& env_value,
                                                       std::optional<std::filesystem::path> const& own_executable,
                                                       bool dev_build, std::filesystem::path const& build_dir);

// The brand start-up shows: the stored one when it loads and passes its checks, else the packaged
// one, with its logo decoded.
struct BrandAtStartup {
    desktop_brand::StartupBrand brand;
    std::optional<shell::Image> logo;
};

// Reads and decodes the brand on a thread of its own (named "brand-load"), so the main thread does
// not parse a file of up to 7 MB and decode its logo twice while start-up goes on; without a
// thread it is read at once. Dropping it waits for the thread to end.
class BrandLoad {
public:
    BrandLoad();
    // Waits for the load and takes what it read; once. A load that ended without an answer (it
    // threw) is made again here, where what it throws goes to the caller.
    [[nodiscard]] BrandAtStartup take();

private:
    tavrelin_core::OneAnswer<BrandAtStartup> m_answer;
    std::jthread m_thread;
};

// The setup step: launches the service, registers the shared state in order, brings up the brand
// (waiting for what is left of its load) on the tray and menus, and creates the main window with
// the start-up globals.
[[nodiscard]] tavrelin_core::Result<void> setup_app(shell::App& app, std::string api_token, std::string globals_script,
                                                    std::uint16_t port, generated_config::Context const& context,
                                                    BrandLoad& brand_load,
                                                    VoiceModel const& voice_model = {});

}  // namespace tavrelin_fwh
