// The table of the program's named commands and its dispatch.
//
// Every command is one row: its name, whether it answers inside the dispatch (Sync, on the main
// thread) or from a task on the async runtime (Async), the argument keys it takes in order with
// their JSON types, and its body. The dispatcher checks the arguments before the body runs, so a
// body reads them through CommandContext without failing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/text/json.h"
#include "shell/app.h"
#include "shell/invocation.h"

namespace commands {

using tavrelin_core::Json;

enum class Mode { Sync, Async };

enum class ArgType {
    Text,            // a JSON string
    Bool,            // true or false
    OptionalU64,     // a non-negative integer; absent or null gives none
    ByteArray,       // an array of integers 0 to 255
    Object,          // a JSON object, read further by the body's record reader
    OptionalObject,  // an object; absent or null gives none
};

struct ArgSpec {
    std::string_view key;
    ArgType type;
};

// A body's success: a JSON value, or raw bytes for the one command that answers bytes.
struct Success {
    Success(Json value) : reply(shell::Reply::ok(std::move(value))) {}  // NOLINT: implicit by design
    static Success bytes(shell::Bytes data) { return Success(shell::Reply::raw(std::move(data))); }
    shell::Reply reply;

private:
    explicit Success(shell::Reply r) : reply(std::move(r)) {}
};

// An error value goes to the page as it is: a string for every command, an object for the few
// that answer structured errors.
using CommandResult = std::expected<Success, Json>;

class CommandContext {
public:
    CommandContext(std::string_view name, Json const& args, shell::Caller const& caller, shell::App& app)
        : m_name(name), m_args(args), m_caller(caller), m_app(app) {}

    [[nodiscard]] std::string_view name() const { return m_name; }
    [[nodiscard]] shell::Caller const& caller() const { return m_caller; }
    [[nodiscard]] shell::App& app() const { return m_app; }
    template <class T>
    [[nodiscard]] T* state() const { return m_app.state().get<T>(); }

    // Readers of arguments the dispatcher has already checked against the row.
    [[nodiscard]] std::string const& text(std::string_view key) const;
    [[nodiscard]] bool boolean(std::string_view key) const;
    [[nodiscard]] std::optional<std::uint64_t> optional_u64(std::string_view key) const;
    [[nodiscard]] shell::Bytes byte_array(std::string_view key) const;
    [[nodiscard]] Json const& object(std::string_view key) const;
    [[nodiscard]] Json const* optional_object(std::string_view key) const;

    // The argument error for a record that its body's reader refused.
    [[nodiscard]] std::string invalid_arg(std::string_view key, std::string_view reason) const;

private:
    std::string_view m_name;
    Json const& m_args;
    shell::Caller const& m_caller;
    shell::App& m_app;
};

using Body = CommandResult (*)(CommandContext&);

struct CommandEntry {
    std::string_view name;
    Mode mode;
    std::span<const ArgSpec> args;
    Body body;
};

// Checks the invocation's arguments against the row; the first failing key's error, or nothing.
[[nodiscard]] std::optional<std::string> check_args(CommandEntry const& entry, shell::Payload const& payload);

// Dispatches one row: a Sync row runs and answers now, an Async row moves the invocation into a task.
void dispatch_entry(CommandEntry const& entry, shell::Invocation& invocation);

// The answer of a command whose feature is not part of this build yet.
[[nodiscard]] CommandResult not_available(CommandContext& context);

}  // namespace commands
