// whisper-test-model OUTPUT [tiny|base] [SEED]: writes a random-weight whisper model (see
// whisper_test_model.h) and prints its size in bytes.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "whisper_test_model.h"

int main(int argc, char** argv) {
    // Exit status 2 marks a usage mistake (wrong argument count or shape), while 1 marks a failure
    // to write the model.
    if (argc < 2 || argc > 4) {
        std::fputs("usage: whisper-test-model OUTPUT [tiny|base] [SEED]\n", stderr);
        return 2;
    }
    // Without a second argument the shape is tiny.
    std::string_view const shape_name = argc > 2 ? argv[2] : "tiny";
    if (shape_name != "tiny" && shape_name != "base") {
        std::fputs("whisper-test-model: the shape is tiny or base\n", stderr);
        return 2;
    }
    // The seed is read as decimal and defaults to 1, the same default write_model declares.
    auto const seed = argc > 3 ? static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 1u;
    // The blank-token argument is left at its default, so this tool never writes the damaged model
    // that lacks token 220.
    auto written = whisper_test_model::write_model(
        argv[1], shape_name == "base" ? whisper_test_model::kBase : whisper_test_model::kTiny, seed);
    if (!written) {
        std::fprintf(stderr, "whisper-test-model: %s\n", written.error().c_str());
        return 1;
    }
    // The cast matches %llu whatever type std::uint64_t aliases.
    std::printf("%llu\n", static_cast<unsigned long long>(*written));
    return 0;
}
