// The preview's limit of listing entries: slow only because it makes ten thousand of them.
#include <gtest/gtest.h>

#include "organizer_test_support.h"

using namespace organizer_test;
namespace engine = tavrelin_core::file_organizer;

namespace {

TEST(OrganizerPreviewLimit, AcceptsTenThousandEntriesOfAnyKindAndRefusesOneMore) {
    TempDir dir;
    auto const root = dir.path();
    // GCC 12 at -O3 falsely reports -Wrestrict for "literal" + a temporary std::string (GCC bug 105651).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    for (int i = 0; i < 9'990; ++i) fs::create_directory(root / ("d" + std::to_string(i)));
    for (int i = 0; i < 8; ++i) make_file(root / ("." + std::to_string(i)), "");
#pragma GCC diagnostic pop
    make_file(root / "a.txt", "a");
    make_file(root / "b.png", "b");

    auto plan = preview(root);
    EXPECT_EQ(plan.items.size(), 2u);
    EXPECT_EQ(plan.skipped_count, 9'998u);

    make_file(root / ".one-more", "");
    auto refused = engine::plan_file_organization(root.native());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "This folder has too many top-level entries; choose a narrower folder");
}

}  // namespace
