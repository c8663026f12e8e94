// The bridge's message readers: the head reader (secret, then name) and the whole-message reader.
// A head read with the right secret must name the command the whole reader finds.
#include "shell/bridge_message.h"
#include "tests/fuzz/fuzz_check.h"

namespace message = shell::bridge_message;

namespace {
constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
}

TAVRELIN_FUZZ_TARGET {
    auto input = fuzz_check::text(data, size);
    auto head = message::read_head(input, kSecret);
    auto whole = message::read_message(input);
    if (!whole) FUZZ_EXPECT(whole.error() == message::kMalformed);
    if (head && whole) FUZZ_EXPECT(*head == whole->name);
    (void)message::same_secret(input, kSecret);
    return 0;
}
