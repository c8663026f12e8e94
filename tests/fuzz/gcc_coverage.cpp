// Coverage feedback for libFuzzer from GCC-built code. GCC instruments with -fsanitize-coverage=
// trace-pc (one call per basic block) and trace-cmp; libFuzzer no longer reads trace-pc itself, so
// its own hook is renamed away in the copy of the runtime we link, and this one counts each block,
// hashed by its address, in libFuzzer's "extra counters" section, which it reads as features.
#include <cstdint>

namespace {
constexpr std::uintptr_t kCounterBits = 16;
__attribute__((section("__libfuzzer_extra_counters"), used)) std::uint8_t s_counters[std::uintptr_t{1} << kCounterBits];
}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined)) void
__sanitizer_cov_trace_pc() {
    auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    auto& counter = s_counters[(pc ^ (pc >> kCounterBits)) & ((std::uintptr_t{1} << kCounterBits) - 1)];
    if (counter != 0xff) ++counter;
}

// GCC's trace-cmp also reports floating-point comparisons, which libFuzzer has no use for.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
