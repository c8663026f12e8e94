/*
 * Tests the organizer's preview: how a file's category follows from its extension, which top-level
 * entries become plan items and which are only counted as skipped, the conflict reasons an item
 * can carry, the exact refusal texts for unusable roots, how a root is resolved, and how
 * modification times become milliseconds. Each test builds its own temporary folder with the
 * support helpers, calls `preview`, `plan_file_organization` or `category_for`, and compares plan
 * fields, so no test depends on another.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <limits>
#include <sstream>

#include "organizer_test_support.h"
#include "src/organizer/journal_format.h"

using namespace organizer_test;
namespace engine = tavrelin_core::file_organizer;
using engine::OrganizationStatus;

namespace {

// The second test reuses this pair: there `name` holds a space-separated list of extensions rather
// than one file name.
struct CategoryCase {
    std::string name;
    std::string category;
};

// Only the last extension counts ("backup.tar.gz" gives gz, so Archives; "..md" gives md, so
// Documents), and names ending in "/" or ".." give Other while a trailing "/." still yields
// Images.
TEST(OrganizerCategory, FollowsTheLastExtensionLowerCasedForAsciiOnly) {
    const CategoryCase cases[] = {
        {"Photo.JPG", "Images"},       {"report.PDF", "PDFs"},         {"backup.tar.gz", "Archives"},
        {"notes.markdown", "Other"},   {"image.jpe", "Other"},         {"page.htm", "Other"},
        {"Makefile", "Other"},         {"file.", "Other"},             {".bashrc", "Other"},
        {"..md", "Documents"},         {"main.RS", "Code"},            {"deck.Key", "Presentations"},
        {"table.numbers", "Spreadsheets"}, {"song.FLAC", "Audio"},     {"clip.WebM", "Video"},
        {"notes.Pages", "Documents"},  {"config.yml", "Code"},         {"a.b.c.7Z", "Archives"},
        {"x.t\xC3\x9Bt", "Other"},     // "txt" with a non-ASCII capital is not lower-cased
        {"x.\xFFpng", "Other"},        // an extension that is not UTF-8
        {"dir/", "Other"},             {"a.txt/..", "Other"},          {"folder.png/.", "Images"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The made-up "/some/where" prefix shows that the lookup uses only the path and that no
        // file has to exist.
        EXPECT_EQ(engine::category_for(fs::path("/some/where") / c.name), c.category);
    }
}

// Both spellings of every extension are checked, and the final count catches a row that lost or
// gained a word.
TEST(OrganizerCategory, KnowsEveryListedExtensionInEitherCase) {
    // The category table, written out here on its own.
    const CategoryCase table[] = {
        {"c h go js py rb rs sh ts cpp css jsx sql tsx xml yml html java json toml yaml", "Code"},
        {"md doc odt rtf txt docx pages", "Documents"},
        {"7z gz xz bz2 rar tar tgz zip", "Archives"},
        {"csv xls ods xlsx numbers", "Spreadsheets"},
        {"ppt odp key pptx", "Presentations"},
        {"pdf", "PDFs"},
        {"bmp gif jpg png svg tif heic jpeg tiff webp", "Images"},
        {"aac m4a mp3 ogg wav wma flac", "Audio"},
        {"avi m4v mkv mov mp4 mpg wmv mpeg webm", "Video"},
    };
    std::size_t count = 0;
    for (auto const& row : table) {
        std::istringstream extensions(row.name);
        // `count` rises once per extension read, so the 72 expected below is 21 + 7 + 8 + 5 + 4 +
        // 1 + 10 + 7 + 9 over the rows.
        for (std::string extension; extensions >> extension; ++count) {
            auto upper = extension;
            // `toupper` is undefined for negative `char` values, hence the cast through `unsigned
            // char`.
            for (auto& letter : upper) letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
            // Each extension is tried all lower-case ("file.7z") and all upper-case ("File.7Z").
            for (auto const& name : {"file." + extension, "File." + upper}) {
                SCOPED_TRACE(name);
                EXPECT_EQ(engine::category_for(fs::path("/some/where") / name), row.category);
            }
        }
    }
    EXPECT_EQ(count, 72u);
}

// Byte order puts ASCII capitals before lower case, which is why "B.txt" and "Makefile" come
// before "a.txt".
TEST(OrganizerPreview, ListsEligibleFilesInByteOrderAndCountsTheSkippedOnes) {
    TempDir dir;
    auto const root = fs::canonical(dir.path());
    // Nanoseconds are truncated to whole milliseconds: 1,700,000,000 s plus 123,456,789 ns becomes
    // 1,700,000,000,123 ms.
    timespec const when{1'700'000'000, 123'456'789};
    // Each file's content is its own name, so "photo.png" is 9 bytes.
    for (auto name : {"b.txt", "B.txt", "a.txt", "photo.png", "Makefile"}) make_file(root / name, name, when);
    // Skipped by name or extension, whatever their case, and by kind.
    for (auto name : {".DS_Store", "Thumbs.DB", "DESKTOP.INI", "site.URL", "link.WebLoc", "Tool.app", "x.lnk",
                      "launcher.Desktop", "bad\xFF.txt"})
        make_file(root / name, "skip");
    // The directory, the symbolic link and the FIFO below are skipped by kind despite their ".txt"
    // names, bringing the skipped count to 9 + 3 = 12.
    fs::create_directory(root / "sub.txt");
    fs::create_symlink("a.txt", root / "link.txt");
    ASSERT_EQ(::mkfifo((root / "pipe.txt").c_str(), 0600), 0);

    auto plan = preview(root);

    EXPECT_EQ(plan.schema_version, 1u);
    EXPECT_EQ(plan.root, root);
    std::vector<std::string> sources;
    for (auto const& item : plan.items) sources.push_back(item.source.filename().string());
    EXPECT_EQ(sources, (std::vector<std::string>{"B.txt", "Makefile", "a.txt", "b.txt", "photo.png"}));
    EXPECT_EQ(plan.ready_count, 5u);
    EXPECT_EQ(plan.conflict_count, 0u);
    EXPECT_EQ(plan.skipped_count, 12u);
    // Every entry the snapshot names must end up either as an item or in the skipped count.
    EXPECT_EQ(plan.skipped_count + plan.items.size(), names(snapshot(root)).size());

    auto const& photo = plan.items.back();
    EXPECT_EQ(photo.source, root / "photo.png");
    EXPECT_EQ(photo.destination, root / "Images" / "photo.png");
    EXPECT_EQ(photo.category, "Images");
    EXPECT_EQ(photo.size_bytes, 9u);
    EXPECT_EQ(photo.modified_unix_ms, 1'700'000'000'123u);
    EXPECT_EQ(photo.status, OrganizationStatus::Ready);
    EXPECT_FALSE(photo.reason);
    // Item 1 is "Makefile", which has no extension.
    EXPECT_EQ(plan.items[1].category, "Other");

    auto json = engine::to_json(plan);
    std::vector<std::string> keys;
    for (auto const& [key, value] : json.items()) keys.push_back(key);
    // The key order is asserted, so reordering the serialized fields breaks this test.
    EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "root", "items", "ready_count", "conflict_count",
                                              "skipped_count"}));
    // An absent reason must serialize as `null`, and the times as plain integers.
    EXPECT_EQ(json["items"][4].dump(),
              R"({"source":")" + (root / "photo.png").string() + R"(","destination":")" +
                  (root / "Images/photo.png").string() +
                  R"(","category":"Images","size_bytes":9,"modified_unix_ms":1700000000123,"status":"ready","reason":null})");
}

TEST(OrganizerPreview, AnEmptyFolderGivesAnEmptyPlan) {
    TempDir dir;
    auto plan = preview(dir.path());
    EXPECT_TRUE(plan.items.empty());
    // All three counters have to be zero, not merely the item list empty.
    EXPECT_EQ(plan.ready_count + plan.conflict_count + plan.skipped_count, 0u);
}

// A symbolic link named Images is unavailable even when it leads to a folder, a dangling link at
// the destination still counts as existing, and an Images folder holding other files causes no
// conflict.
TEST(OrganizerPreview, MarksConflictsWithTheirReasons) {
    struct Case {
        std::string label;
        std::function<void(fs::path const&)> arrange;
        std::optional<std::string> reason;  // of photo.png
    };
    const Case cases[] = {
        {"plain file named Images", [](auto const& root) { make_file(root / "Images", "x"); }, "category_unavailable"},
        {"Images links to a folder",
         [](auto const& root) {
             fs::create_directory(root / "real");
             fs::create_symlink("real", root / "Images");
         },
         "category_unavailable"},
        {"Images/photo.png exists",
         [](auto const& root) {
             fs::create_directory(root / "Images");
             make_file(root / "Images/photo.png", "older");
         },
         "destination_exists"},
        {"Images/photo.png is a dangling link",
         [](auto const& root) {
             fs::create_directory(root / "Images");
             fs::create_symlink("missing", root / "Images/photo.png");
         },
         "destination_exists"},
        {"Images holds other files",
         [](auto const& root) {
             fs::create_directory(root / "Images");
             make_file(root / "Images/other.png", "other");
         },
         std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        auto const root = fs::canonical(dir.path());
        make_file(root / "photo.png", "png");
        make_file(root / "notes.txt", "txt");
        c.arrange(root);
        auto before = snapshot(root);

        auto plan = preview(root);

        // The snapshot comparison shows the preview changes nothing on disk, whichever conflict
        // was arranged.
        EXPECT_EQ(snapshot(root), before) << "the preview changes nothing";
        auto photo = std::find_if(plan.items.begin(), plan.items.end(),
                                  [&](auto const& item) { return item.source == root / "photo.png"; });
        ASSERT_NE(photo, plan.items.end());
        EXPECT_EQ(photo->reason, c.reason);
        EXPECT_EQ(photo->status, c.reason ? OrganizationStatus::Conflict : OrganizationStatus::Ready);
        // Every item keeps the rule that it is Ready exactly when it has no reason.
        for (auto const& item : plan.items) EXPECT_EQ(item.status == OrganizationStatus::Ready, !item.reason);
        // No third status exists: each item counts as either ready or conflicting.
        EXPECT_EQ(plan.ready_count + plan.conflict_count, plan.items.size());
        EXPECT_EQ(plan.conflict_count, c.reason ? 1u : 0u);
    }
}

// A plain file named Images is itself an ordinary item (category Other, Ready) and at the same
// time makes the Images category unavailable for "a.png".
TEST(OrganizerPreview, APlainFileNamedLikeACategoryIsItselfAnItem) {
    TempDir dir;
    auto const root = fs::canonical(dir.path());
    make_file(root / "Images", "not a folder");
    make_file(root / "a.png", "a");
    auto plan = preview(root);
    ASSERT_EQ(plan.items.size(), 2u);
    EXPECT_EQ(plan.items[0].source, root / "Images");
    EXPECT_EQ(plan.items[0].category, "Other");
    EXPECT_EQ(plan.items[0].status, OrganizationStatus::Ready);
    EXPECT_EQ(plan.items[1].reason, "category_unavailable");
}

// Texts are compared verbatim, including the double space when the root is empty and the system
// error wording with its number.
TEST(OrganizerPreview, RefusesRootsThatAreNotRealFoldersWithTheExactTexts) {
    TempDir dir;
    auto const base = fs::canonical(dir.path());
    fs::create_directory(base / "folder");
    fs::create_symlink("folder", base / "folder-link");
    make_file(base / "file.txt", "x");
    struct Case {
        std::string root;
        std::string expected;
    };
    // Trailing "/", "/." and "//./" after the link are still refused as a link, so only the final
    // component decides that case.
    const Case cases[] = {
        {(base / "folder-link").string(),
         "The organizer root must be a real local folder, not a file or symbolic link"},
        {(base / "folder-link/").string(),
         "The organizer root must be a real local folder, not a file or symbolic link"},
        {(base / "folder-link/.").string(),
         "The organizer root must be a real local folder, not a file or symbolic link"},
        {(base / "folder-link//./").string(),
         "The organizer root must be a real local folder, not a file or symbolic link"},
        {(base / "file.txt").string(), "The organizer root must be a real local folder, not a file or symbolic link"},
        {"/", "A filesystem root cannot be used as an organizer folder"},
        {"//", "A filesystem root cannot be used as an organizer folder"},
        {(base / "missing").string(),
         "Could not inspect folder " + (base / "missing").string() + " (No such file or directory (os error 2))"},
        {"", "Could not inspect folder  (No such file or directory (os error 2))"},
        {(base / "file.txt/x").string(),
         "Could not inspect folder " + (base / "file.txt/x").string() + " (Not a directory (os error 20))"},
        {(base / "folder").string() + std::string("\0/etc", 5),
         "Could not inspect folder " + (base / "folder").string() + std::string("\0/etc", 5) +
             " (the path contains a NUL byte)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.root);
        auto plan = engine::plan_file_organization(c.root);
        // Asserting first keeps `error()` from being read on a successful result.
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error().text(), c.expected);
    }
}

// Linked parents and "." or ".." components resolve to the canonical folder, unlike a link as the
// last component, and sources and destinations are built from that resolved root.
TEST(OrganizerPreview, ResolvesLinkedParentsAndDotComponents) {
    TempDir dir;
    auto const base = fs::canonical(dir.path());
    fs::create_directories(base / "real/inner");
    fs::create_symlink("real", base / "parent-link");
    make_file(base / "real/inner/a.txt", "a");
    for (auto const& root : {base / "parent-link/inner", base / "real/./inner/", base / "real/inner/../inner"}) {
        SCOPED_TRACE(root.string());
        auto plan = preview(root);
        EXPECT_EQ(plan.root, base / "real/inner");
        ASSERT_EQ(plan.items.size(), 1u);
        EXPECT_EQ(plan.items[0].source, base / "real/inner/a.txt");
        EXPECT_EQ(plan.items[0].destination, base / "real/inner/Documents/a.txt");
    }
}

TEST(OrganizerPreview, TimesBeforeTheEpochAreZero) {
    TempDir dir;
    make_file(dir / "old.txt", "old", timespec{-86'400 * 365, 0});
    // Adding 999 ms to -1 s still gives -1 ms, which is before the epoch and so also clamps to 0.
    make_file(dir / "just-before.txt", "x", timespec{-1, 999'000'000});
    auto plan = preview(dir.path());
    ASSERT_EQ(plan.items.size(), 2u);
    for (auto const& item : plan.items) {
        EXPECT_EQ(item.modified_unix_ms, 0u);
        // A time before the epoch does not turn an item into a conflict.
        EXPECT_EQ(item.status, OrganizationStatus::Ready);
    }
}

TEST(OrganizerPreview, ModificationTimesSaturateAndKeepWholeMilliseconds) {
    struct stat metadata {};
    metadata.st_mtim = {std::numeric_limits<time_t>::max(), 0};
    // The largest `time_t` times 1000 cannot fit, so the result saturates at the `uint64` maximum.
    EXPECT_EQ(engine::modified_unix_ms(metadata), std::numeric_limits<std::uint64_t>::max());
    metadata.st_mtim = {12, 345'999'999};
    // 12 s and 345,999,999 ns give 12,345 ms: the fraction is truncated, not rounded up to 12,346.
    EXPECT_EQ(engine::modified_unix_ms(metadata), 12'345u);
}

}  // namespace
