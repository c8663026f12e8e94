#include "shell/app.h"

#include <string>

#include "core/base/log.h"

namespace shell {

void report_setup_failure(std::string_view error) {
    tavrelin_core::error_line("Failed to setup app: " + std::string(error));
}

void report_build_failure(std::string_view error) {
    tavrelin_core::error_line("error while building the Tavrelin desktop app: " + std::string(error));
}

}  // namespace shell
