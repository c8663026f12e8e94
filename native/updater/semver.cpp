/*
 * Parses semantic version text from the back: build metadata after the first '+', then pre-release
 * identifiers after the first '-' of what is left, then exactly three dot-separated numbers.
 * `text` writes the parsed parts back without the "v". `compare` orders versions by precedence.
 * Both rely on the same digit and identifier checks.
 */
#include "native/updater/semver.h"

#include <algorithm>
#include <tuple>

#include "core/text/text.h"

namespace tavrelin_updater {
namespace {

using tavrelin_core::fail;

// An empty string is not all digits, so empty parts fail every check built on this.
bool all_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, tavrelin_core::is_ascii_digit);
}

bool identifier_chars(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) {
        return tavrelin_core::is_ascii_alphanumeric(c) || c == '-';
    });
}

// A number without leading zeros that fits 64 bits.
bool read_number(std::string_view text, std::uint64_t& value) {
    // At most 19 digits: 10^19 - 1 is below 2^64, so the loop cannot overflow, though some
    // 20-digit values that would fit are refused. "0" passes and "07" does not.
    if (!all_digits(text) || (text.size() > 1 && text[0] == '0') || text.size() > 19) return false;
    value = 0;
    for (char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return true;
}

// Always yields at least one part; "1.2." gives "1", "2", "" and "" gives one empty part, which
// the identifier and number checks then refuse.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        auto const at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

}  // namespace

std::string SemanticVersion::text() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    // The first identifier follows '-' and later ones '.': {"beta","2"} gives "-beta.2".
    for (std::size_t i = 0; i < pre_release.size(); ++i) out += (i == 0 ? "-" : ".") + pre_release[i];
    if (!build.empty()) out += "+" + build;
    return out;
}

tavrelin_core::Result<SemanticVersion> parse_semantic_version(std::string_view text) {
    auto const invalid = [&] { return fail("invalid version `" + std::string(text) + "`"); };
    std::string_view rest = text;
    // Only one leading 'v' is dropped; "vv1.0.0" fails.
    if (rest.starts_with('v')) rest.remove_prefix(1);
    SemanticVersion version;
    // The build part is cut off first, so a '-' inside it ("1.0.0+a-b") is not taken for a
    // pre-release.
    if (auto const plus = rest.find('+'); plus != std::string_view::npos) {
        auto const build = rest.substr(plus + 1);
        for (auto part : split(build, '.'))
            if (!identifier_chars(part)) return invalid();
        version.build = std::string(build);
        rest = rest.substr(0, plus);
    }
    if (auto const dash = rest.find('-'); dash != std::string_view::npos) {
        for (auto part : split(rest.substr(dash + 1), '.')) {
            if (!identifier_chars(part)) return invalid();
            // Numeric identifiers may not have a leading zero ("01"), while alphanumeric ones may
            // ("0a").
            if (all_digits(part) && part.size() > 1 && part[0] == '0') return invalid();
            version.pre_release.emplace_back(part);
        }
        rest = rest.substr(0, dash);
    }
    auto const numbers = split(rest, '.');
    if (numbers.size() != 3 || !read_number(numbers[0], version.major) || !read_number(numbers[1], version.minor) ||
        !read_number(numbers[2], version.patch))
        return invalid();
    return version;
}

std::strong_ordering compare(SemanticVersion const& a, SemanticVersion const& b) {
    if (auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); order != 0)
        return order;
    if (a.pre_release.empty() || b.pre_release.empty())
        return a.pre_release.empty() <=> b.pre_release.empty();  // the release is the greater
    for (std::size_t i = 0; i < std::min(a.pre_release.size(), b.pre_release.size()); ++i) {
        auto const& x = a.pre_release[i];
        auto const& y = b.pre_release[i];
        bool const x_number = all_digits(x);
        bool const y_number = all_digits(y);
        if (x_number && y_number) {
            // With no leading zeros, a longer digit string is the larger number, so "9" < "10" by
            // length and equal lengths compare by characters, without parsing.
            if (auto order = x.size() <=> y.size(); order != 0) return order;  // no leading zeros
            if (auto order = x <=> y; order != 0) return order;
        } else if (x_number != y_number) {
            // A numeric identifier is below an alphanumeric one: "1" < "alpha".
            return x_number ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto order = x <=> y; order != 0) {
            return order;
        }
    }
    // All shared identifiers are equal, so the longer list is greater: "alpha" < "alpha.1".
    return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace tavrelin_updater
