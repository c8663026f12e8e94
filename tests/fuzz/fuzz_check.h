// What every fuzz target shares: the libFuzzer entry point's signature and a check that stops the
// run when a property of a reader fails (a round trip that changes its value), so the fuzzer keeps
// the input as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#define TAVRELIN_FUZZ_TARGET extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)

namespace fuzz_check {

inline std::string_view text(std::uint8_t const* data, std::size_t size) {
    return {reinterpret_cast<char const*>(data), size};
}

// The input cut at NUL bytes into at most `count` parts, for a target that reads several files: the
// last part keeps the rest, NULs included, and missing parts are empty.
inline std::vector<std::string_view> parts(std::string_view input, std::size_t count) {
    std::vector<std::string_view> found;
    while (found.size() + 1 < count) {
        auto end = input.find('\0');
        if (end == std::string_view::npos) break;
        found.push_back(input.substr(0, end));
        input.remove_prefix(end + 1);
    }
    found.push_back(input);
    found.resize(count);
    return found;
}

[[noreturn]] inline void broken(char const* property) {
    std::fprintf(stderr, "fuzz property broken: %s\n", property);
    std::abort();
}

}  // namespace fuzz_check

#define FUZZ_EXPECT(condition) \
    do {                       \
        if (!(condition)) fuzz_check::broken(#condition); \
    } while (0)
