/*
 * Tests path_components and split_parent. path_components splits a path into views of its
 * components, with "/" for a root; empty components from repeated or trailing slashes are dropped.
 * By default a "." is dropped unless it is the first component, while DotComponents::Keep keeps
 * every "."; ".." is always kept. split_parent gives the folder and the last name, or nullopt when
 * the path has no name, as with "" or "/". Its folder is rebuilt from the cleaned components, so
 * "/opt/./app//fwh" gives "/opt/app".
 */
#include "core/fs/path_parts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using tavrelin_core::DotComponents;
using tavrelin_core::path_components;
using tavrelin_core::split_parent;
using Parts = std::vector<std::string_view>;

TEST(PathParts, ComponentsDropRepeatedSlashesAndInnerDots) {
    struct Case {
        char const* path;
        Parts drop_inner;
        Parts keep;
    };
    // The middle column is the default and the last is Keep; the two differ only in where a "."
    // comes after the first component.
    Case const cases[] = {
        {"", {}, {}},
        {"/", {"/"}, {"/"}},
        {"//", {"/"}, {"/"}},
        {"fwh", {"fwh"}, {"fwh"}},
        {"fwh/", {"fwh"}, {"fwh"}},
        {"/fwh", {"/", "fwh"}, {"/", "fwh"}},
        {"./fwh", {".", "fwh"}, {".", "fwh"}},
        {"././fwh", {".", "fwh"}, {".", ".", "fwh"}},
        {".", {"."}, {"."}},
        {"/.", {"/"}, {"/", "."}},
        {"a//b/./c", {"a", "b", "c"}, {"a", "b", ".", "c"}},
        {"a/.", {"a"}, {"a", "."}},
        {"../fwh", {"..", "fwh"}, {"..", "fwh"}},
        {"/a/../b/", {"/", "a", "..", "b"}, {"/", "a", "..", "b"}},
        {"tavrelin/product-state.json", {"tavrelin", "product-state.json"}, {"tavrelin", "product-state.json"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(path_components(c.path), c.drop_inner);
        EXPECT_EQ(path_components(c.path, DotComponents::Keep), c.keep);
    }
}

TEST(PathParts, SplitParentGivesTheFolderAndTheLastName) {
    struct Case {
        char const* path;
        std::optional<std::pair<std::string, std::string>> split;  // folder, name
    };
    // A bare name has an empty folder, a name under the root has "/", and ".." or "." are taken as
    // the last name like any other.
    Case const cases[] = {
        {"", std::nullopt},
        {"/", std::nullopt},
        {"//", std::nullopt},
        {"fwh", {{"", "fwh"}}},
        {"fwh/", {{"", "fwh"}}},
        {"/fwh", {{"/", "fwh"}}},
        {"//fwh", {{"/", "fwh"}}},
        {"./fwh", {{".", "fwh"}}},
        {"a//b/", {{"a", "b"}}},
        {"/opt/app/sidecar/fwh", {{"/opt/app/sidecar", "fwh"}}},
        {"/opt/./app//fwh", {{"/opt/app", "fwh"}}},
        {"a/b/..", {{"a/b", ".."}}},
        {".", {{"", "."}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto split = split_parent(c.path);
        ASSERT_EQ(split.has_value(), c.split.has_value());
        if (!split) continue;
        // The folder is a path, so its native string is compared.
        EXPECT_EQ(split->folder.native(), c.split->first);
        EXPECT_EQ(split->name, c.split->second);
    }
}

}  // namespace
