// The journal's format. The file's text is written straight into one string: byte for byte what
// the general JSON writer makes of to_json(journal) with an indent of two spaces, UTF-8 left
// unescaped and invalid UTF-8 refused, at a fraction of its cost: no tree of 80,000 values is built,
// and no character goes through a per-byte decoder unless it needs escaping or is not ASCII.
#include "src/organizer/journal_format.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "core/text/text.h"

namespace tavrelin_core::file_organizer {
namespace {

// What each byte needs inside a JSON string: 0 nothing (printable ASCII), 1 an escape (quote,
// backslash, control character), 2 the UTF-8 check (a byte of a multi-byte sequence).
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
    std::array<std::uint8_t, 256> classes{};
    for (unsigned byte = 0; byte < 0x20; ++byte) classes[byte] = 1;
    classes['"'] = 1;
    classes['\\'] = 1;
    for (unsigned byte = 0x80; byte < 0x100; ++byte) classes[byte] = 2;
    return classes;
}();

std::string hex_byte(unsigned char byte) { return hex_upper({&byte, 1}); }

// The general writer's own message for text that is not UTF-8: the index of the first byte that
// cannot continue a valid sequence, or the last byte of a sequence cut off at the end.
std::string invalid_at(std::size_t index, unsigned char byte) {
    return "[json.exception.type_error.316] invalid UTF-8 byte at index " + std::to_string(index) + ": 0x" +
           hex_byte(byte);
}
std::string incomplete(unsigned char last) {
    return "[json.exception.type_error.316] incomplete UTF-8 string; last byte: 0x" + hex_byte(last);
}

// The length of the valid UTF-8 sequence at `at` (a byte of 0x80 or more), or the general writer's
// error text for the bytes there.
Result<std::size_t> checked_sequence(std::string_view text, std::size_t at) {
    auto const read = tavrelin_core::read_utf8(text, at);
    if (read) return read.length;
    // The writer names the first byte that cannot go on.
    auto const failing = at + read.prefix;
    if (failing >= text.size()) return fail(incomplete(static_cast<unsigned char>(text.back())));
    return fail(invalid_at(failing, static_cast<unsigned char>(text[failing])));
}

class Writer {
public:
    explicit Writer(std::size_t expected) { m_out.reserve(expected); }

    void raw(std::string_view text) { m_out.append(text); }
    void number(std::uint64_t value) {
        char digits[20];
        auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        m_out.append(digits, end);
    }
    // A member's start: the line break, `depth` levels of indentation and the quoted key.
    void key(std::string_view name, int depth, bool first) {
        m_out.append(first ? "\n" : ",\n");
        m_out.append(static_cast<std::size_t>(depth) * 2, ' ');
        m_out += '"';
        m_out.append(name);
        m_out.append("\": ");
    }
    void indent(int depth) {
        m_out += '\n';
        m_out.append(static_cast<std::size_t>(depth) * 2, ' ');
    }
    Result<void> text(std::string_view value) {
        m_out += '"';
        std::size_t plain_from = 0;
        for (std::size_t i = 0; i < value.size();) {
            auto const byte = static_cast<unsigned char>(value[i]);
            switch (kByteClass[byte]) {
                case 0: ++i; continue;
                case 2: i += TRY(checked_sequence(value, i)); continue;
                default: break;
            }
            m_out.append(value.substr(plain_from, i - plain_from));
            escape(byte);
            plain_from = ++i;
        }
        m_out.append(value.substr(plain_from));
        m_out += '"';
        return {};
    }
    std::string take() { return std::move(m_out); }

private:
    void escape(unsigned char byte) {
        switch (byte) {
            case '"': m_out.append("\\\""); return;
            case '\\': m_out.append("\\\\"); return;
            case '\b': m_out.append("\\b"); return;
            case '\t': m_out.append("\\t"); return;
            case '\n': m_out.append("\\n"); return;
            case '\f': m_out.append("\\f"); return;
            case '\r': m_out.append("\\r"); return;
            default: {
                char const escaped[] = {'\\', 'u', '0', '0', hex_digit_lower(byte >> 4), hex_digit_lower(byte)};
                m_out.append(escaped, sizeof escaped);
            }
        }
    }

    std::string m_out;
};

}  // namespace

