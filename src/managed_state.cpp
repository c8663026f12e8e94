/*
 * Launching the local service always answers an error with no log available, and stopping a server
 * process always succeeds without acting.
 */
#include "src/managed_state.h"

ServerLaunch spawn_server(std::filesystem::path const&, std::filesystem::path const&, std::uint16_t,
                          std::string const&) {
    return {.spawn_error = "the local service launch is not available in this build", .log_available = false};
}

tavrelin_core::Result<void> stop_server_process(ServerProcess&) { return {}; }
