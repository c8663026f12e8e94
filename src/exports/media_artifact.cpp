/*
 * Accepts a request path only when it has exactly the form of one of the nine shapes in kShapes.
 * The path and each shape are split at every slash, and a shape matches only when both have the
 * same number of pieces and each piece either equals the shape's fixed word or passes that
 * placeholder's check. The first shape that matches accepts the path, and when none does the
 * answer is kFailed.
 */
#include "src/exports/media_artifact.h"

#include <algorithm>
#include <array>
#include <vector>

namespace media_artifact {
namespace {

// The nine paths; a piece in braces stands for a checked value.
constexpr std::array<std::string_view, 9> kShapes = {
    "/v1/drama/assets/{uuid}",
    "/v1/drama/productions/{uuid}/media",
    "/v1/drama/local-compositions/{uuid}/content",
    "/v1/talking/assets/{uuid}/content",
    "/v1/drama/cloud/assets/{uuid}/content",
    "/v1/drama/cloud/assets/{uuid}/playback-content",
    "/v1/drama/cloud/library/asset/{key}/{uuid}/content",
    "/v1/drama/cloud/library/subject/{key}/{uuid}/assets/{uuid}/content",
    "/v1/media/artifacts/{uuid4}/output.mp4",
};

// Only the lower-case hex digits pass, so an upper-case 'A' to 'F' refuses a UUID or a key.
bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// `path` split at every slash, empty pieces kept.
std::vector<std::string_view> pieces_of(std::string_view path) {
    std::vector<std::string_view> pieces;
    // For example, "/v1/x/" gives "", "v1", "x" and "": the leading slash gives an empty first
    // piece and a trailing slash gives an extra empty one, so a trailing slash changes the count
    // and no shape matches.
    for (std::size_t at = 0;;) {
        auto const slash = path.find('/', at);
        pieces.push_back(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
        if (slash == std::string_view::npos) return pieces;
        at = slash + 1;
    }
}

bool matches(std::string_view piece, std::string_view expected) {
    if (expected == "{uuid}") return canonical_uuid(piece);
    // canonical_uuid runs first, so the text is 36 long before it is indexed. Index 14 opens the
    // third group and must be the version digit '4', and index 19 opens the fourth group and must
    // be one of 8, 9, a or b.
    if (expected == "{uuid4}")
        return canonical_uuid(piece) && piece[14] == '4' && std::string_view("89ab").find(piece[19]) != std::string_view::npos;
    // The key must be exactly 64 characters, all of them lower-case hex.
    if (expected == "{key}") return piece.size() == 64 && std::ranges::all_of(piece, lower_hex);
    return piece == expected;  // a fixed word, case included
}

}  // namespace

// The text must be 36 characters in the 8-4-4-4-12 layout, with hyphens only at 8, 13, 18 and 23
// and lower-case hex everywhere else.
bool canonical_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool const hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !lower_hex(text[i])) return false;
    }
    return true;
}

tavrelin_core::Result<void> validate_path(std::string_view path) {
    auto const pieces = pieces_of(path);
    for (auto const shape : kShapes) {
        auto const expected = pieces_of(shape);
        // With a different piece count the shape cannot match. A query string or an extra segment
        // therefore never slips through on a prefix.
        if (expected.size() != pieces.size()) continue;
        bool all = true;
        for (std::size_t i = 0; i < pieces.size() && all; ++i) all = matches(pieces[i], expected[i]);
        if (all) return {};
    }
    return tavrelin_core::fail(std::string(kFailed));
}

}  // namespace media_artifact
