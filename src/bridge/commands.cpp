/*
 * Checks and dispatches bridge commands. dispatch_entry picks where a call runs from its row's
 * mode: Sync rows run inline, Async rows on the app executor, and Blocking rows through their
 * RowQueue or a per-row Lane. Wherever it runs, run_entry checks the payload against the row's
 * declared keys and types, then passes the body a CommandContext whose typed readers allow only
 * declared keys. It turns the result, or any exception, into a reply. All argument errors share
 * one format through invalid and shown_value, which limit how much of a value they echo.
 */
#include "src/bridge/commands.h"

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "core/runtime/lane.h"
#include "core/text/text.h"

namespace commands {
namespace {

using enum ArgType;

// A reason as an argument error shows it: each value between backticks at most kShownValueBytes,
// the whole at most kShownReasonBytes. Short reasons stay as they are.
std::string shown_reason(std::string_view reason) {
    // Text between a pair of backticks goes through shown_value, and everything else is copied
    // unchanged. For "got `abc` end", open is 4 and close is 8, so "got `", the shortened "abc"
    // and "`" are appended, and the scan resumes at 9. No backtick remains there, so " end" is
    // copied. A lone backtick with no partner is copied as plain text.
    std::string out;
    for (std::size_t at = 0;;) {
        auto open = reason.find('`', at);
        auto close = open == std::string_view::npos ? open : reason.find('`', open + 1);
        if (close == std::string_view::npos) {
            out.append(reason.substr(at));
            break;
        }
        out.append(reason.substr(at, open + 1 - at)).append(shown_value(reason.substr(open + 1, close - open - 1)));
        out.push_back('`');
        at = close + 1;
    }
    // The whole text is cut again, so many short values still cannot add up to a long message.
    return shown_value(out, kShownReasonBytes);
}

std::string invalid(std::string_view name, std::string_view key, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(name) + "`: " + shown_reason(reason);
}

// The reader's reason when `value` is not of `type`, or nothing. Booleans and numbers are quoted.
std::optional<std::string> type_error(Json const& value, ArgType type) {
    using tavrelin_core::invalid_type;
    using tavrelin_core::invalid_value;
    constexpr auto kQuoted = tavrelin_core::Quoting::Json;
    switch (type) {
        case Text:
            if (!value.is_string()) return invalid_type(value, "a string", kQuoted);
            return std::nullopt;
        case Bool:
            if (!value.is_boolean()) return invalid_type(value, "a boolean", kQuoted);
            return std::nullopt;
        // A signed integer passes only when it is non-negative, so optional_u64's
        // get<std::uint64_t> never sees a negative number. A non-integer number such as 1.5 gets
        // the value error; anything else gets the type error.
        case OptionalU64:
            if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0))
                return std::nullopt;
            if (value.is_number()) return invalid_value(value, "a non-negative integer", kQuoted);
            return invalid_type(value, "a non-negative integer", kQuoted);
        // A binary value passes whole. An array passes only when every element is an integer from
        // 0 to 255. The first failing element decides the reason: a value error for a number such
        // as 256 or 2.5, and a type error otherwise.
        case ByteArray:
            if (value.is_binary()) return std::nullopt;
            if (!value.is_array()) return invalid_type(value, "an array of bytes", kQuoted);
            for (auto const& element : value)
                if (!element.is_number_integer() || element.get<std::int64_t>() < 0 || element.get<std::int64_t>() > 255)
                    return element.is_number() ? invalid_value(element, "a byte (0 to 255)", kQuoted)
                                               : invalid_type(element, "a byte (0 to 255)", kQuoted);
            return std::nullopt;
        case Object:
            if (!value.is_object()) return invalid_type(value, "an object", kQuoted);
            return std::nullopt;
        case OptionalObject:
        case ObjectOrArray:
            if (!value.is_object() && !value.is_array()) return invalid_type(value, "an object", kQuoted);
            return std::nullopt;
    }
    return std::nullopt;
}

// An optional key may be absent or JSON null; check_args and declared treat both cases the same
// way.
bool optional(ArgType type) { return type == OptionalU64 || type == OptionalObject; }

Json const kEmptyObject = Json::object();

// A bytes payload reads as an empty object, so a context built over one finds no member.
Json const& args_json(shell::Payload const& payload) {
    auto const* json = std::get_if<Json>(&payload);
    return json ? *json : kEmptyObject;
}

