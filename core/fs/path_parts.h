// Splitting a path by its components: the one path splitter of the program. Runs of "/" separate
// components and a trailing "/" adds nothing; std::filesystem differs ("a/b/" has an empty last
// element, "a/./b" keeps its "."), so code that must take a path apart exactly uses these.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrelin_core {

enum class DotComponents {
    // A "." is dropped, except as the first component of a relative path ("./a" keeps it).
    DropInner,
    // Every "." is kept as a component.
    Keep,
};

// The components of `path`, views into it. An absolute path starts with the component "/"; ".."
// is always kept. "" gives none.
[[nodiscard]] std::vector<std::string_view> path_components(std::string_view path,
                                                            DotComponents dots = DotComponents::DropInner);

// A path taken apart into the folder it lies in and its last component.
struct PathSplit {
    // The other components joined by single "/" ("/" alone for a name in the root folder); the
    // empty path (the current folder) for a bare name.
    std::filesystem::path folder;
    std::string name;
};

// The split of `path` by its components (DotComponents::DropInner); nothing for "" and "/", which
// lie in no folder. "a//b/" gives {"a", "b"}, "fwh" gives {"", "fwh"}, "/fwh" gives {"/", "fwh"}.
[[nodiscard]] std::optional<PathSplit> split_parent(std::filesystem::path const& path);

}  // namespace tavrelin_core
