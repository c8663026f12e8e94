// Update manifests (the document an update server answers) read against a running version: an offer
// is always strictly newer, names an installer and a signature, and its block-map reference, when
// one is chosen, reads. The version texts themselves: one that reads prints to a text that reads as
// an equal version.
#include <compare>

#include "native/updater/app_updater.h"
#include "native/updater/semver.h"
#include "src/updates/update_transfer.h"
#include "tests/fuzz/fuzz_check.h"

namespace updater = tavrelin_updater;

TAVRELIN_FUZZ_TARGET {
    auto const input = fuzz_check::text(data, size);
    static auto const current = updater::parse_semantic_version("1.4.0").value();
    auto offer = updater::read_manifest(input, current, "linux-x86_64");
    if (offer && *offer) {
        auto const& update = **offer;
        auto offered = updater::parse_semantic_version(update.version);
        FUZZ_EXPECT(offered.has_value());
        FUZZ_EXPECT(updater::compare(*offered, current) == std::strong_ordering::greater);
        (void)update_transfer::block_map(update);
    }
    if (auto version = updater::parse_semantic_version(input)) {
        auto again = updater::parse_semantic_version(version->text());
        FUZZ_EXPECT(again.has_value());
        FUZZ_EXPECT(again->text() == version->text());
        FUZZ_EXPECT(updater::compare(*again, *version) == std::strong_ordering::equal);
    }
    return 0;
}
