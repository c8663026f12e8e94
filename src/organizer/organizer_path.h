// Path rules of the file organizer. Paths are compared and split by their components: repeated
// separators, a trailing separator and "." after the first component are ignored, ".." is kept.
// std::filesystem differs ("a/b/" has an empty last element, "file." has the extension "."), so the
// organizer uses these instead.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/path_parts.h"

namespace tavrelin_core::file_organizer {

// The components of `path` (the core splitter, DotComponents::DropInner); an absolute path starts
// with "/". A leading "." is kept as ".".
using tavrelin_core::path_components;

// Whether `a` and `b` have the same components.
[[nodiscard]] bool same_path(std::filesystem::path const& a, std::filesystem::path const& b);

// The last component when it is a name (not "/", "." or "..", and without a NUL byte), else nothing.
[[nodiscard]] std::optional<std::string> file_name(std::filesystem::path const& path);

// Whether `path` has a parent (it does not end in "/" alone and is not empty) and that parent is
// the same path as `folder`.
[[nodiscard]] bool parent_is(std::filesystem::path const& path, std::filesystem::path const& folder);

// The text after the last dot of a file name, when the name has a dot that is not its first
// character ("file." gives "", "..foo" gives "foo", ".bashrc" and "Makefile" give nothing).
[[nodiscard]] std::optional<std::string_view> name_extension(std::string_view name);

}  // namespace tavrelin_core::file_organizer
