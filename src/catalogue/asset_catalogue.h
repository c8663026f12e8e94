// The web interface carried inside the program: a read-only table of files, each stored as one
// brotli stream, plus the rules by which the window shell serves them to the main window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace asset_catalogue {

// One file: its key ("/" + path relative to the web folder, "/" separated) and its brotli stream.
struct Entry {
    std::string_view key;
    std::span<const std::uint8_t> data;
};

// A view over a table of entries; the table must outlive it. Lookup is a binary search when the
// keys are strictly ascending bytewise (as the build tool writes them); any other table, such as
// one assembled by hand, is searched linearly, so lookups are always correct.
class Catalogue {
public:
    constexpr explicit Catalogue(std::span<const Entry> entries) noexcept
        : entries_(entries), sorted_(strictly_ascending(entries)) {}

    // The plain bytes of the file at `path`, or nothing if there is no such entry or its stream
    // does not decompress. A path without a leading "/" is taken under "/". Nothing is cached.
    std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;

    // The entry whose key equals `path` (with "/" prepended when missing), or null.
    const Entry* find(std::string_view path) const noexcept;

    // Every entry in table order.
    std::span<const Entry> entries() const noexcept { return entries_; }

    template <class Visit>
    void iterate(Visit&& visit) const {
        for (const Entry& entry : entries_) visit(entry.key, entry.data);
    }

private:
    static constexpr bool strictly_ascending(std::span<const Entry> entries) noexcept {
        for (std::size_t i = 1; i < entries.size(); ++i) {
            if (!(entries[i - 1].key < entries[i].key)) return false;
        }
        return true;
    }

    std::span<const Entry> entries_;
    bool sorted_;
};

// Decompresses one whole brotli stream into a buffer whose initial capacity is the stream's
// length, through 4096-byte work buffers. Nothing on a malformed, truncated or over-long stream.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> stream);

// The catalogue built into the program from the web folder (defined by the generated sources of
// the tavrelin_catalogue_embedded target).
const Catalogue& embedded();

// The content type served for a key, by its extension (case-insensitive);
// "application/octet-stream" for an unknown one.
std::string_view content_type(std::string_view key);

struct Served {
    std::string key;  // the entry actually served
    std::vector<std::uint8_t> bytes;
    std::string_view content_type;
};

// Serves a request path of the application's own origin: a trailing "/" is removed and percent
// escapes decoded (a "%" without two hex digits stays: the lookup is an exact match in a fixed
// table, so an undecodable path can only miss), then the path is tried as it is, with ".html"
// appended and with "/index.html" appended; when all miss, the entry page "/index.html" is served
// so every route of the single-page interface opens it. Nothing only if the catalogue has no
// readable entry page.
std::optional<Served> resolve(const Catalogue& catalogue, std::string_view request_path);

}  // namespace asset_catalogue
