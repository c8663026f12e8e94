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
#include "src/sidecar_process.h"  // ServerProcess, ServerLaunch, spawn_server, stop_server_process
#include "src/organizer_commands.h"  // OrganizerPlans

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
