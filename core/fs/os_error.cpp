#include "core/fs/os_error.h"

#include <string.h>

#include <array>

namespace tavrelin_core {

std::string os_error_text(int error_number, OsErrorFormat format) {
    std::array<char, 256> buffer{};
    // The GNU strerror_r returns the text, which may or may not live in the buffer.
    std::string text = ::strerror_r(error_number, buffer.data(), buffer.size());
    if (format == OsErrorFormat::WithNumber) text += " (os error " + std::to_string(error_number) + ")";
    return text;
}

}  // namespace tavrelin_core
