// Fixtures of the organizer tests: files with chosen content and times, a snapshot of a folder
// tree (names, kinds, inodes, sizes, modes, times, contents, link targets), and a scripted
// DirectoryCalls that can fail a call or change the folder at a chosen moment, and the swap of an
// entry for a stranger (a folder, a link or another file) under the same name.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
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

// What takes a name's place when a test swaps the entry under it: a folder holding a file, a
// symbolic link, or a regular file of the size of the entry it replaces (so no size check can tell).
enum class Stranger { Folder, Link, File };

inline char const* stranger_label(Stranger kind) {
    return kind == Stranger::Folder ? "folder" : kind == Stranger::Link ? "link" : "file";
}

inline std::optional<Stranger> stranger_from(std::string_view label) {
    for (auto kind : {Stranger::Folder, Stranger::Link, Stranger::File})
        if (label == stranger_label(kind)) return kind;
    return std::nullopt;
}

// Moves the entry at `path` to `aside` (another folder of the same file system, or a fresh name) and
// puts a stranger of `kind` at `path`. Answers the stranger's inode, or 0 when nothing was at `path`
// (or `aside` was taken), in which case nothing changed.
inline ino_t swap_in_stranger(fs::path const& path, fs::path const& aside, Stranger kind) {
    struct stat original {};
    if (::lstat(path.c_str(), &original) != 0) return 0;
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) return 0;
    switch (kind) {
        case Stranger::Folder:
            if (::mkdir(path.c_str(), 0755) != 0) return 0;
            write_plain(path / "inside.txt", "a stranger's content");
            break;
        case Stranger::Link:
            if (::symlink(aside.c_str(), path.c_str()) != 0) return 0;
            break;
        case Stranger::File:
            write_plain(path, std::string(static_cast<std::size_t>(original.st_size), 's'));
            break;
    }
    struct stat now {};
    return ::lstat(path.c_str(), &now) == 0 ? now.st_ino : 0;
}

// Starts the program args[0] with the rest as its arguments and answers how it ended (a waitpid
// status), or -1 when it could not be started.
inline int spawn_and_wait(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

#ifdef ORGANIZER_CRASH_HELPER
// Starts the crash helper (organizer_crash_helper) with `args` and answers how it ended (a waitpid
// status).
inline int run_crash_helper(std::vector<std::string> args) {
    args.insert(args.begin(), ORGANIZER_CRASH_HELPER);
    return spawn_and_wait(std::move(args));
}
#endif

inline tavrelin_core::file_organizer::OrganizationPlan preview(fs::path const& root) {
    auto plan = tavrelin_core::file_organizer::plan_file_organization(root.native());
    if (!plan) throw std::runtime_error("preview failed: " + plan.error().text());
    return std::move(plan).value();
}

}  // namespace organizer_test
