/*
 * Every random value here comes from random_bytes, which loops on getrandom until the span is full
 * and aborts the process when the kernel fails. uuid_v4 stamps version and variant bits onto 16
 * such bytes, the simple and hyphenated forms print them as lower-case hex, parse_uuid reads the
 * hyphenated form back, and random_name maps bytes onto the alphabet by rejection.
 */
#include "core/base/random.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "core/base/log.h"
#include "core/text/text.h"

namespace tavrelin_core {

void random_bytes(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // getrandom may return fewer bytes than asked, so the loop asks again for the rest; an
        // interrupted call is retried.
        auto got = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            log_line("the kernel cannot supply random bytes");
            std::abort();
        }
        filled += static_cast<std::size_t>(got);
    }
}

Uuid uuid_v4() {
    Uuid id;
    random_bytes(id);
    // Byte 6 gets the high nibble 4, the version; byte 8 keeps its low six bits under the variant
    // bits 10.
    id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
    return id;
}

std::string uuid_simple(Uuid const& id) {
    return hex_lower(id);
}

std::string uuid_hyphenated(Uuid const& id) {
    auto simple = uuid_simple(id);
    return simple.substr(0, 8) + "-" + simple.substr(8, 4) + "-" + simple.substr(12, 4) + "-" +
           simple.substr(16, 4) + "-" + simple.substr(20);
}

bool parse_uuid(std::string_view text, Uuid& out) {
    if (text.size() != 36) return false;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return false;
            ++i;
            continue;
        }
        // The hyphen positions are skipped, so each remaining pair of characters is one byte and
        // 32 digits fill all 16. On false, out may already hold some parsed bytes.
        int high = hex_digit_value(text[i]), low = hex_digit_value(text[i + 1]);
        if (high < 0 || low < 0) return false;
        out[byte++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    return true;
}

std::size_t append_name_characters(std::string& name, std::span<const std::uint8_t> bytes, std::size_t length) {
    constexpr std::size_t kAccepted = 256 - 256 % kNameAlphabet.size();  // 248: each character 4 times
    std::size_t used = 0;
    for (; used < bytes.size() && name.size() < length; ++used)
        if (bytes[used] < kAccepted) name += kNameAlphabet[bytes[used] % kNameAlphabet.size()];
    return used;
}

std::string random_name(std::size_t length) {
    std::string name;
    name.reserve(length);
    while (name.size() < length) {
        // A few bytes more than needed: about one byte in 32 is rejected.
        std::array<std::uint8_t, 32> bytes{};
        auto want = std::min(bytes.size(), length - name.size() + 4);
        random_bytes(std::span(bytes.data(), want));
        (void)append_name_characters(name, std::span(bytes.data(), want), length);
    }
    return name;
}

std::string api_token() { return uuid_simple(uuid_v4()) + uuid_simple(uuid_v4()); }

}  // namespace tavrelin_core
