// The table of the program's named commands and its dispatch.
//
// Every command is one row: its name, where its body runs (its Mode), the argument keys it takes
// in order with their JSON types, and its body. The dispatcher checks the arguments before the
// body runs, so a body reads them through CommandContext without failing. A body reads only the
// keys its row declares, each with its declared type: any other read is recorded and ends the body
// with an internal error (tests/app drives every row to catch one before it ships).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/result.h"
#include "core/runtime/async_mutex.h"
#include "core/text/json.h"
#include "shell/app.h"
#include "shell/invocation.h"

namespace commands {

using tavrelin_core::Json;

// Sync: on the main thread, answered inside the dispatch; the body must be quick and never wait.
// Async: a task on the runtime's worker pool; the body never waits (see core/runtime).
// Blocking: a task on the runtime's blocking pool; the body may wait on the network, the disk, a
// child, a panel, the main thread or a sleep, and calls that work directly. One row holds at most
// kRowThreads pool threads at a time (and as many more for its prompt calls: Prompt); its other
// calls wait their turn without a thread, so a flood of one row (a stalled peer, a panel left open)
// queues behind itself and never in front of others.
enum class Mode { Sync, Async, Blocking };

// The pool threads one Blocking row may hold at once. Every row at its bound together stays well
// under the blocking pool's cap (core/runtime), which the command table's tests check.
inline constexpr std::size_t kRowThreads = 8;

enum class ArgType {
    Text,            // a JSON string
    Bool,            // true or false
    OptionalU64,     // a non-negative integer; absent or null gives none
    ByteArray,       // an array of integers 0 to 255, or the bytes of a typed array the bridge carried
                     // as base64 (a JSON binary value)
    Object,          // a JSON object, read further by the body's record reader
    OptionalObject,  // a record as an object or as an array of its members (read further by the
                     // body's record reader); absent or null gives none
    ObjectOrArray,   // a record written as an object or as an array of its members, read further by
                     // the body's record reader; any other value is refused as not an object
};

struct ArgSpec {
    std::string_view key;
    ArgType type;
};

// A body's success: a JSON value (or its text), or raw bytes for the one command that answers bytes.
struct Success {
    Success(Json value) : reply(shell::Reply::ok(std::move(value))) {}  // NOLINT: implicit by design
    // A value written as JSON text already (shell::Reply::ok_written).
    static Success written(std::string json_text) { return Success(shell::Reply::ok_written(std::move(json_text))); }
    static Success bytes(shell::Bytes data) { return Success(shell::Reply::raw(std::move(data))); }
    static Success stream(std::shared_ptr<shell::ByteStream> bytes) {
        return Success(shell::Reply::streamed(std::move(bytes)));
    }
    shell::Reply reply;

private:
    explicit Success(shell::Reply r) : reply(std::move(r)) {}
};

// An error value goes to the page as it is: a string for every command, an object for the few
// that answer structured errors.
using CommandResult = std::expected<Success, Json>;

// A command's failure answered as text: the text as a JSON string.
[[nodiscard]] inline std::unexpected<Json> error_answer(std::string text) { return std::unexpected(Json(std::move(text))); }
[[nodiscard]] inline std::unexpected<Json> error_answer(std::string_view text) { return error_answer(std::string(text)); }
[[nodiscard]] inline std::unexpected<Json> error_answer(char const* text) { return error_answer(std::string(text)); }

class CommandContext;
class RowQueue;

// Message: the page asks on the bridge's message path unless it sends bytes. Bytes: always on its
// byte path, for a command that may answer bytes, which can be streamed there (Reply::streamed)
// instead of held whole, or whose answer can be large, which the page then takes in small reads so
// that no turn of the main loop hands a whole answer over.
enum class BridgePath { Message, Bytes };

using Body = CommandResult (*)(CommandContext&);

// What a queued Blocking row's body touches. MemoryOnly: it reads state in memory and never waits
// (a lock it takes is never held across a wait by anyone while its queue is free). When nothing of
// its queue is queued or running, such a call runs and answers inside the dispatch, as a Sync row
// does, instead of crossing to the blocking pool and back; else it takes its turn like the others,
// so it still sees every change queued before it.
enum class Touches { Anything, MemoryOnly };

// Which calls of a Blocking row without a queue never wait on a peer (a service, a child, a
// panel), only briefly on the main thread: a test of the arguments as sent, before they are
// checked, made on the dispatching thread, so it only looks. Those calls take a lane of their own
// beside the row's, so they answer at once however many of the row's other calls wait on a peer.
using Prompt = bool (*)(Json const& args);

struct CommandEntry {
    std::string_view name;
    Mode mode;
    std::span<const ArgSpec> args;
    Body body;
    // Blocking rows that name the same queue run one at a time, in the order they were dispatched.
    RowQueue* queue = nullptr;
    // How the page's bridge asks for it (ShellConfig::byte_path_commands).
    BridgePath bridge_path = BridgePath::Message;
    Touches touches = Touches::Anything;
    Prompt prompt = nullptr;
};

// A queue of Blocking rows (CommandEntry::queue). A row's task goes to the blocking pool once the
// row before it has answered; no thread waits for its turn.
class RowQueue {
public:
    RowQueue();
    // Runs `task` on `executor`'s blocking pool once every task given earlier has ended.
    void run(tavrelin_core::Executor& executor, tavrelin_core::Task task);
    // The queue's turn on the calling thread when no task is queued or running; else nothing.
    [[nodiscard]] std::optional<tavrelin_core::AsyncMutex::Guard> try_turn() { return m_turns.try_lock(); }

private:
    tavrelin_core::AsyncMutex m_turns;
};

class CommandContext {
public:
    CommandContext(CommandEntry const& entry, Json const& args, shell::Caller const& caller, shell::App& app)
        : m_entry(entry), m_args(args), m_caller(caller), m_app(app) {}

