#include "shell/autostart.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "core/fs/atomic_file.h"
#include "core/fs/file_io.h"
#include "core/text/text.h"

namespace shell {
namespace {

using tavrelin_core::fail;
using tavrelin_core::Result;

constexpr std::string_view kExecKey = "Exec=";
// The largest autostart entry read; ours is a few lines.
constexpr std::uint64_t kEntryByteLimit = 65536;

// Characters that force an argument into double quotes.
bool needs_quotes(char c) {
    return std::string_view(" \t\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> desktop_exec_value(std::filesystem::path const& program) {
    auto const& raw = program.native();
    if (raw.empty() || !tavrelin_core::is_valid_utf8(raw)) return std::nullopt;
    bool quote = false;
    for (char c : raw) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
        quote = quote || needs_quotes(c);
    }
    // First the Exec quoting rule (backslash before " ` $ \ inside quotes), then the string rule
    // of the entry file (backslash written as \\), and % as %% for the field codes.
    std::string argument;
    for (char c : raw) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
        argument += c;
    }
    std::string value;
    for (char c : argument) {
        if (c == '\\') value += "\\\\";
        else if (c == '%') value += "%%";
        else value += c;
    }
    return quote ? "\"" + value + "\"" : value;
}

std::optional<std::filesystem::path> desktop_exec_program(std::string_view value) {
    // Undo the string rule and the field-code escape.
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\\') {
            unescaped += '\\';
            ++i;
        } else if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') {
            unescaped += '%';
            ++i;
        } else {
            unescaped += value[i];
        }
    }
    if (unescaped.empty()) return std::nullopt;
    if (unescaped.front() != '"') {
        for (char c : unescaped)
            if (needs_quotes(c)) return std::nullopt;
        return unescaped;
    }
    std::string program;
    for (std::size_t i = 1; i < unescaped.size(); ++i) {
        char c = unescaped[i];
        if (c == '\\' && i + 1 < unescaped.size()) {
            program += unescaped[++i];
        } else if (c == '"') {
            return i + 1 == unescaped.size() ? std::optional<std::filesystem::path>(program) : std::nullopt;
        } else {
            program += c;
        }
    }
    return std::nullopt;  // no closing quote
}

std::filesystem::path default_autostart_entry(std::string_view identifier) {
    std::filesystem::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') config = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home) config = std::filesystem::path(home) / ".config";
    else config = ".config";
    return config / "autostart" / (std::string(identifier) + ".desktop");
}

Autostart::Autostart(std::string name, std::filesystem::path program, std::filesystem::path entry_file)
    : m_name(std::move(name)), m_program(std::move(program)), m_entry_file(std::move(entry_file)) {}

Result<void> Autostart::enable() const {
    auto exec = desktop_exec_value(m_program);
    if (!exec) return fail("the program's path cannot be written into an autostart entry");
    std::string name;
    for (char c : m_name) name += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    std::string entry = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name + "\nExec=" + *exec +
                        "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    std::error_code error;
    std::filesystem::create_directories(m_entry_file.parent_path(), error);
    if (error) return fail("create the autostart folder: " + error.message());
    // Desktop entries are read by the session, which runs as this user; 0600 is enough, but the
    // conventional mode lets other tools read the entry. It is set on the new file's own handle,
    // never by name, so whatever takes the name after the rename keeps its mode.
    return tavrelin_core::atomic_replace(
        m_entry_file, entry,
        tavrelin_core::ReplaceOptions{.before_rename = [](int fd) { return ::fchmod(fd, 0644) == 0 ? 0 : errno; }});
}

Result<void> Autostart::disable() const {
    std::error_code error;
    std::filesystem::remove(m_entry_file, error);
    if (error) return fail("remove the autostart entry: " + error.message());
    return {};
}

Result<bool> Autostart::is_enabled() const {
    std::error_code error;
    if (!std::filesystem::exists(m_entry_file, error)) {
        if (error) return fail("read the autostart entry: " + error.message());
        return false;
    }
    // A FIFO or device in the entry's place is refused rather than waited on or read without end.
    using tavrelin_core::ReadOptions;
    auto text = tavrelin_core::read_whole(m_entry_file, {.waiting = ReadOptions::Waiting::NonBlocking,
                                                         .regular_only = true,
                                                         .max_bytes = kEntryByteLimit});
    if (!text)
        return fail("read the autostart entry: " +
                    tavrelin_core::read_error_text(tavrelin_core::path_text(m_entry_file), text.error(), kEntryByteLimit));
    std::string_view rest = *text;
    bool starts_us = false, hidden = false;
    while (auto next = tavrelin_core::next_line(rest, tavrelin_core::CarriageReturn::Keep)) {
        auto const line = *next;
        if (line.starts_with(kExecKey)) starts_us = desktop_exec_program(line.substr(kExecKey.size())) == m_program;
        else if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") hidden = true;
    }
    return starts_us && !hidden;
}

}  // namespace shell
