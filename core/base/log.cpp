/*
 * Builds each line, newline included, in one string and writes it with a single fwrite to standard
 * error.
 */
#include "core/base/log.h"

#include <cstdio>
#include <string>

namespace tavrelin_core {

void log_line(std::string_view text) { error_line("[tavrelin] " + std::string(text)); }

void error_line(std::string_view line) {
    std::string whole(line);
    whole += '\n';
    std::fwrite(whole.data(), 1, whole.size(), stderr);
}

}  // namespace tavrelin_core