    [[nodiscard]] CommandEntry const& entry() const { return m_entry; }
    [[nodiscard]] std::string_view name() const { return m_entry.name; }
    [[nodiscard]] shell::Caller const& caller() const { return m_caller; }
    [[nodiscard]] shell::App& app() const { return m_app; }
    // The registered shared state of type T, or "{T::kStateName} state is unavailable" when start-up
    // registered none; every body answers a missing registration this way.
    template <class T>
    [[nodiscard]] tavrelin_core::Result<T*> require() const {
        if (T* found = m_app.state().get<T>()) return found;
        return tavrelin_core::fail(std::string(T::kStateName) + " state is unavailable");
    }

    // Readers of arguments the dispatcher has already checked against the row. A key the row does
    // not declare with the reader's type is recorded and throws, which the dispatcher answers as
    // an internal error.
    [[nodiscard]] std::string const& text(std::string_view key) const;
    [[nodiscard]] bool boolean(std::string_view key) const;
    [[nodiscard]] std::optional<std::uint64_t> optional_u64(std::string_view key) const;
    // The bytes stay valid while the context lives; a typed array's bytes are not copied.
    [[nodiscard]] std::span<const std::uint8_t> byte_array(std::string_view key) const;
    [[nodiscard]] Json const& object(std::string_view key) const;
    [[nodiscard]] Json const* optional_object(std::string_view key) const;
    [[nodiscard]] Json const& object_or_array(std::string_view key) const;

    // The argument error for a record that its body's reader refused.
    [[nodiscard]] std::string invalid_arg(std::string_view key, std::string_view reason) const;

    // The keys the body asked the readers for, in order: those its row declares with the reader's
    // type, and the others (a key missing from the row, or read with another type than declared).
    [[nodiscard]] std::vector<std::string> const& declared_reads() const { return m_declared_reads; }
    [[nodiscard]] std::vector<std::string> const& undeclared_reads() const { return m_undeclared_reads; }

private:
    // The argument `key` once the row declares it with `type`; nullptr when it is absent (an
    // optional key). Throws for an undeclared key.
    Json const* declared(std::string_view key, ArgType type) const;
    Json const& required(std::string_view key, ArgType type) const;

    CommandEntry const& m_entry;
    Json const& m_args;
    shell::Caller const& m_caller;
    shell::App& m_app;
    mutable std::vector<std::unique_ptr<shell::Bytes>> m_decoded;  // byte arrays read from JSON arrays
    mutable std::vector<std::string> m_declared_reads;
    mutable std::vector<std::string> m_undeclared_reads;
};

// Argument errors quote at most this many bytes of a value (whole UTF-8 characters), so a huge
// argument is never sent back whole; a longer value is cut and marked with "…".
inline constexpr std::size_t kShownValueBytes = 64;
// And a reason (a record reader's too) is cut at this many bytes.
inline constexpr std::size_t kShownReasonBytes = 512;
// The text of a value as an argument error shows it: whole when short, else its first bytes and "…".
[[nodiscard]] std::string shown_value(std::string_view text, std::size_t limit = kShownValueBytes);

// Checks the invocation's arguments against the row; the first failing key's error, or nothing.
[[nodiscard]] std::optional<std::string> check_args(CommandEntry const& entry, shell::Payload const& payload);

// Dispatches one row: a Sync row runs and answers now, an Async or Blocking row moves the
// invocation into a task on its pool (a queued row once its turn has come; a MemoryOnly one runs
// now when its queue is free).
void dispatch_entry(CommandEntry const& entry, shell::Invocation& invocation);

// The answer of a command whose feature is not part of this build yet.
[[nodiscard]] CommandResult not_available(CommandContext& context);

}  // namespace commands
