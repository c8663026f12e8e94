#include "shell/app.h"

#include <cstdio>
#include <string>

namespace shell {

void report_setup_failure(std::string_view error) {
    std::string line = "Failed to setup app: " + std::string(error) + "\n";
    std::fputs(line.c_str(), stderr);
}

void report_build_failure(std::string_view error) {
    std::string line = "error while building the Tavrelin desktop app: " + std::string(error) + "\n";
    std::fputs(line.c_str(), stderr);
}

}  // namespace shell
