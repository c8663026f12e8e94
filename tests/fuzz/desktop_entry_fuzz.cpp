// The autostart entry's Exec value: every program path it accepts reads back as the same path, and
// reading any value never fails badly.
#include "shell/autostart.h"
#include "tests/fuzz/fuzz_check.h"

TAVRELIN_FUZZ_TARGET {
    auto input = fuzz_check::text(data, size);
    std::filesystem::path program(std::string(input.substr(0, input.find('\0'))));
    if (auto value = shell::desktop_exec_value(program)) {
        FUZZ_EXPECT(value->find('\n') == std::string::npos);
        auto back = shell::desktop_exec_program(*value);
        FUZZ_EXPECT(back.has_value());
        FUZZ_EXPECT(*back == program);
    }
    if (auto read = shell::desktop_exec_program(input)) {
        auto value = shell::desktop_exec_value(*read);
        if (value) FUZZ_EXPECT(shell::desktop_exec_program(*value) == read);
    }
    return 0;
}
