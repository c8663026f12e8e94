// One invocation of a named command from a web view, and the handle that answers it exactly once.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/text/json.h"

namespace shell {

using tavrelin_core::Json;
using Bytes = std::vector<std::uint8_t>;

// A byte reply read piece by piece, so a large one is never held whole. Read from one thread at a
// time and never from the main thread: a read may wait (on the network, say).
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // The length of the whole reply, when known before its first piece.
    [[nodiscard]] virtual std::optional<std::uint64_t> size() const = 0;
    // The next piece (never empty), nothing at the end, or the command's error value: the reply then
    // fails with it, whatever pieces went before.
    [[nodiscard]] virtual std::expected<std::optional<Bytes>, Json> next() = 0;
};

// What goes back to the page: a JSON value, raw bytes (an ArrayBuffer in the page), or an error
// value (a string, or an object for the few commands that answer structured errors). Raw bytes are
// held whole, or streamed (only to a caller that came on the byte path, Caller::byte_path). A large
// value may come written already as JSON text (`written`), made where its parts were at hand.
struct Reply {
    enum class Kind { Value, Bytes, Error };
    Kind kind = Kind::Value;
    Json value;
    Bytes bytes;
    std::shared_ptr<ByteStream> stream;  // Kind::Bytes: read from here when set, else `bytes`
    std::string written;                 // Kind::Value: the value's JSON text when not empty, else `value`

    static Reply ok(Json value) { return {Kind::Value, std::move(value), {}, {}, {}}; }
    // `json_text` must be one JSON value as to_json_text writes it.
    static Reply ok_written(std::string json_text) { return {Kind::Value, nullptr, {}, {}, std::move(json_text)}; }
    static Reply raw(Bytes bytes) { return {Kind::Bytes, nullptr, std::move(bytes), {}, {}}; }
    static Reply streamed(std::shared_ptr<ByteStream> stream) { return {Kind::Bytes, nullptr, {}, std::move(stream), {}}; }
    static Reply error(Json error) { return {Kind::Error, std::move(error), {}, {}, {}}; }
};

inline constexpr std::string_view kInternalError = "internal error: the command ended without an answer";

// Where a reply goes. A backend's sink is called once, from any thread, and moves the reply to the
// main thread itself before it touches a web view.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    virtual void deliver(Reply reply) = 0;
};

// Move-only; answers exactly once. A handle dropped without an answer answers kInternalError, so
// the page's promise never waits forever.
class ReplyHandle {
public:
    ReplyHandle() = default;
    explicit ReplyHandle(std::unique_ptr<ReplySink> sink) : m_sink(std::move(sink)) {}
    ReplyHandle(ReplyHandle&&) noexcept = default;
    ReplyHandle& operator=(ReplyHandle&& other) noexcept {
        if (this != &other) {
            drop();
            m_sink = std::move(other.m_sink);
        }
        return *this;
    }
    ~ReplyHandle() { drop(); }

    void answer(Reply reply) {
        if (auto sink = std::move(m_sink)) sink->deliver(std::move(reply));
    }
    [[nodiscard]] bool pending() const { return m_sink != nullptr; }

private:
    void drop() {
        if (m_sink) answer(Reply::error(std::string(kInternalError)));
    }
    std::unique_ptr<ReplySink> m_sink;
};

// The label of the main window and of its web view, the one that shows the application.
inline constexpr std::string_view kMainLabel = "main";

// The web view a message came from. The backend fills both fields from the view itself, never
// from the message.
struct Caller {
    std::string label;         // the web view's label
    std::string origin;        // origin of the page it shows, e.g. "https://example.com"
    std::string window_label;  // the window holding it
    // The request came on the byte path of the application's scheme, whose reply may be streamed
    // (Reply::streamed); the message channel takes only whole replies.
    bool byte_path = false;
};

using Payload = std::variant<Json, Bytes>;

class App;

struct Invocation {
    std::string name;
    Payload args = Json::object();
    Caller caller;
    App* app = nullptr;
    ReplyHandle reply;
};

// Takes an invocation; true when it was taken (and is or will be answered), false when the name is
// not one of the handler's: the reply handle is then left untouched for the bridge to answer.
using InvokeHandler = std::function<bool(Invocation&)>;

// The answer to a page that may not invoke the program's commands: another web view or page than
// the main one, or a message that did not come from the page's own bridge.
inline constexpr std::string_view kRemoteRefused = "Remote pages cannot invoke Tavrelin commands";

// What the bridge answers for a name that no handler took.
inline std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }
// A shell command ("plugin:{group}|{command}") that the calling page is not granted.
inline std::string shell_command_refused(std::string_view name) {
    return "Command " + std::string(name) + " is not allowed for this page";
}
// A granted shell command that this platform does not implement.
inline std::string shell_command_unsupported(std::string_view name) {
    return std::string(name) + " is not supported on Linux";
}

}  // namespace shell
