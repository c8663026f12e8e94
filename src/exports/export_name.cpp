#include "src/exports/export_name.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/text/text.h"

namespace export_name {
namespace {

// The next code point of `text` from `at` (moved past it), or none for invalid UTF-8.
std::optional<std::uint32_t> next_code_point(std::string_view text, std::size_t& at) {
    auto const lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    std::uint32_t point = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    if (lead >= 0xC2 && lead <= 0xDF) length = 2, point = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3, point = lead & 0x0F;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4, point = lead & 0x07;
    else return std::nullopt;
    if (at + length > text.size()) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        auto const byte = static_cast<unsigned char>(text[at + i]);
        if ((byte & 0xC0) != 0x80) return std::nullopt;
        point = (point << 6) | (byte & 0x3F);
    }
    // Overlong forms, surrogates and points past U+10FFFF are not UTF-8.
    if ((length == 3 && point < 0x800) || (length == 4 && (point < 0x10000 || point > 0x10FFFF)) ||
        (point >= 0xD800 && point <= 0xDFFF))
        return std::nullopt;
    at += length;
    return point;
}

bool refused(std::uint32_t point) {
    return point <= 0x1F || (point >= 0x7F && point <= 0x9F) || point == '/' || point == ':' || point == '\\';
}

template <std::size_t N>
bool listed(std::string_view extension, std::array<std::string_view, N> const& list) {
    return std::ranges::find(list, extension) != list.end();
}

}  // namespace

bool acceptable_characters(std::string_view name, std::size_t min_bytes, std::size_t max_bytes) {
    if (name.size() < min_bytes || name.size() > max_bytes) return false;
    for (std::size_t at = 0; at < name.size();) {
        auto point = next_code_point(name, at);
        if (!point || refused(*point)) return false;
    }
    return true;
}

std::optional<std::string_view> extension(std::string_view name) {
    if (name == "." || name == "..") return std::nullopt;
    auto const dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::optional<std::string> media_extension(std::string_view name) {
    static constexpr std::array<std::string_view, 9> kAccepted = {"png", "jpg", "jpeg", "gif", "mp4",
                                                                  "wav", "mp3", "webp", "json"};
    if (!acceptable_characters(name, 1, 255)) return std::nullopt;
    auto found = extension(name);
    if (!found || !listed(*found, kAccepted)) return std::nullopt;
    if (*found == "jpeg") return "jpg";
    return std::string(*found);
}

std::optional<std::string> contract_extension(std::string_view name) {
    static constexpr std::array<std::string_view, 13> kAccepted = {"docx", "xlsx", "pptx", "jpeg", "doc", "pdf", "xls",
                                                                   "ppt",  "txt",  "csv",  "zip",  "png", "jpg"};
    if (!acceptable_characters(name, 1, 255)) return std::nullopt;
    auto found = extension(name);
    if (!found) return std::nullopt;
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
    if (!acceptable_characters(name, 1, 1000)) return std::nullopt;
    auto found = extension(name);
    if (!found) return std::nullopt;
    auto lowered = tavrelin_core::ascii_lower(*found);
    if (!listed(std::string_view(lowered), kAccepted)) return std::nullopt;
    return lowered;
}

std::optional<std::string> video_filter(std::string_view name) {
    if (!acceptable_characters(name, 4, 255)) return std::nullopt;
    auto const last = name.substr(name.size() - 4);
    if (last == ".zip") return "zip";
    if (last == ".mp4") return "mp4";
    return std::nullopt;
}

}  // namespace export_name