// Runs what it is given at once: a row queue's turn only hands its task to the blocking pool.
class AtOnce final : public tavrelin_core::Executor {
public:
    void spawn(tavrelin_core::Task task) override { task(); }
    void spawn_blocking(tavrelin_core::Task task) override { task(); }
};

tavrelin_core::Executor& at_once() {
    static AtOnce executor;
    return executor;
}

// The lane of a Blocking row without a queue: at most kRowThreads of its calls on the pool at once;
// its prompt calls (CommandEntry::prompt) have a lane of their own.
tavrelin_core::Lane& row_lane(CommandEntry const& entry, bool prompt) {
    // Lanes are created on first use and never removed, keyed by the row's address and the prompt
    // flag. Because of this, the returned reference stays valid after the lock is released.
    static std::mutex mutex;
    static std::map<std::pair<CommandEntry const*, bool>, std::unique_ptr<tavrelin_core::Lane>> lanes;
    std::lock_guard lock(mutex);
    auto& lane = lanes[{&entry, prompt}];
    if (!lane) lane = std::make_unique<tavrelin_core::Lane>(kRowThreads);
    return *lane;
}

void answer(shell::ReplyHandle& reply, CommandResult result) {
    if (result) reply.answer(std::move(result->reply));
    else reply.answer(shell::Reply::error(std::move(result.error())));
}

// Checks the arguments, runs the body, and answers; no exception leaves it.
void run_entry(CommandEntry const& entry, shell::Invocation& invocation) {
    try {
        // Invalid arguments are answered before any context exists, so a body only ever sees
        // payloads that passed check_args.
        if (auto error = check_args(entry, invocation.args)) {
            invocation.reply.answer(shell::Reply::error(*error));
            return;
        }
        CommandContext context(entry, args_json(invocation.args), invocation.caller, *invocation.app);
        answer(invocation.reply, entry.body(context));
    } catch (std::exception const& error) {
        invocation.reply.answer(shell::Reply::error(std::string("internal error: ") + error.what()));
    } catch (...) {
        invocation.reply.answer(shell::Reply::error(std::string(shell::kInternalError)));
    }
}

}  // namespace

std::string shown_value(std::string_view text, std::size_t limit) {
    // The cut falls where utf8_character_start places limit, and then U+2026 is added, which takes
    // three bytes in UTF-8. So the result can be longer than limit.
    if (text.size() <= limit) return std::string(text);
    auto const cut = tavrelin_core::utf8_character_start(text, limit);  // not inside a character
    return std::string(text.substr(0, cut)) + "\u2026";
}

std::optional<std::string> check_args(CommandEntry const& entry, shell::Payload const& payload) {
    if (entry.args.empty()) return std::nullopt;  // a command without keys accepts any argument value
    // A bytes payload has no keys, so the error names the row's first declared key.
    if (std::holds_alternative<shell::Bytes>(payload)) {
        auto key = entry.args.front().key;
        return invalid(entry.name, key,
                       "command " + std::string(entry.name) + " expected a value for key " + std::string(key) +
                           " but the IPC call used a bytes payload");
    }
    auto const& args = std::get<Json>(payload);
    // Keys are checked in declaration order, and the first failure becomes the answer. Keys that
    // the row does not declare are ignored.
    for (auto const& arg : entry.args) {
        Json const* value = tavrelin_core::find_member(args, arg.key);
        // An explicit null for a required key skips this branch, and type_error then rejects it as
        // the wrong type.
        if (!value || (value->is_null() && optional(arg.type))) {
            if (optional(arg.type)) continue;
            return invalid(entry.name, arg.key,
                           "command " + std::string(entry.name) + " missing required key " + std::string(arg.key));
        }
        if (auto reason = type_error(*value, arg.type)) return invalid(entry.name, arg.key, *reason);
    }
    return std::nullopt;
}

// The turns run on at_once, so the callback of a granted turn runs immediately and only hands the
// task to the executor given to run.
RowQueue::RowQueue() : m_turns(at_once()) {}

