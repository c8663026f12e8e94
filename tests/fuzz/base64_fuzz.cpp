// Strict base64: a text that decodes is the canonical encoding of its bytes; any bytes encode to a
// text that decodes back to them.
#include <span>

#include "core/text/text.h"
#include "tests/fuzz/fuzz_check.h"

TAVRELIN_FUZZ_TARGET {
    auto input = fuzz_check::text(data, size);
    if (auto decoded = tavrelin_core::base64_decode(input)) FUZZ_EXPECT(tavrelin_core::base64_encode(*decoded) == input);
    auto encoded = tavrelin_core::base64_encode(std::span(data, size));
    auto back = tavrelin_core::base64_decode(encoded);
    FUZZ_EXPECT(back.has_value());
    FUZZ_EXPECT(std::equal(back->begin(), back->end(), data, data + size));
    auto lossy = tavrelin_core::utf8_lossy(input);
    FUZZ_EXPECT(tavrelin_core::is_valid_utf8(lossy));
    FUZZ_EXPECT((lossy == input) == tavrelin_core::is_valid_utf8(input));
    (void)tavrelin_core::trim_unicode(lossy);
    return 0;
}
