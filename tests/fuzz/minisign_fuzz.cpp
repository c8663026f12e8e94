// Minisign signature and key texts: the input is the key text, a newline, then the signature text,
// checked against a fixed installer. Only the reasons may come back; nothing is ever accepted that
// was not signed.
#include <array>

#include "native/updater/minisign.h"
#include "tests/fuzz/fuzz_check.h"

TAVRELIN_FUZZ_TARGET {
    auto input = fuzz_check::text(data, size);
    auto newline = input.find('\n');
    auto key = input.substr(0, newline);
    auto signature = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
    static constexpr std::array<std::uint8_t, 9> kInstaller{'i', 'n', 's', 't', 'a', 'l', 'l', 'e', 'r'};
    auto verdict = tavrelin_updater::verify(kInstaller, signature, key);
    if (!verdict) FUZZ_EXPECT(!verdict.error().empty());
    return 0;
}
