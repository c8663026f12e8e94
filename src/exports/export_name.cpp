/*
 * Checks the file names the page suggests for exports. Every variant first runs the shared length
 * and character test, then derives the extension, then looks it up in its own fixed list. Only the
 * contract and knowledge variants lower the extension's case before the lookup; the media variant
 * maps "jpeg" to "jpg". The streaming-video variant skips the derived extension and matches the
 * name's ending.
 */
#include "src/exports/export_name.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/text/text.h"

namespace export_name {
namespace {

// Refuses the C0 controls, DEL with the C1 controls, and the three path and drive separators, so a
// passing name is a single name and never a path.
bool refused(char32_t point) {
    return point <= 0x1F || (point >= 0x7F && point <= 0x9F) || point == '/' || point == ':' || point == '\\';
}

// Templated on the array size, so lists of 3, 9 or 13 entries all share one linear search.
template <std::size_t N>
bool listed(std::string_view extension, std::array<std::string_view, N> const& list) {
    return std::ranges::find(list, extension) != list.end();
}

}  // namespace

// The bounds count bytes and are checked before any decoding. The loop has no step of its own; it
// relies on next_code_point moving `at` past each point it decodes, and a decoding failure refuses
// the name.
bool acceptable_characters(std::string_view name, std::size_t min_bytes, std::size_t max_bytes) {
    if (name.size() < min_bytes || name.size() > max_bytes) return false;
    for (std::size_t at = 0; at < name.size();) {
        auto point = tavrelin_core::next_code_point(name, at);
        if (!point || refused(*point)) return false;
    }
    return true;
}

std::optional<std::string_view> extension(std::string_view name) {
    // This line is needed for "..": its last dot is at index 1, so without it ".." would yield the
    // empty extension instead of none.
    if (name == "." || name == "..") return std::nullopt;
    auto const dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    // For example, "a.tar.gz" gives "gz" and "a." gives "".
    return name.substr(dot + 1);
}

std::optional<std::string> media_extension(std::string_view name) {
    static constexpr std::array<std::string_view, 9> kAccepted = {"png", "jpg", "jpeg", "gif", "mp4",
                                                                  "wav", "mp3", "webp", "json"};
    if (!acceptable_characters(name, 1, 255)) return std::nullopt;
    auto found = extension(name);
    if (!found || !listed(*found, kAccepted)) return std::nullopt;
    // "photo.jpeg" gives "jpg", while "photo.JPG" fails, because media names keep their case.
    if (*found == "jpeg") return "jpg";
    return std::string(*found);
}

std::optional<std::string> contract_extension(std::string_view name) {
    static constexpr std::array<std::string_view, 13> kAccepted = {"docx", "xlsx", "pptx", "jpeg", "doc", "pdf", "xls",
                                                                   "ppt",  "txt",  "csv",  "zip",  "png", "jpg"};
    if (!acceptable_characters(name, 1, 255)) return std::nullopt;
    auto found = extension(name);
    if (!found) return std::nullopt;
    // Only A to Z are lowered, so "Report.PDF" gives "pdf".
    auto lowered = tavrelin_core::ascii_lower(*found);
    if (!listed(std::string_view(lowered), kAccepted)) return std::nullopt;
    return lowered;
}

std::optional<std::string> transcript_extension(std::string_view name) {
    static constexpr std::array<std::string_view, 3> kAccepted = {"txt", "srt", "csv"};
    if (!acceptable_characters(name, 1, 255)) return std::nullopt;
    auto found = extension(name);
    if (!found || !listed(*found, kAccepted)) return std::nullopt;
    return std::string(*found);
}

std::optional<std::string> knowledge_extension(std::string_view name) {
    static constexpr std::array<std::string_view, 9> kAccepted = {"md",  "pdf", "txt",  "doc", "xls",
                                                                  "ppt", "docx", "xlsx", "pptx"};
    // Knowledge names may be up to 1000 bytes, against 255 for every other variant.
    if (!acceptable_characters(name, 1, 1000)) return std::nullopt;
    auto found = extension(name);
    if (!found) return std::nullopt;
    auto lowered = tavrelin_core::ascii_lower(*found);
    if (!listed(std::string_view(lowered), kAccepted)) return std::nullopt;
    return lowered;
}

std::optional<std::string> video_filter(std::string_view name) {
    if (!acceptable_characters(name, 4, 255)) return std::nullopt;
    // The minimum of 4 bytes keeps this substring in range. ".mp4" alone passes; "clip.MP4" does
    // not.
    auto const last = name.substr(name.size() - 4);
    if (last == ".zip") return "zip";
    if (last == ".mp4") return "mp4";
    return std::nullopt;
}

}  // namespace export_name
