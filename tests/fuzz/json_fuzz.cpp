// The strict JSON reader: any bytes either fail with a reason or give a value that writes back to
// text reading as the same value.
#include "core/text/json.h"
#include "tests/fuzz/fuzz_check.h"

using tavrelin_core::Duplicates;
using tavrelin_core::parse_json;
using tavrelin_core::to_json_text;

TAVRELIN_FUZZ_TARGET {
    auto input = fuzz_check::text(data, size);
    for (auto duplicates : {Duplicates::Refuse, Duplicates::Keep}) {
        auto value = parse_json(input, duplicates);
        if (!value) {
            FUZZ_EXPECT(!value.error().empty());
            continue;
        }
        (void)tavrelin_core::json_type_name(*value);
        auto written = to_json_text(*value);
        auto again = parse_json(written, duplicates);
        FUZZ_EXPECT(again.has_value());
        FUZZ_EXPECT(to_json_text(*again) == written);
    }
    return 0;
}
