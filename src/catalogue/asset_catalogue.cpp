/*
 * Finds files in a fixed table of brotli-compressed entries and turns request paths into served
 * bytes. Catalogue::find matches a path against entry keys, adding a leading "/" when it is
 * missing. It uses binary search when the table is strictly ascending and a scan otherwise. get
 * and resolve pass the matched entry's stream to decompress, which inflates it whole or yields
 * nothing. resolve also tries fallback candidates and attaches a content type picked from the
 * key's extension.
 */
#include "src/catalogue/asset_catalogue.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/net/url.h"
#include "core/text/text.h"

namespace asset_catalogue {
namespace {

// Bytes offered to the decoder each round, and the size of the output chunk each round can fill.
constexpr std::size_t work_buffer_size = 4096;

// Orders `key` against the text `prefix` + `rest` bytewise, without building that text.
int compare_key(std::string_view key, std::string_view prefix, std::string_view rest) noexcept {
    // Compares the first min(key, prefix) bytes against the prefix; with prefix "/" and rest
    // "app.js", key "/app.js" passes here and then compares its tail "app.js" to rest, giving 0.
    const std::size_t head = std::min(key.size(), prefix.size());
    if (int c = key.substr(0, head).compare(prefix.substr(0, head)); c != 0) return c;
    // A key shorter than the prefix whose bytes all agree, such as the empty key against "/",
    // sorts first.
    if (key.size() < prefix.size()) return -1;
    return key.substr(prefix.size()).compare(rest);
}

// Lets unique_ptr destroy the decoder on every return path of decompress.
struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const noexcept { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> stream) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state) return std::nullopt;

    std::vector<std::uint8_t> plain;
    // The plain bytes are usually longer than the stream, so this is only a starting capacity.
    plain.reserve(stream.size());
    std::array<std::uint8_t, work_buffer_size> work;
    std::size_t consumed = 0;
    for (;;) {
        // At most 4096 input bytes per round; once all input is consumed this is 0, and the call
        // still lets the decoder hand out pending output.
        const std::size_t offered = std::min(work_buffer_size, stream.size() - consumed);
        const std::uint8_t* next_in = stream.data() + consumed;
        std::size_t available_in = offered;
        std::uint8_t* next_out = work.data();
        std::size_t available_out = work.size();
        const BrotliDecoderResult result =
            BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // The decoder leaves in available_in what it did not take, so offered minus that is what
        // it consumed this round.
        consumed += offered - available_in;
        // next_out was advanced past what the decoder wrote, so this appends exactly this round's
        // output.
        plain.insert(plain.end(), work.data(), next_out);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Bytes after the end of the stream mean the entry is not what the build wrote.
                if (consumed != stream.size()) return std::nullopt;
                return plain;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                // All input has been given and the decoder still wants more, so the stream ended
                // early; an empty stream ends here.
                if (consumed == stream.size()) return std::nullopt;  // truncated
                break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                // The work buffer filled up; the next round drains more output from the same
                // decoder state.
                break;
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                return std::nullopt;
        }
    }
}

const Entry* Catalogue::find(std::string_view path) const noexcept {
    // A path that already starts with "/" is compared as it is; "app.js" is compared as "/app.js"
    // without building a new string.
    const std::string_view prefix = path.starts_with('/') ? std::string_view{} : std::string_view{"/"};
    if (sorted_) {
        // Orders entries against the key prefix + path in the same bytewise order
        // strictly_ascending checked, so lower_bound lands on the first key not below it.
        auto it = std::lower_bound(entries_.begin(), entries_.end(), path, [&](const Entry& entry, std::string_view p) {
            return compare_key(entry.key, prefix, p) < 0;
        });
        // Strictly ascending keys are distinct, so the first entry that is not smaller is the only
        // one that can match.
        if (it != entries_.end() && compare_key(it->key, prefix, path) == 0) return &*it;
        return nullptr;
    }
    // Unsorted table: the first equal key in table order wins, so a later duplicate is never
    // returned.
    for (const Entry& entry : entries_) {
        if (compare_key(entry.key, prefix, path) == 0) return &entry;
    }
    return nullptr;
}

std::optional<std::vector<std::uint8_t>> Catalogue::get(std::string_view path) const {
    const Entry* entry = find(path);
    if (entry == nullptr) return std::nullopt;
    return decompress(entry->data);
}

std::string_view content_type(std::string_view key) {
    const std::size_t slash = key.rfind('/');
    // Only the last segment counts, so the dot in a folder such as "/v1.2/readme" gives no
    // extension.
    const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    // The text after the last dot, lower-cased: "App.MIN.JS" gives "js". A name ending in "."
    // yields an empty extension that matches no row.
    std::string const extension = tavrelin_core::ascii_lower(name.substr(dot + 1));

    struct Kind {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr Kind kinds[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"svg", "image/svg+xml"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"woff2", "font/woff2"},
        {"woff", "font/woff"},
        {"ttf", "font/ttf"},
        {"wasm", "application/wasm"},
        {"mp4", "video/mp4"},
        {"txt", "text/plain; charset=utf-8"},
    };
    for (const Kind& kind : kinds) {
        if (kind.extension == extension) return kind.type;
    }
    return "application/octet-stream";
}

std::optional<Served> resolve(const Catalogue& catalogue, std::string_view request_path) {
    // Only one trailing slash is removed: "/docs/" becomes "/docs", and "/" becomes empty, which
    // find looks up as the key "/".
    if (request_path.ends_with('/')) request_path.remove_suffix(1);
    const std::string path = tavrelin_core::net::percent_decode(request_path);

    // For "/docs" the order is "/docs", "/docs.html", "/docs/index.html", then "/index.html"; the
    // first entry found that decompresses is served.
    const std::string candidates[] = {path, path + ".html", path + "/index.html", "/index.html"};
    for (const std::string& candidate : candidates) {
        const Entry* entry = catalogue.find(candidate);
        if (entry == nullptr) continue;
        std::optional<std::vector<std::uint8_t>> bytes = decompress(entry->data);
        // An entry whose stream does not decompress counts as a miss, so the next candidate is
        // tried.
        if (!bytes) continue;
        // Reports the entry's own key, with its leading "/", rather than the request path; the
        // content type views static text, so it outlives this call.
        return Served{std::string(entry->key), std::move(*bytes), content_type(entry->key)};
    }
    return std::nullopt;
}

}  // namespace asset_catalogue
