// Organizer journals and plan items as read back from disk: a journal that reads writes back to
// JSON that reads as the same journal.
#include "core/text/json.h"
#include "src/organizer/file_organizer.h"
#include "src/organizer/journal_format.h"
#include "tests/fuzz/fuzz_check.h"

namespace engine = tavrelin_core::file_organizer;

TAVRELIN_FUZZ_TARGET {
    auto value = tavrelin_core::parse_json(fuzz_check::text(data, size));
    if (!value) return 0;
    if (auto item = engine::item_from_json(*value)) {
        // A plan item is written without its inode; only a journal's moves carry it.
        auto again = engine::item_from_json(engine::to_json(*item));
        FUZZ_EXPECT(again.has_value());
        item->inode.reset();
        FUZZ_EXPECT(*again == *item);
    }
    auto journal = engine::journal_from_json(*value);
    if (!journal) return 0;
    auto written = tavrelin_core::to_json_text(engine::to_json(*journal));
    auto again = engine::journal_from_json(tavrelin_core::parse_json(written).value());
    FUZZ_EXPECT(again.has_value());
    FUZZ_EXPECT(again->moves == journal->moves);
    FUZZ_EXPECT(tavrelin_core::to_json_text(engine::to_json(*again)) == written);
    return 0;
}