Result<void> journal_can_hold(std::string_view text) {
    for (std::size_t i = 0; i < text.size();)
        i += static_cast<unsigned char>(text[i]) < 0x80 ? 1 : TRY(checked_sequence(text, i));
    return {};
}

Result<std::string> journal_file_text(OrganizationJournal const& journal) {
    // Keys, numbers and indentation take ~300 bytes a move beside its two paths and category.
    std::size_t expected = 256 + journal.root.native().size();
    for (auto const& move : journal.moves)
        expected += 320 + move.source.native().size() + move.destination.native().size() + move.category.size();
    Writer out(expected);
    out.raw("{");
    out.key("schema_version", 1, true);
    out.number(journal.schema_version);
    out.key("journal_id", 1, false);
    TRY(out.text(journal.journal_id));
    out.key("root", 1, false);
    TRY(out.text(journal.root.native()));
    out.key("moves", 1, false);
    if (journal.moves.empty()) {
        out.raw("[]");
    } else {
        out.raw("[");
        bool first_move = true;
        for (auto const& move : journal.moves) {
            out.raw(first_move ? "" : ",");
            first_move = false;
            out.indent(2);
            out.raw("{");
            out.key("source", 3, true);
            TRY(out.text(move.source.native()));
            out.key("destination", 3, false);
            TRY(out.text(move.destination.native()));
            out.key("category", 3, false);
            TRY(out.text(move.category));
            out.key("size_bytes", 3, false);
            out.number(move.size_bytes);
            out.key("modified_unix_ms", 3, false);
            out.number(move.modified_unix_ms);
            out.key("status", 3, false);
            out.raw(move.status == OrganizationStatus::Ready ? "\"ready\"" : "\"conflict\"");
            out.key("reason", 3, false);
            if (move.reason) TRY(out.text(*move.reason));
            else out.raw("null");
            if (move.inode) {
                out.key("inode", 3, false);
                out.number(*move.inode);
            }
            out.indent(2);
            out.raw("}");
        }
        out.indent(1);
        out.raw("]");
    }
    out.key("completed_unix_ms", 1, false);
    out.number(journal.completed_unix_ms);
    out.indent(0);
    out.raw("}");
    return out.take();
}


// ---- JSON forms and readers ----

Json to_json(OrganizationItem const& item) {
    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(8);  // the seven keys, and a journal's "inode"
    out["source"] = item.source.native();
    out["destination"] = item.destination.native();
    out["category"] = item.category;
    out["size_bytes"] = item.size_bytes;
    out["modified_unix_ms"] = item.modified_unix_ms;
    out["status"] = item.status == OrganizationStatus::Ready ? "ready" : "conflict";
    out["reason"] = item.reason ? Json(*item.reason) : Json(nullptr);
    return out;
}

Json to_json(OrganizationPlan const& plan) {
    Json items = Json::array();
    items.get_ref<Json::array_t&>().reserve(plan.items.size());
    for (auto const& item : plan.items) items.push_back(to_json(item));
    Json out = Json::object();
    out["schema_version"] = plan.schema_version;
    out["root"] = plan.root.native();
    out["items"] = std::move(items);
    out["ready_count"] = plan.ready_count;
    out["conflict_count"] = plan.conflict_count;
    out["skipped_count"] = plan.skipped_count;
    return out;
}

Json to_json(OrganizationJournal const& journal) {
    Json moves = Json::array();
    moves.get_ref<Json::array_t&>().reserve(journal.moves.size());
    for (auto const& move : journal.moves) {
        auto object = to_json(move);
        if (move.inode) object["inode"] = *move.inode;
        moves.push_back(std::move(object));
    }
    Json out = Json::object();
    out["schema_version"] = journal.schema_version;
    out["journal_id"] = journal.journal_id;
    out["root"] = journal.root.native();
    out["moves"] = std::move(moves);
    out["completed_unix_ms"] = journal.completed_unix_ms;
    return out;
}

namespace {

constexpr std::string_view kItemKeys[] = {"source", "destination", "category", "size_bytes",
                                          "modified_unix_ms", "status", "reason", "inode"};
constexpr RecordForm kItemForm{"struct OrganizationItem", kItemKeys, 6, RecordForm::Arrays::Refused};
constexpr std::string_view kJournalKeys[] = {"schema_version", "journal_id", "root", "moves", "completed_unix_ms"};
constexpr RecordForm kJournalForm{"struct OrganizationJournal", kJournalKeys, 5, RecordForm::Arrays::Refused};
constexpr std::string_view kStatuses[] = {"ready", "conflict"};

constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr auto kU32Max = std::uint64_t{std::numeric_limits<std::uint32_t>::max()};

}  // namespace

