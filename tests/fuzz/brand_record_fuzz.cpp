// The stored brand's reader and its rules: a document that reads writes back as text that reads as
// the same brand, and the rules judge both alike; the rules and the record readers never fail
// badly, whatever the document holds.
#include "core/text/json.h"
#include "src/brand/desktop_brand.h"
#include "tests/fuzz/fuzz_check.h"

TAVRELIN_FUZZ_TARGET {
    auto input = fuzz_check::text(data, size);
    auto brand = desktop_brand::parse_startup_brand(input);
    if (!brand) {
        FUZZ_EXPECT(!brand.error().empty());
        // The page hands the brand's policy over on its own, as an object or an array.
        if (auto value = tavrelin_core::parse_json(input)) (void)desktop_brand::read_brand_policy(*value);
        return 0;
    }
    auto written = desktop_brand::to_json_text(*brand);
    auto again = desktop_brand::parse_startup_brand(written);
    FUZZ_EXPECT(again.has_value());
    FUZZ_EXPECT(*again == *brand);
    FUZZ_EXPECT(desktop_brand::to_json_text(*again) == written);

    auto valid = desktop_brand::validate(*brand, desktop_brand::kEnterpriseServiceUrl);
    if (!valid) FUZZ_EXPECT(!valid.error().empty());
    FUZZ_EXPECT(desktop_brand::validate(*again, desktop_brand::kEnterpriseServiceUrl).has_value() == valid.has_value());
    // Without an expected service only the shape of the address counts.
    if (valid) FUZZ_EXPECT(desktop_brand::validate(*brand, "").has_value());
    return 0;
}
