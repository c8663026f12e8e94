// The strict JSON reader: any bytes either fail with a reason or give a value that writes back to
// text reading as the same value; and it reads as nlohmann's own parser does (the same value, or an
// error at the same byte) wherever that parser has no rule of ours to break.
#include <string>

#include "core/text/json.h"
#include "tests/fuzz/fuzz_check.h"

using tavrelin_core::Duplicates;
using tavrelin_core::Json;
using tavrelin_core::parse_json;
using tavrelin_core::to_json_text;

namespace {

std::string library_reading(std::string_view text) {
    try {
        return to_json_text(Json::parse(text));
    } catch (Json::parse_error const& error) {
        return "invalid JSON at byte " + std::to_string(error.byte);
    } catch (Json::exception const&) {
        return "invalid JSON";
    }
}

}  // namespace

TAVRELIN_FUZZ_TARGET {
    auto input = fuzz_check::text(data, size);
    for (auto duplicates : {Duplicates::Refuse, Duplicates::Keep}) {
        auto value = parse_json(input, duplicates);
        // The library's reader stops at a NUL byte as at the end of the text; ours refuses the byte.
        if (duplicates == Duplicates::Keep && input.find('\0') == std::string_view::npos &&
            (value || !value.error().starts_with("JSON nested deeper")))
            FUZZ_EXPECT((value ? to_json_text(*value) : value.error()) == library_reading(input));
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
