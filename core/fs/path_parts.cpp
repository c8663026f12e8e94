/*
 * Splits paths by scanning runs of "/" by hand, and rebuilds a parent folder by rejoining every
 * component but the last.
 */
#include "core/fs/path_parts.h"

namespace tavrelin_core {

std::vector<std::string_view> path_components(std::string_view path, DotComponents dots) {
    std::vector<std::string_view> components;
    std::size_t i = 0;
    if (!path.empty() && path.front() == '/') {
        components.push_back("/");
        while (i < path.size() && path[i] == '/') ++i;
    }
    bool first = true;
    while (i < path.size()) {
        auto end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        auto part = path.substr(i, end - i);
        // With DropInner, "./a/./b" gives {".", "a", "b"}: the leading "." survives only because
        // first is set and nothing was pushed yet. In "/./a" the "/" is already pushed, so the "."
        // is dropped.
        if (part != "." || dots == DotComponents::Keep || (first && components.empty())) components.push_back(part);
        first = false;
        i = end;
        while (i < path.size() && path[i] == '/') ++i;
    }
    return components;
}

std::optional<PathSplit> split_parent(std::filesystem::path const& path) {
    auto components = path_components(path.native());
    if (components.empty() || components.back() == "/") return std::nullopt;
    PathSplit split;
    split.name = std::string(components.back());
    components.pop_back();
    std::string folder;
    for (auto component : components) {
        // No separator follows "/", so {"/", "a", "b"} rebuilds its folder as "/a", not "//a".
        if (!folder.empty() && folder != "/") folder += '/';
        folder += component;
    }
    split.folder = std::move(folder);
    return split;
}

}  // namespace tavrelin_core
