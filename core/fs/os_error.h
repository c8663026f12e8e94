// Internal: the text of a failed system call, "{description} (os error {number})".
#pragma once

#include <string>

namespace tavrelin_core {

[[nodiscard]] std::string os_error_text(int error_number);

}  // namespace tavrelin_core