void RowQueue::run(tavrelin_core::Executor& executor, tavrelin_core::Task task) {
    // The guard lives in a shared_ptr that the task holds, so the next turn starts only after
    // task() returns or every copy of the task is gone.
    m_turns.lock([&executor, task = std::move(task)](tavrelin_core::AsyncMutex::Guard turn) mutable {
        // A task dropped unrun still passes the turn on, with its guard.
        auto held = std::make_shared<tavrelin_core::AsyncMutex::Guard>(std::move(turn));
        executor.spawn_blocking([held, task = std::move(task)] {
            task();
            held->unlock();
        });
    });
}

void dispatch_entry(CommandEntry const& entry, shell::Invocation& invocation) {
    if (entry.mode == Mode::Sync) {
        run_entry(entry, invocation);
        return;
    }
    if (entry.mode == Mode::Blocking && entry.queue && entry.touches == Touches::MemoryOnly) {
        // Nothing of the queue can change the state under it while the turn is held here.
        if (auto turn = entry.queue->try_turn()) {
            run_entry(entry, invocation);
            return;
        }
    }
    // This is evaluated before the invocation is moved out below, because it reads
    // invocation.args.
    bool const prompt = entry.prompt && entry.prompt(args_json(invocation.args));
    // The task owns the whole invocation; its arguments are read there, not here.
    auto owned = std::make_shared<shell::Invocation>(std::move(invocation));
    auto& executor = owned->app->executor();
    // The entry is captured by reference, so it must outlive every task made from it.
    auto task = [&entry, owned] { run_entry(entry, *owned); };
    if (entry.mode == Mode::Async) executor.spawn(std::move(task));
    else if (entry.queue) entry.queue->run(executor, std::move(task));
    else row_lane(entry, prompt).run(executor, std::move(task));
}

CommandResult not_available(CommandContext& context) {
    return error_answer(std::string(context.name()) + " is not available in this build");
}

// A read must match a declared key with the same type. A match is recorded and yields null for an
// absent or JSON-null value. Any other read is recorded as undeclared and throws, and run_entry
// reports that as an internal error.
Json const* CommandContext::declared(std::string_view key, ArgType type) const {
    for (auto const& arg : m_entry.args) {
        if (arg.key != key || arg.type != type) continue;
        m_declared_reads.emplace_back(key);
        Json const* found = tavrelin_core::find_member(m_args, key);
        return found && !found->is_null() ? found : nullptr;
    }
    m_undeclared_reads.emplace_back(key);
    throw std::logic_error("command `" + std::string(m_entry.name) + "` read the undeclared argument `" +
                           std::string(key) + "`");
}

Json const& CommandContext::required(std::string_view key, ArgType type) const {
    auto const* value = declared(key, type);
    // The dispatcher refuses a call without it; only a body run outside the dispatch gets here.
    if (!value) throw std::logic_error("command `" + std::string(m_entry.name) + "` ran without `" + std::string(key) + "`");
    return *value;
}

std::string const& CommandContext::text(std::string_view key) const {
    return required(key, Text).get_ref<std::string const&>();
}
bool CommandContext::boolean(std::string_view key) const { return required(key, Bool).get<bool>(); }
std::optional<std::uint64_t> CommandContext::optional_u64(std::string_view key) const {
    auto const* value = declared(key, OptionalU64);
    if (!value) return std::nullopt;
    return value->get<std::uint64_t>();
}
std::span<const std::uint8_t> CommandContext::byte_array(std::string_view key) const {
    auto const& value = required(key, ByteArray);
    if (value.is_binary()) {
        std::vector<std::uint8_t> const& bytes = value.get_binary();
        return bytes;
    }
    // An array is decoded into bytes that the context owns, so the span lives as long as the
    // context. Each call decodes again and keeps another buffer.
    auto bytes = std::make_unique<shell::Bytes>();
    bytes->reserve(value.size());
    for (auto const& element : value) bytes->push_back(static_cast<std::uint8_t>(element.get<int>()));
    m_decoded.push_back(std::move(bytes));
    return *m_decoded.back();
}
Json const& CommandContext::object(std::string_view key) const { return required(key, Object); }
Json const* CommandContext::optional_object(std::string_view key) const { return declared(key, OptionalObject); }
Json const& CommandContext::object_or_array(std::string_view key) const { return required(key, ObjectOrArray); }
// Lets a body report a bad argument in the same format the dispatcher uses.
std::string CommandContext::invalid_arg(std::string_view key, std::string_view reason) const {
    return invalid(m_entry.name, key, reason);
}

}  // namespace commands
