// Block-map documents: read and bound-checked; a map that passes writes back to a document that
// reads as the same map.
#include "native/updater/block_map.h"
#include "tests/fuzz/fuzz_check.h"

namespace updater = tavrelin_updater;

TAVRELIN_FUZZ_TARGET {
    auto map = updater::parse_block_map(fuzz_check::text(data, size));
    if (!map) return 0;
    if (!updater::validate_block_map(*map)) return 0;
    auto written = updater::block_map_json(*map);
    auto again = updater::parse_block_map(written);
    FUZZ_EXPECT(again.has_value());
    FUZZ_EXPECT(updater::block_map_json(*again) == written);
    FUZZ_EXPECT(updater::validate_block_map(*again).has_value());
    if (auto value = tavrelin_core::parse_json(fuzz_check::text(data, size)); value)
        (void)updater::read_block_map_reference(*value);
    return 0;
}
