#include "native/updater/block_map.h"

#include <atomic>
#include <limits>
#include <optional>
#include <vector>

#include "core/net/curl_url.h"
#include "core/runtime/parallel_for.h"
#include "native/updater/chunker.h"
#include "native/updater/digest.h"

namespace tavrelin_updater {
namespace {

using tavrelin_core::fail;
using tavrelin_core::Json;
using tavrelin_core::Result;
using tavrelin_core::Record;
using tavrelin_core::RecordForm;

constexpr std::string_view kMapKeys[] = {"schema_version", "size", "sha256", "blocks"};
constexpr RecordForm kMapForm{"struct BlockMap", kMapKeys, 4, RecordForm::Arrays::Refused};
constexpr std::string_view kBlockKeys[] = {"size", "sha256"};
constexpr RecordForm kBlockForm{"struct Block", kBlockKeys, 2, RecordForm::Arrays::Refused};
constexpr std::string_view kReferenceKeys[] = {"url", "sha256"};
constexpr RecordForm kReferenceForm{"struct BlockMapReference", kReferenceKeys, 2, RecordForm::Arrays::Refused};

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

bool parses_as_absolute_url(std::string const& text) {
    // Any scheme is accepted here, the caller decides which it follows.
    return tavrelin_core::net::read_curl_url(text).has_value();
}

}  // namespace

Result<BlockMap> parse_block_map(std::string_view text) {
    Json const document = TRY(tavrelin_core::parse_json(text, tavrelin_core::Duplicates::Refuse));
    auto const record = TRY(Record::read(document, kMapForm));
    BlockMap map;
    map.schema_version = static_cast<std::uint32_t>(
        TRY(record.unsigned_integer("schema_version", std::numeric_limits<std::uint32_t>::max(), "u32")));
    map.size = TRY(record.unsigned_integer("size", kMaxU64, "u64"));
    map.sha256 = TRY(record.text("sha256"));
    Json const& blocks = record.required("blocks");
    if (!blocks.is_array()) return fail(tavrelin_core::invalid_type(blocks, "a sequence"));
    map.blocks.reserve(blocks.size());
    for (Json const& entry : blocks) {
        auto const block = TRY(Record::read(entry, kBlockForm));
        map.blocks.push_back(Block{TRY(block.unsigned_integer("size", kMaxU64, "u64")), TRY(block.text("sha256"))});
    }
    return map;
}

Result<void> validate_block_map(BlockMap const& map) {
    if (map.size < 1 || map.size > kMaxInstallerSize || map.schema_version != 1 || !is_digest_form(map.sha256) ||
        map.blocks.empty() || map.blocks.size() > kMaxBlocks) {
        return fail("invalid update block map");
    }
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < map.blocks.size(); ++i) {
        Block const& block = map.blocks[i];
        bool const last = i + 1 == map.blocks.size();
        if (block.size < 1 || block.size > kMaxBlockSize || (!last && block.size < kMinBlockSize) ||
            !is_digest_form(block.sha256)) {
            return fail("invalid update block");
        }
        if (total > std::numeric_limits<std::uint64_t>::max() - block.size) return fail("update block size overflow");
        total += block.size;
    }
    if (total != map.size) return fail("update block sizes do not match installer");
    return {};
}

std::optional<BlockMapReference> read_block_map_reference(Json const& value) {
    auto const record = Record::read(value, kReferenceForm);
    if (!record) return std::nullopt;
    auto url = record->text("url");
    auto sha256 = record->text("sha256");
    if (!url || !sha256 || !parses_as_absolute_url(*url)) return std::nullopt;
    return BlockMapReference{std::move(*url), std::move(*sha256)};
}

namespace {

// The map of `installer`; its digest is `file_digest`, or made here when that is not given. With
// `wait_for`, the bytes are cut as they arrive; nothing when they stop arriving.
std::optional<BlockMap> block_map_of(std::span<const std::uint8_t> installer, std::optional<std::string> file_digest,
                                     ArrivalWait const* wait_for) {
    BlockMap map;
    map.schema_version = 1;
    map.size = installer.size();
    // Cutting is sequential and about as slow as hashing the same bytes, so the digests are made
    // beside it: the whole file's on one thread, each block's on the workers as soon as it is cut.
    // `published` counts the blocks cut so far; kAllCut is set in it once the last one is.
    constexpr std::uint64_t kAllCut = std::uint64_t{1} << 63;
    std::vector<Chunk> chunks(installer.size() / kBlockChunkerParams.min_size + 1);
    std::vector<std::string> digests(chunks.size());
    std::atomic<std::uint64_t> published{0};
    std::atomic<std::size_t> next_to_hash{0};
    std::size_t count = 0;
    bool cut_short = false;
    auto hash_blocks = [&] {
        for (;;) {
            std::size_t const index = next_to_hash.fetch_add(1, std::memory_order_relaxed);
            std::uint64_t state = published.load(std::memory_order_acquire);
            while ((state & ~kAllCut) <= index) {
                if (state & kAllCut) return;
                published.wait(state, std::memory_order_acquire);
                state = published.load(std::memory_order_acquire);
            }
            digests[index] = digest(installer.subspan(chunks[index].offset, chunks[index].length));
        }
    };
    auto cut = [&] {
        FastCdc chunker(installer);
        std::size_t offset = 0;
        for (;;) {
            // A cut looks at most one largest block ahead.
            auto const end = std::min<std::size_t>(installer.size(), offset + kBlockChunkerParams.max_size);
            if (wait_for && !(*wait_for)(end)) {
                cut_short = true;
                break;
            }
            auto chunk = chunker.next();
            if (!chunk) break;
            chunks[count] = *chunk;
            offset += chunk->length;
            published.store(++count, std::memory_order_release);
            published.notify_all();
        }
        published.store(count | kAllCut, std::memory_order_release);
        published.notify_all();
    };
    // The cutting on this thread (first, so that hashers left without a thread of their own find
    // every block cut), the whole file's digest unless it is given, and two hashers of blocks.
    constexpr std::size_t kHashers = 2;
    bool const whole = !file_digest;
    if (file_digest) map.sha256 = std::move(*file_digest);
    std::size_t const roles = 1 + (whole ? 1 : 0) + kHashers;
    tavrelin_core::parallel_for(roles, roles, [&](std::size_t role, std::size_t) {
        if (role == 0) cut();
        else if (role == 1 && whole) map.sha256 = digest(installer);
        else hash_blocks();
    });
    if (cut_short) return std::nullopt;
    map.blocks.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        map.blocks.push_back(Block{chunks[i].length, std::move(digests[i])});
    return map;
}

}  // namespace

BlockMap make_block_map(std::span<const std::uint8_t> installer) {
    return *block_map_of(installer, std::nullopt, nullptr);
}

std::optional<BlockMap> make_block_map_as_read(std::span<const std::uint8_t> installer, ArrivalWait const& wait_for) {
    return block_map_of(installer, std::string(), &wait_for);
}

std::string block_map_json(BlockMap const& map) {
    nlohmann::ordered_json document;
    document["schema_version"] = map.schema_version;
    document["size"] = map.size;
    document["sha256"] = map.sha256;
    auto& blocks = document["blocks"] = nlohmann::ordered_json::array();
    for (auto const& block : map.blocks) {
        nlohmann::ordered_json entry;
        entry["size"] = block.size;
        entry["sha256"] = block.sha256;
        blocks.push_back(std::move(entry));
    }
    return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tavrelin_updater
