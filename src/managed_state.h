// The shared state objects registered at start-up, one per type. Each feature owns its own type;
// the ones whose feature is not part of this build yet are empty holders here, registered all the
// same so that the registry's order and the commands' lookups are those of the full program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/guarded.h"
#include "core/result.h"
#include "src/organizer_commands.h"  // OrganizerPlans

// The supervised local agent service: where it is, how to reach it, and what its launch left.
struct ServerProcess {
    std::filesystem::path executable;
    std::filesystem::path log_path;
    std::string api_token;  // secret: never logged, shown or written
    std::uint16_t port = 0;
    tavrelin_core::Guarded<std::optional<std::string>> spawn_error;
    tavrelin_core::Guarded<bool> log_available;
};

// The outcome of one launch of the local agent service.
struct ServerLaunch {
    std::optional<std::string> spawn_error;
    bool log_available = false;
};

// Launches the local agent service. This build carries no launcher yet: the launch records why.
[[nodiscard]] ServerLaunch spawn_server(std::filesystem::path const& executable, std::filesystem::path const& log_path,
                                        std::uint16_t port, std::string const& api_token);
// Stops the service with its process group; nothing to stop when none was launched.
[[nodiscard]] tavrelin_core::Result<void> stop_server_process(ServerProcess& server);

// The embedded platform browser's owner slots and page lock.
struct MarketingBrowser {};
// Streaming video exports by receipt, and the saved export paths.
struct VideoExports {};
// The one downloaded installer not yet installed.
struct PendingUpdate {};
// The dictation engine for the voice models folder.
struct Dictation {
    explicit Dictation(std::filesystem::path models_folder) : models(std::move(models_folder)) {}
    std::filesystem::path models;
};
