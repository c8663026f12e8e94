// Start-up events reported by the page: an event that reads writes back to an object that reads as
// the same event.
#include "core/text/json.h"
#include "src/service/startup_diagnostics.h"
#include "tests/fuzz/fuzz_check.h"

TAVRELIN_FUZZ_TARGET {
    auto value = tavrelin_core::parse_json(fuzz_check::text(data, size));
    if (!value) return 0;
    auto event = startup_diagnostics::read_startup_event(*value);
    if (!event) return 0;
    auto written = tavrelin_core::to_json_text(event->to_json());
    auto again = startup_diagnostics::read_startup_event(tavrelin_core::parse_json(written).value());
    FUZZ_EXPECT(again.has_value());
    FUZZ_EXPECT(tavrelin_core::to_json_text(again->to_json()) == written);
    return 0;
}
