// Fixtures of the organizer tests: files with chosen content and times, a snapshot of a folder
// tree (names, kinds, inodes, sizes, modes, times, contents, link targets), and a scripted
// DirectoryCalls that can fail a call or change the folder at a chosen moment.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "src/organizer/file_organizer.h"
#include "src/organizer/organizer_calls.h"
#include "tests/core/core_test_support.h"

namespace organizer_test {

namespace fs = std::filesystem;
using core_test::ScopedEnv;
using core_test::slurp;
using core_test::TempDir;
using core_test::write_plain;

// Writes `content` to `path` and, when given, sets its modification time (seconds and nanoseconds).
inline void make_file(fs::path const& path, std::string const& content, std::optional<timespec> modified = {}) {
    write_plain(path, content);
    if (modified) {
        timespec times[2] = {*modified, *modified};
        if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throw std::runtime_error("utimensat");
    }
}

struct Node {
    std::string kind;  // "file", "folder", "link", "other"
    ino_t inode = 0;
    off_t size = 0;
    mode_t mode = 0;
    std::int64_t modified_ns = 0;
    std::string content;  // a file's bytes or a link's target

    bool operator==(Node const&) const = default;
};

inline void PrintTo(Node const& node, std::ostream* out) {
    *out << node.kind << " inode " << node.inode << " size " << node.size << " mode " << std::oct << node.mode
         << std::dec << " time " << node.modified_ns;
}

using Snapshot = std::map<std::string, Node>;

// Every entry under `folder`, by relative path, without following links.
inline Snapshot snapshot(fs::path const& folder) {
    Snapshot nodes;
    std::function<void(fs::path const&, std::string const&)> walk = [&](fs::path const& dir, std::string const& prefix) {
        for (auto const& entry : fs::directory_iterator(dir)) {
            auto name = prefix + entry.path().filename().string();
            struct stat metadata {};
            if (::lstat(entry.path().c_str(), &metadata) != 0) throw std::runtime_error("lstat");
            Node node;
            node.inode = metadata.st_ino;
            node.size = metadata.st_size;
            node.mode = metadata.st_mode;
            node.modified_ns = std::int64_t{metadata.st_mtim.tv_sec} * 1'000'000'000 + metadata.st_mtim.tv_nsec;
            if (S_ISREG(metadata.st_mode)) {
                node.kind = "file";
                node.content = slurp(entry.path());
            } else if (S_ISLNK(metadata.st_mode)) {
                node.kind = "link";
                node.content = fs::read_symlink(entry.path()).string();
            } else if (S_ISDIR(metadata.st_mode)) {
                node.kind = "folder";
                node.modified_ns = 0;  // a folder's time changes with its listing
                nodes[name] = node;
                walk(entry.path(), name + "/");
                continue;
            } else {
                node.kind = "other";
            }
            nodes[name] = node;
        }
    };
    walk(folder, "");
    return nodes;
}

// The snapshot without folders: where every file is, and what it is.
inline Snapshot files_only(Snapshot nodes) {
    std::erase_if(nodes, [](auto const& entry) { return entry.second.kind == "folder"; });
    return nodes;
}

// The relative paths of a snapshot, for readable failure output.
inline std::vector<std::string> names(Snapshot const& nodes) {
    std::vector<std::string> list;
    for (auto const& [name, node] : nodes) list.push_back(name);
    return list;
}

// Whether the scripted calls offer renameat2 with RENAME_NOREPLACE, or answer EINVAL as a file
// system without it does (the organizer then links and unlinks).
enum class Renames { Atomic, Unsupported };

// Real calls, with an optional script run before each one. A script answers an error number to
// fail the call without making it, or 0 to let it happen. Every call is recorded as
// "op:name" (rename, link, inspect and unlink by name; the folder is the handle's business).
// With Renames::Unsupported, rename answers EINVAL without being recorded or scripted.
class ScriptedCalls final : public tavrelin_core::file_organizer::DirectoryCalls {
public:
    using Script = std::function<int(std::string const& op, std::string const& name, int count)>;

    explicit ScriptedCalls(Script script = {}, Renames renames = Renames::Atomic)
        : m_script(std::move(script)), m_renames(renames) {}

    int open_directory(int parent, char const* name, int& handle) override {
        if (int error = before("open", name)) return error;
        return DirectoryCalls::open_directory(parent, name, handle);
    }
    int make_directory(int parent, char const* name) override {
        if (int error = before("mkdir", name)) return error;
        return DirectoryCalls::make_directory(parent, name);
    }
    int rename_no_replace(int from_parent, char const* from, int to_parent, char const* to) override {
        if (m_renames == Renames::Unsupported) return EINVAL;
        if (int error = before("rename", from)) return error;
        return DirectoryCalls::rename_no_replace(from_parent, from, to_parent, to);
    }
    int link(int from_parent, char const* from, int to_parent, char const* to) override {
        if (int error = before("link", from)) return error;
        return DirectoryCalls::link(from_parent, from, to_parent, to);
    }
    int unlink(int parent, char const* name) override {
        if (int error = before("unlink", name)) return error;
        return DirectoryCalls::unlink(parent, name);
    }
    int inspect(int parent, char const* name, struct stat& metadata) override {
        if (int error = before("inspect", name)) return error;
        return DirectoryCalls::inspect(parent, name, metadata);
    }

    // The calls that move or remove names, in order.
    [[nodiscard]] std::vector<std::string> moves() const {
        std::vector<std::string> kept;
        for (auto const& entry : log)
            if (entry.starts_with("rename:") || entry.starts_with("link:") || entry.starts_with("unlink:"))
                kept.push_back(entry);
        return kept;
    }

    std::vector<std::string> log;

private:
    int before(std::string const& op, std::string const& name) {
        log.push_back(op + ":" + name);
        int count = ++m_counts[op];
        return m_script ? m_script(op, name, count) : 0;
    }
    Script m_script;
    Renames m_renames;
    std::map<std::string, int> m_counts;
};

inline std::string_view renames_label(Renames renames) {
    return renames == Renames::Atomic ? "renameat2" : "link and unlink";
}

inline tavrelin_core::file_organizer::OrganizationPlan preview(fs::path const& root) {
    auto plan = tavrelin_core::file_organizer::plan_file_organization(root.native());
    if (!plan) throw std::runtime_error("preview failed: " + plan.error().text());
    return std::move(plan).value();
}

}  // namespace organizer_test
