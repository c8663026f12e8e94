// The text of a failed system call's error number: the one errno-to-text of the program.
#pragma once

#include <string>

namespace tavrelin_core {

// The two forms the program shows. Both start with the system's description of the number (the
// C library's strerror text, "Unknown error 12345" for a number it does not know).
enum class OsErrorFormat {
    Plain,       // "No such file or directory"
    WithNumber,  // "No such file or directory (os error 2)"
};

// Thread-safe: never shares a buffer between calls. A step is put in front by the caller when its
// text names one ("open: No such file or directory").
[[nodiscard]] std::string os_error_text(int error_number, OsErrorFormat format = OsErrorFormat::WithNumber);

}  // namespace tavrelin_core
