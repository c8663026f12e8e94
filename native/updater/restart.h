// The restart after an installed update: the program ends its event loop through the normal exit
// path, then replaces itself (same process id) with the program now installed at the absolute path
// it was started from, with its original arguments. The path is recorded at start, because
// /proc/self/exe names the replaced file once the folder has been swapped.
//
//   auto launch = tavrelin_updater::record_launch(argc, argv);   // first thing in main()
//   ...                                                          // an install asks for a restart
//   if (auto receipt = tavrelin_updater::take_restart()) tavrelin_updater::restart(launch, *receipt);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "native/updater/install.h"

namespace tavrelin_updater {

struct LaunchRecord {
    std::filesystem::path program;       // absolute; empty when it could not be read
    std::vector<std::string> arguments;  // argv, argv[0] included
};

[[nodiscard]] LaunchRecord record_launch(int argc, char** argv);

// Asks for a restart into the tree an install put in place; any thread. The caller then ends the
// event loop through its normal exit path.
void request_restart(InstallReceipt receipt);
// The restart asked for, once (later calls give nothing).
[[nodiscard]] std::optional<InstallReceipt> take_restart();

// Replaces the process with `launch.program` and its arguments, handing on no descriptor beyond 0-2
// (the caller has ended its children first). Returns only when that fails: the previous tree is
// then put back and the reason given.
[[nodiscard]] tavrelin_core::Result<void> restart(LaunchRecord const& launch, InstallReceipt const& receipt);

}  // namespace tavrelin_updater
