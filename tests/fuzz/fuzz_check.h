// What every fuzz target shares: the libFuzzer entry point's signature and a check that stops the
// run when a property of a reader fails (a round trip that changes its value), so the fuzzer keeps
// the input as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define TAVRELIN_FUZZ_TARGET extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)

namespace fuzz_check {

inline std::string_view text(std::uint8_t const* data, std::size_t size) {
    return {reinterpret_cast<char const*>(data), size};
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