Result<OrganizationItem> item_from_json(Json const& value) {
    auto record = TRY(Record::read(value, kItemForm));
    OrganizationItem item;
    item.source = TRY(record.text("source"));
    item.destination = TRY(record.text("destination"));
    item.category = TRY(record.text("category"));
    item.size_bytes = TRY(record.unsigned_integer("size_bytes", kU64Max, "u64"));
    item.modified_unix_ms = TRY(record.unsigned_integer("modified_unix_ms", kU64Max, "u64"));
    auto status = TRY(record.text("status"));
    if (status == kStatuses[0]) item.status = OrganizationStatus::Ready;
    else if (status == kStatuses[1]) item.status = OrganizationStatus::Conflict;
    else return fail(unknown_variant(status, kStatuses));
    item.reason = TRY(record.optional_text("reason"));
    // Written by newer runs only; anything else in its place is read as none.
    if (auto const* inode = record.member("inode"); inode && inode->is_number_unsigned())
        item.inode = inode->get<std::uint64_t>();
    return item;
}

Result<OrganizationJournal> journal_from_json(Json const& value) {
    auto record = TRY(Record::read(value, kJournalForm));
    OrganizationJournal journal;
    journal.schema_version = static_cast<std::uint32_t>(TRY(record.unsigned_integer("schema_version", kU32Max, "u32")));
    journal.journal_id = TRY(record.text("journal_id"));
    journal.root = TRY(record.text("root"));
    auto const& moves = record.required("moves");
    if (!moves.is_array()) return fail(invalid_type(moves, "a sequence"));
    journal.moves.reserve(moves.size());
    for (auto const& move : moves) journal.moves.push_back(TRY(item_from_json(move)));
    journal.completed_unix_ms = TRY(record.unsigned_integer("completed_unix_ms", kU64Max, "u64"));
    return journal;
}

// ---- The journal's summary ----

namespace {

constexpr std::string_view kSummaryKeys[] = {"journal_id", "root",      "moved_count",
                                             "completed_unix_ms", "file_size", "modified_ns"};
constexpr RecordForm kSummaryForm{"struct JournalSummary", kSummaryKeys, 6, RecordForm::Arrays::Refused};
constexpr auto kI64Max = std::uint64_t{std::numeric_limits<std::int64_t>::max()};

}  // namespace

JournalSummary summarize_journal(OrganizationJournal const& journal, std::uint64_t file_size,
                                 std::int64_t modified_ns) {
    return {journal.journal_id, journal.root.native(), journal.moves.size(), journal.completed_unix_ms, file_size,
            modified_ns};
}

std::string journal_summary_text(JournalSummary const& summary) {
    Json out = Json::object();
    out["journal_id"] = summary.journal_id;
    out["root"] = summary.root;
    out["moved_count"] = summary.moved_count;
    out["completed_unix_ms"] = summary.completed_unix_ms;
    out["file_size"] = summary.file_size;
    out["modified_ns"] = summary.modified_ns;
    return to_json_text(out);
}

Result<JournalSummary> read_journal_summary(std::string_view text) {
    auto value = TRY(parse_json(text, Duplicates::Refuse));
    auto record = TRY(Record::read(value, kSummaryForm));
    JournalSummary summary;
    summary.journal_id = TRY(record.text("journal_id"));
    summary.root = TRY(record.text("root"));
    summary.moved_count = TRY(record.unsigned_integer("moved_count", kU64Max, "u64"));
    summary.completed_unix_ms = TRY(record.unsigned_integer("completed_unix_ms", kU64Max, "u64"));
    summary.file_size = TRY(record.unsigned_integer("file_size", kU64Max, "u64"));
    // A file dated before the epoch has no summary that reads: it is read in full.
    summary.modified_ns = static_cast<std::int64_t>(TRY(record.unsigned_integer("modified_ns", kI64Max, "i64")));
    return summary;
}

}  // namespace tavrelin_core::file_organizer
