// The update-channel preference file: a text that reads writes back to the compact form, which reads
// as the same preference and is written again byte for byte.
#include "src/updates/update_channel.h"
#include "tests/fuzz/fuzz_check.h"

TAVRELIN_FUZZ_TARGET {
    auto preference = update_channel::parse_preference(fuzz_check::text(data, size));
    if (!preference) {
        FUZZ_EXPECT(!preference.error().empty());
        return 0;
    }
    auto const written = update_channel::to_json_text(*preference);
    auto again = update_channel::parse_preference(written);
    FUZZ_EXPECT(again.has_value());
    FUZZ_EXPECT(*again == *preference);
    FUZZ_EXPECT(update_channel::to_json_text(*again) == written);
    return 0;
}
