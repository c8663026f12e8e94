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

#include <expected>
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

}  // namespace shell::bridge_message
