// Semantic versions (MAJOR.MINOR.PATCH, optional pre-release and build parts) and their precedence,
// for the strict "newer than the running version" rule of the update check.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace tavrelin_updater {

struct SemanticVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release
    std::string build;                     // build metadata; plays no part in precedence

    // "1.4.0-beta.2+abc": the normalised text (no leading "v").
    [[nodiscard]] std::string text() const;
};

// Reads "1.4.0", "1.4.0-beta.2", "1.4.0+build.5" and the same with a leading "v". Numbers have no
// leading zeros (nor do numeric pre-release identifiers); identifiers are non-empty [0-9A-Za-z-].
[[nodiscard]] tavrelin_core::Result<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence: numbers first, then a pre-release below its release, identifiers compared in order
// (numeric ones numerically and below alphanumeric ones, those by ASCII), a shorter list below a
// longer one it starts. Build metadata is ignored, so 1.0.0+a and 1.0.0+b are equal.
[[nodiscard]] std::strong_ordering compare(SemanticVersion const& a, SemanticVersion const& b);

}  // namespace tavrelin_updater
