#include <gtest/gtest.h>

#include "src/organizer/file_organizer.h"
#include "core/text/json.h"

namespace engine = tavrelin_core::file_organizer;
using tavrelin_core::Json;

namespace {

constexpr char kItem[] =
    R"({"source":"/f/a.txt","destination":"/f/Documents/a.txt","category":"Documents","size_bytes":5,)"
    R"("modified_unix_ms":1600000000005,"status":"ready","reason":null})";

std::string journal_text(std::string const& moves = std::string("[") + kItem + "]",
                         std::string const& extra = "") {
    return R"({"schema_version":1,"journal_id":"0b6f7c1e-2d3a-4b5c-8d9e-0f1a2b3c4d5e","root":"/f","moves":)" + moves +
           R"(,"completed_unix_ms":1700000000000)" + extra + "}";
}

tavrelin_core::Result<engine::OrganizationJournal> read(std::string const& text) {
    auto parsed = tavrelin_core::parse_json(text);
    if (!parsed) return tavrelin_core::fail(parsed.error());
    return engine::journal_from_json(*parsed);
}

TEST(OrganizerJournalJson, ReadsWhatItWritesWithKeysInOrder) {
    auto journal = read(journal_text());
    ASSERT_TRUE(journal) << journal.error();
    EXPECT_EQ(journal->root, "/f");
    ASSERT_EQ(journal->moves.size(), 1u);
    EXPECT_EQ(journal->moves[0].destination, "/f/Documents/a.txt");
    EXPECT_EQ(journal->moves[0].modified_unix_ms, 1'600'000'000'005u);
    EXPECT_EQ(engine::to_json(*journal).dump(), journal_text());
}

TEST(OrganizerJournalJson, SkipsUnknownKeysAndReadsAMissingOrNullReasonAsNone) {
    std::string item_without_reason = kItem;
    item_without_reason.erase(item_without_reason.find(R"(,"reason":null)"), 14);
    std::string conflict = R"({"source":"/f/b.png","destination":"/f/Images/b.png","category":"Images","size_bytes":0,)"
                           R"("modified_unix_ms":0,"status":"conflict","reason":"destination_exists","extra":[1]})";
    auto journal = read(journal_text("[" + item_without_reason + "," + conflict + "]", R"(,"note":"x")"));
    ASSERT_TRUE(journal) << journal.error();
    EXPECT_FALSE(journal->moves[0].reason);
    EXPECT_EQ(journal->moves[1].status, engine::OrganizationStatus::Conflict);
    EXPECT_EQ(journal->moves[1].reason, "destination_exists");
}

TEST(OrganizerJournalJson, KeepsEachMovesInodeAfterTheSevenItemKeys) {
    std::string with_inode = kItem;
    with_inode.insert(with_inode.size() - 1, R"(,"inode":18446744073709551615)");
    auto journal = read(journal_text("[" + with_inode + "]"));
    ASSERT_TRUE(journal) << journal.error();
    EXPECT_EQ(journal->moves[0].inode, 18'446'744'073'709'551'615u);
    EXPECT_EQ(engine::to_json(*journal).dump(), journal_text("[" + with_inode + "]"));
    // A plan's items never carry it.
    engine::OrganizationPlan plan;
    plan.items.push_back(journal->moves[0]);
    EXPECT_FALSE(engine::to_json(plan)["items"][0].contains("inode"));

    // A journal of older code has none; a malformed one counts as none, as any key the reader skips.
    for (auto const& inode : {std::string(), std::string(R"(,"inode":-3)"), std::string(R"(,"inode":"7")")}) {
        SCOPED_TRACE(inode);
        std::string item = kItem;
        item.insert(item.size() - 1, inode);
        auto older = read(journal_text("[" + item + "]"));
        ASSERT_TRUE(older) << older.error();
        EXPECT_FALSE(older->moves[0].inode);
    }
}

TEST(OrganizerJournalJson, RefusesMalformedJournalsWithTheReadersText) {
    struct Case {
        std::string label;
        std::string text;
        std::string expected;
    };
    auto replaced = [](std::string text, std::string const& from, std::string const& to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    std::string const good = journal_text();
    const Case cases[] = {
        {"not an object", "[]", "expected an object"},
        {"missing completed time", replaced(good, R"(,"completed_unix_ms":1700000000000)", ""),
         "missing field `completed_unix_ms`"},
        {"key given twice", replaced(good, R"("root":"/f")", R"("root":"/f","root":"/g")"), "duplicate key \"root\""},
        {"version beyond 32 bits", replaced(good, R"("schema_version":1)", R"("schema_version":4294967296)"),
         "invalid value for `schema_version`: expected an unsigned 32-bit integer"},
        {"id not a string", replaced(good, R"("0b6f7c1e-2d3a-4b5c-8d9e-0f1a2b3c4d5e")", "7"),
         "invalid value for `journal_id`: expected a string"},
        {"moves not an array", journal_text("{}"), "invalid value for `moves`: expected an array"},
        {"a move not an object", journal_text("[1]"), "invalid value for `moves[0]`: expected an object"},
        {"negative size", replaced(good, R"("size_bytes":5)", R"("size_bytes":-5)"),
         "invalid value for `moves[0].size_bytes`: expected an unsigned 64-bit integer"},
        {"fractional time", replaced(good, R"("modified_unix_ms":1600000000005)", R"("modified_unix_ms":1.5)"),
         "invalid value for `moves[0].modified_unix_ms`: expected an unsigned 64-bit integer"},
        {"size beyond 64 bits", replaced(good, R"("size_bytes":5)", R"("size_bytes":18446744073709551616)"),
         "invalid value for `moves[0].size_bytes`: expected an unsigned 64-bit integer"},
        {"unknown status", replaced(good, R"("status":"ready")", R"("status":"done")"),
         "invalid value for `moves[0].status`: expected \"ready\" or \"conflict\""},
        {"reason not text", replaced(good, R"("reason":null)", R"("reason":3)"),
         "invalid value for `moves[0].reason`: expected a string or null"},
        {"missing source", replaced(good, R"("source":"/f/a.txt",)", ""), "missing field `moves[0].source`"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto journal = read(c.text);
        ASSERT_FALSE(journal);
        EXPECT_EQ(journal.error(), c.expected);
    }
}

}  // namespace
