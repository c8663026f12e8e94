// The messages of the command bridge, as the page's bridge script writes them:
//
//     {"secret":"<this launch's bridge secret>","cmd":"<name>","args":<JSON>}
//     {"secret":"…","cmd":"<name>","bytes":"<base64>"}
//     {"secret":"…","cmd":"<name>","args":{…},"byteArgs":{"<key>":"<base64>",…}}
//
// The last form carries the typed arrays among a command's arguments: each becomes the argument
// `key`, a JSON binary value holding the bytes, so a large byte argument travels as base64 and
// never as an array of numbers.
//
// They are read in two steps. read_head checks the secret and takes the command's name from the
// first two members without reading the rest, so the bridge can decide where the whole message is
// read (a large one for a command that answers from a task is read off the main thread);
// read_message then reads it whole and strictly (a repeated key is refused).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "shell/invocation.h"

namespace shell::bridge_message {

// A fresh secret for one launch: 64 lower-case hexadecimal characters from the kernel's randomness.
[[nodiscard]] std::string make_secret();

// Whether `given` is `secret`, comparing every byte whatever the first difference, so the time
// taken says nothing about how much of a guess was right.
[[nodiscard]] bool same_secret(std::string_view given, std::string_view secret);

enum class HeadError {
    Malformed,  // not a message of the bridge's form
    Refused,    // without this launch's secret: it did not come from the page's bridge
};

// The command name of `text`, once its first member is `secret`; reads only the head of the text.
[[nodiscard]] std::expected<std::string, HeadError> read_head(std::string_view text, std::string_view secret);

struct Message {
    std::string name;
    Payload args;
};

// The whole message, read strictly: one JSON object without repeated keys, whose "cmd" is a string,
// whose "bytes" (when present) is base64, and whose "byteArgs" (when present) is an object of
// base64 texts under keys that "args" (then an object) does not hold. Errors are kMalformed.
[[nodiscard]] tavrelin_core::Result<Message> read_message(std::string_view text);

inline constexpr std::string_view kMalformed = "malformed bridge message";

// A message or a reply envelope of at most this many bytes is read or written on the main thread
// itself (a message only when none of its view is still on its way through the pool): a trip to
// the pool and back (50-60 us at the median on a busy machine, far more in the tail) costs about
// what reading 1 KiB of many short members does (45 us; a usual message of 200 bytes takes 4 us,
// an envelope of 1 KiB 8 us: bench/bridge). Longer ones are read and written on the pool.
inline constexpr std::size_t kOnMainBytes = 1024;

// Whether a message of `length` bytes is read on the main thread, with `on_their_way` earlier
// messages of its view still on the pool (they come first, so it follows them there).
[[nodiscard]] constexpr bool read_on_main(std::size_t length, std::size_t on_their_way) {
    return on_their_way == 0 && length <= kOnMainBytes;
}

// Whether the envelope of `reply` is at most about `limit` bytes, without writing it: a walk of the
// value that stops once past the limit (strings counted before escaping). A streamed reply is not.
[[nodiscard]] bool envelope_within(Reply const& reply, std::size_t limit);

// The reply envelope of the message channel, one JSON text:
//   {"ok":true,"value":V}  {"ok":true,"bytes":"<base64>"}  {"ok":false,"error":E}
// A streamed byte reply (Reply::stream) has no envelope of its own: it goes on the byte path only.
[[nodiscard]] std::string envelope(Reply const& reply);

// The byte path: a command whose arguments hold bytes (or whose reply may be bytes) is sent as a
// POST to kBytePath on the application's own origin. The request carries the launch's secret in
// the header kSecretHeader, the length of its head in kHeadHeader and the length of its whole
// body in kLengthHeader; all three are checked before any of the body is read. The body is the
// head, a JSON text
//     {"cmd":"<name>","args":{…},"byteArgs":[["<key>",<length>],…]}   or   {"cmd":"<name>","bytes":<length>}
// followed by the bytes of each byte argument in that order (the second form: the arguments are
// bytes themselves). The answer is the message channel's envelope (content type kEnvelopeType),
// or a byte reply (kBytesType) whose body is the bytes, then its outcome: the envelope text
// {"ok":true,…} or {"ok":false,"error":E}, then that text's length as 4 bytes, most significant
// first. kSizeHeader gives the bytes' length when it is known before the first of them. A long
// reply comes in pieces: a response with kMoreHeader holds only bytes, and the page asks for the
// next piece with a POST carrying the secret and that header's value as its own kMoreHeader.
inline constexpr std::string_view kBytePath = "/.bridge";
inline constexpr std::string_view kSecretHeader = "X-Tavrelin-Secret";
inline constexpr std::string_view kHeadHeader = "X-Tavrelin-Head";
inline constexpr std::string_view kLengthHeader = "X-Tavrelin-Length";
inline constexpr std::string_view kSizeHeader = "X-Tavrelin-Size";
inline constexpr std::string_view kMoreHeader = "X-Tavrelin-More";
inline constexpr std::string_view kEnvelopeType = "application/json";
inline constexpr std::string_view kBytesType = "application/octet-stream";
// Bounds of a request: its head, and its whole body (the largest byte argument a command takes,
// 512 MiB, and its head).
inline constexpr std::uint64_t kMaxHead = 1 << 20;
inline constexpr std::uint64_t kMaxBody = (std::uint64_t{512} << 20) + kMaxHead;

// The length a header of the byte path gives: decimal digits only, at most `limit`.
[[nodiscard]] std::optional<std::uint64_t> read_length(std::string_view text, std::uint64_t limit);

// A whole byte-path body whose head is its first `head_length` bytes, read strictly (a repeated
// key is refused; the byte arguments' lengths must add up to the rest of the body and their keys
// must not be in "args"). Each byte argument becomes a JSON binary value under its key; the second
// form gives the bytes as the arguments. Errors are kMalformed.
[[nodiscard]] tavrelin_core::Result<Message> read_byte_message(Bytes body, std::size_t head_length);

// The outcome that ends a byte reply's body (see above): `outcome` is the envelope's text.
[[nodiscard]] Bytes byte_reply_end(std::string const& outcome);

}  // namespace shell::bridge_message
