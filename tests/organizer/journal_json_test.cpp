/*
 * Tests the organizer journal's JSON form: journal_from_json and to_json round trips with keys in
 * a fixed order, the reader's exact error texts, the optional per-move inode, journal_file_text
 * against the general JSON writer's strict pretty output for awkward file names, and the text of a
 * journal summary. The one-move text built by journal_text is already in the writer's key order,
 * so reading and dumping it must give back the same bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "src/organizer/file_organizer.h"
#include "src/organizer/journal_format.h"
#include "core/text/json.h"

namespace engine = tavrelin_core::file_organizer;
using tavrelin_core::Json;

namespace {

constexpr char kItem[] =
    R"({"source":"/f/a.txt","destination":"/f/Documents/a.txt","category":"Documents","size_bytes":5,)"
    R"("modified_unix_ms":1600000000005,"status":"ready","reason":null})";

// moves replaces the whole array; extra lands after completed_unix_ms, before the closing brace,
// so a test can add keys the reader must skip.
std::string journal_text(std::string const& moves = std::string("[") + kItem + "]",
                         std::string const& extra = "") {
    return R"({"schema_version":1,"journal_id":"0b6f7c1e-2d3a-4b5c-8d9e-0f1a2b3c4d5e","root":"/f","moves":)" + moves +
           R"(,"completed_unix_ms":1700000000000)" + extra + "}";
}

tavrelin_core::Result<engine::OrganizationJournal> read(std::string const& text) {
    // Text the parser refuses fails here with the parser's message, so every case below that is
    // valid JSON reaches journal_from_json and its message comes from that reader.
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
    // A compact dump equal to the input byte for byte shows that key order and number form survive
    // the round trip.
    EXPECT_EQ(engine::to_json(*journal).dump(), journal_text());
}

TEST(OrganizerJournalJson, SkipsUnknownKeysAndReadsAMissingOrNullReasonAsNone) {
    std::string item_without_reason = kItem;
    // 14 is the length of ,"reason":null: the comma, eight bytes of quoted key, the colon and the
    // four of null.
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
    // Inserting before the item's final brace places the key after the seven known ones; the value
    // is the largest 64-bit unsigned number.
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
    // Each expected text is the reader's message word for word. A literal one past the u64 maximum
    // is held by the parser as a floating-point number, so that case reports floating point, while
    // the negative size stays an integer and is reported by value.
    const Case cases[] = {
        {"not an object", "[]", "invalid type: array, expected struct OrganizationJournal"},
        {"missing completed time", replaced(good, R"(,"completed_unix_ms":1700000000000)", ""),
         "missing field `completed_unix_ms`"},
        {"key given twice", replaced(good, R"("root":"/f")", R"("root":"/f","root":"/g")"), "duplicate key \"root\""},
        {"version beyond 32 bits", replaced(good, R"("schema_version":1)", R"("schema_version":4294967296)"),
         "invalid value: integer `4294967296`, expected u32"},
        {"id not a string", replaced(good, R"("0b6f7c1e-2d3a-4b5c-8d9e-0f1a2b3c4d5e")", "7"),
         "invalid type: number, expected a string"},
        {"moves not an array", journal_text("{}"), "invalid type: object, expected a sequence"},
        {"a move not an object", journal_text("[1]"), "invalid type: number, expected struct OrganizationItem"},
        {"negative size", replaced(good, R"("size_bytes":5)", R"("size_bytes":-5)"),
         "invalid value: integer `-5`, expected u64"},
        {"fractional time", replaced(good, R"("modified_unix_ms":1600000000005)", R"("modified_unix_ms":1.5)"),
         "invalid type: floating point, expected u64"},
        {"size beyond 64 bits", replaced(good, R"("size_bytes":5)", R"("size_bytes":18446744073709551616)"),
         "invalid type: floating point, expected u64"},
        {"unknown status", replaced(good, R"("status":"ready")", R"("status":"done")"),
         "unknown variant `done`, expected one of `ready`, `conflict`"},
        {"reason not text", replaced(good, R"("reason":null)", R"("reason":3)"),
         "invalid type: number, expected a string"},
        {"missing source", replaced(good, R"("source":"/f/a.txt",)", ""), "missing field `source`"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto journal = read(c.text);
        ASSERT_FALSE(journal);
        EXPECT_EQ(journal.error(), c.expected);
    }
}

// The general JSON writer's pretty text of a journal, strict, as journals were first written; or
// its error text.
tavrelin_core::Result<std::string> general_writer_text(engine::OrganizationJournal const& journal) {
    // The strict handler makes the writer throw on bytes that are not valid UTF-8 instead of
    // replacing them; the exception's text becomes the error that journal_file_text must match
    // exactly.
    try {
        return engine::to_json(journal).dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (Json::exception const& failure) {
        return tavrelin_core::fail(std::string(failure.what()));
    }
}

// File names as hostile as a folder can hold (any byte but "/" and NUL), and text that is not
// UTF-8 in every way a decoder can refuse it.
std::vector<std::pair<std::string, std::string>> hostile_names() {
    std::string every_control;
    // c runs from 1 to 0x1F: every control character a file name can hold, NUL excluded.
    for (char c = 1; c < 0x20; ++c) every_control += c;
    return {
        {"plain", "a.txt"},
        {"quotes", "say \"hi\".txt"},
        {"backslashes", "back\\slash\\\\.txt"},
        {"every control character", every_control + ".txt"},
        {"short escapes", "\b\t\n\f\r.txt"},
        {"delete and tilde", "\x7f~.txt"},
        {"escape-looking text", "\\u0000\\n.txt"},
        {"two-byte letters", "caf\xC3\xA9 \xC3\x9F.txt"},
        {"three-byte letters and U+2028", "\xE6\x97\xA5\xE6\x9C\xAC\xE2\x80\xA8.txt"},
        {"four-byte emoji and U+10FFFF", "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF.txt"},
        {"byte order mark and U+FFFF", "\xEF\xBB\xBF\xEF\xBF\xBF.txt"},
        {"lone 0xFF", "bad\xFF.txt"},
        {"lone continuation byte", "bad\x80.txt"},
        {"overlong slash", "bad\xC0\xAF.txt"},
        {"overlong three bytes", "bad\xE0\x80\x80.txt"},
        {"surrogate", "bad\xED\xA0\x80.txt"},
        {"beyond U+10FFFF", "bad\xF4\x90\x80\x80.txt"},
        {"lead byte 0xF5", "bad\xF5\x80\x80\x80.txt"},
        {"cut short by ASCII", "bad\xE6\x97.txt"},
        {"cut short at the end", "bad\xF0\x9F\x98"},
        {"cut short after a quote", "\"\xC3"},
    };
}

TEST(OrganizerJournalJson, FileTextIsTheGeneralWritersBytesForHostileNames) {
    for (auto const& [label, name] : hostile_names()) {
        SCOPED_TRACE(label);
        engine::OrganizationJournal journal;
        journal.journal_id = "0b6f7c1e-2d3a-4b5c-8d9e-0f1a2b3c4d5e";
        // The root itself carries non-ASCII letters and a quote and ends in the hostile name, so
        // escaping is exercised in root, source and destination alike.
        journal.root = "/home/\xC3\xA9t\xC3\xA9/in \"" + name;
        journal.completed_unix_ms = 18'446'744'073'709'551'615u;
        // The two moves take opposite ends of each field: zero size and time, Ready, no reason and
        // inode 0, then the largest u64 size, Conflict with a reason and no inode.
        journal.moves.push_back({journal.root / name, journal.root / "Other" / name, "Other", 0, 0,
                                 engine::OrganizationStatus::Ready, std::nullopt, 0u});
        journal.moves.push_back({journal.root / ("x" + name), journal.root / "Documents" / ("x" + name), "Documents",
                                 18'446'744'073'709'551'615u, 1'700'000'000'123, engine::OrganizationStatus::Conflict,
                                 "destination_exists", std::nullopt});
        auto expected = general_writer_text(journal);
        auto written = engine::journal_file_text(journal);
        // Both writers must agree on whether the journal can be written at all; the message shows
        // whichever error occurred.
        ASSERT_EQ(written.has_value(), expected.has_value()) << (expected ? written.error() : expected.error());
        // The root already holds the hostile name, so journal_can_hold, given the root alone, must
        // foretell the full writer's verdict.
        auto held = engine::journal_can_hold(journal.root.native());
        if (!expected) {
            EXPECT_EQ(written.error(), expected.error());
            // The root comes first after the id, so the check of the root alone gives the same text.
            ASSERT_FALSE(held);
            EXPECT_EQ(held.error(), written.error());
            continue;
        }
        EXPECT_TRUE(held);
        EXPECT_EQ(*written, *expected);
        // Reading the dedicated writer's text must restore every field the test set, the hostile
        // names and the u64 extremes included.
        auto read_back = read(*written);
        ASSERT_TRUE(read_back) << read_back.error();
        EXPECT_EQ(read_back->root, journal.root);
        EXPECT_EQ(read_back->moves, journal.moves);
        EXPECT_EQ(read_back->completed_unix_ms, journal.completed_unix_ms);
    }
}

TEST(OrganizerJournalJson, FileTextOfAnEmptyOrOneMoveJournalIsTheGeneralWritersBytes) {
    engine::OrganizationJournal journal;
    // The largest u32 version, with empty id and root and no moves, tests the top of the version
    // field and the form of an empty array.
    journal.schema_version = 4'294'967'295u;
    auto empty = engine::journal_file_text(journal);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, general_writer_text(journal).value());
    // The general writer's layout: a two-space indent, a colon and space after each key, an empty
    // array as [] on one line, and no newline after the final brace.
    EXPECT_EQ(*empty, "{\n  \"schema_version\": 4294967295,\n  \"journal_id\": \"\",\n  \"root\": \"\",\n"
                      "  \"moves\": [],\n  \"completed_unix_ms\": 0\n}");
    // The one move parsed from journal_text, so a one-element array is compared too.
    journal.moves.push_back(read(journal_text()).value().moves.at(0));
    EXPECT_EQ(engine::journal_file_text(journal).value(), general_writer_text(journal).value());
}

}  // namespace

TEST(OrganizerJournalSummary, ReadsBackWhatItWroteAndRefusesAnythingElse) {
    // The fields in order: journal id, a root with non-ASCII letters and quotes, moved count,
    // completion time in ms, file size, and modification time in ns.
    engine::JournalSummary const summary{"0b6f7c1e-2d3a-4b5c-8d9e-0f1a2b3c4d5e", "/home/someone/\u4E0B\u8F7D/\"q\"", 10'000,
                                         1'700'000'000'000, 3'400'000, 1'765'000'000'123'456'789};
    auto const text = engine::journal_summary_text(summary);
    EXPECT_EQ(engine::read_journal_summary(text).value(), summary);

    auto replaced = [&](std::string const& from, std::string const& to) {
        auto changed = text;
        changed.replace(changed.find(from), from.size(), to);
        return changed;
    };
    // Each text is one flaw away from a good summary, and reading any must fail rather than give
    // partial values: a byte cut off, an array, a missing key, a quoted count, a negative time, a
    // repeated key.
    const std::pair<std::string, std::string> refused[] = {
        {"cut short", text.substr(0, text.size() - 1)},
        {"not an object", "[]"},
        {"a key missing", replaced(R"("file_size":3400000,)", "")},
        {"a count that is not a number", replaced(R"("moved_count":10000)", R"("moved_count":"10000")")},
        {"a time before the epoch", replaced(R"("modified_ns":1765000000123456789)", R"("modified_ns":-1)")},
        {"a key given twice", replaced(R"("moved_count":10000)", R"("moved_count":10000,"moved_count":1)")},
    };
    for (auto const& [label, refused_text] : refused) {
        SCOPED_TRACE(label);
        EXPECT_FALSE(engine::read_journal_summary(refused_text));
    }
}
