// Launch at login through the desktop's autostart folder: one desktop entry per application in
// ${XDG_CONFIG_HOME:-~/.config}/autostart that starts the program with no extra arguments.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace shell {

class Autostart {
public:
    // `name` is shown by the desktop; `program` is the absolute path started at login;
    // `entry_file` is where the entry lives (see default_entry_file).
    Autostart(std::string name, std::filesystem::path program, std::filesystem::path entry_file);

    [[nodiscard]] tavrelin_core::Result<void> enable() const;
    [[nodiscard]] tavrelin_core::Result<void> disable() const;
    // Registered: the entry exists, is not hidden, and starts this program.
    [[nodiscard]] tavrelin_core::Result<bool> is_enabled() const;

    [[nodiscard]] std::filesystem::path const& entry_file() const { return m_entry_file; }

private:
    std::string m_name;
    std::filesystem::path m_program;
    std::filesystem::path m_entry_file;
};

// ${XDG_CONFIG_HOME:-$HOME/.config}/autostart/{identifier}.desktop
[[nodiscard]] std::filesystem::path default_autostart_entry(std::string_view identifier);

// The Exec value that starts `program` with no arguments, quoted and escaped by the desktop-entry
// rules; nothing for a path that an entry cannot carry (control characters).
[[nodiscard]] std::optional<std::string> desktop_exec_value(std::filesystem::path const& program);
// The program path of an Exec value made by desktop_exec_value (one quoted or plain argument).
[[nodiscard]] std::optional<std::filesystem::path> desktop_exec_program(std::string_view value);

}  // namespace shell
