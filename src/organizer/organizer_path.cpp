/*
 * Compares and splits organizer paths by the component lists of path_components, so spelling
 * differences such as doubled or trailing separators never make two paths differ.
 */
#include "src/organizer/organizer_path.h"

namespace tavrelin_core::file_organizer {

bool same_path(std::filesystem::path const& a, std::filesystem::path const& b) {
    return path_components(a.native()) == path_components(b.native());
}

std::optional<std::string> file_name(std::filesystem::path const& path) {
    auto components = path_components(path.native());
    if (components.empty()) return std::nullopt;
    auto last = components.back();
    // A NUL byte would cut the name short in every system call.
    if (last == "/" || last == "." || last == ".." || last.find('\0') != std::string_view::npos) return std::nullopt;
    return std::string(last);
}

bool parent_is(std::filesystem::path const& path, std::filesystem::path const& folder) {
    auto components = path_components(path.native());
    if (components.empty() || components.back() == "/") return false;
    // Dropping the last component leaves the parent: "docs/x.txt" gives ["docs"], which must equal
    // the components of `folder`.
    components.pop_back();
    return components == path_components(folder.native());
}

std::optional<std::string_view> name_extension(std::string_view name) {
    // The last dot decides, so "a.tar.gz" gives "gz".
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

}  // namespace tavrelin_core::file_organizer
