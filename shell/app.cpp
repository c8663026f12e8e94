#include "shell/app.h"

#include <cstdio>
#include <string>

namespace shell {

void report_setup_failure(std::string_view error) {
    std::string line = "Failed to setup app: " + std::string(error) + "\n";
    std::fputs(line.c_str(), stderr);
}

}  // namespace shell
