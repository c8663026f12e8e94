/*
 * Replaces an application folder with the tree from a downloaded tar.gz archive, but only when the
 * folder belongs to this user and holds nothing beyond the files its own list names.
 * install_archive re-runs those checks and extracts into a fresh staging folder beside the
 * application folder. It then checks the staged tree against the archive's list, swaps the two
 * names with one rename (or two where the exchange is unsupported), and returns a receipt naming
 * where the previous tree went. roll_back swaps the trees back using that receipt.
 * remove_replaced_trees later deletes leftover folders whose contents are all listed.
 */
#include "native/updater/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/keyed_hash.h"
#include "core/base/unique_fd.h"
#include "core/fs/atomic_file.h"
#include "core/fs/file_io.h"
#include "core/fs/folder_listing.h"
#include "core/fs/os_error.h"
#include "core/fs/path_parts.h"
#include "core/text/text.h"

namespace tavrelin_updater {
namespace {

namespace fs = std::filesystem;
using tavrelin_core::fail;
using tavrelin_core::Result;

std::string os_text(int error_number) { return tavrelin_core::os_error_text(error_number); }
std::string shown(fs::path const& path) { return tavrelin_core::path_text(path); }

// Deleters for unique_ptr, so every early return in extract_archive frees the reader and the
// writer.
struct ReaderFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a) {
    char const* text = archive_error_string(a);
    // A null message gets a fixed text, so the error string is never built from null.
    return text != nullptr ? text : "unknown archive error";
}

// The components of a relative path without its "." ones (every caller refuses absolute paths first).
std::vector<std::string_view> components(std::string_view path) {
    // path_components keeps dots and they are dropped here, so "a/./b" gives a and b. ".." stays
    // so the callers can refuse it.
    auto parts = tavrelin_core::path_components(path, tavrelin_core::DotComponents::Keep);
    std::erase(parts, std::string_view("."));
    return parts;
}

// The entry's name inside the tree ("a/b"), empty for the tree's own folder; refuses names that
// are absolute or climb out.
Result<std::string> relative_name(char const* raw) {
    // Example: "./F/a" joins to "F/a", while "F/../x" is refused. The joined form is what
    // inside_archive_folder compares.
    if (raw == nullptr) return fail("Update archive holds an entry without a name");
    std::string_view name(raw);
    if (name.starts_with('/')) return fail("Update archive entry has an absolute path: " + std::string(name));
    std::string joined;
    for (auto part : components(name)) {
        if (part == "..") return fail("Update archive entry leaves the application folder: " + std::string(name));
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    return joined;
}

// The entry's name inside the archive's one folder ("Pinuva/a/b" gives "a/b", "Pinuva" gives "");
// refuses anything outside it.
Result<std::string> inside_archive_folder(std::string const& name) {
    std::string const folder(kArchiveFolder);
    if (name == folder) return std::string();
    // The slash is part of the prefix, so with folder F an entry "Fx/a" is refused rather than
    // read as being inside F.
    if (name.starts_with(folder + "/")) return name.substr(folder.size() + 1);
    return fail("Update archive entry is outside its folder " + folder + "/: " + name);
}

// A link's target must stay inside the tree: relative, with ".." only as its first components and
// never climbing above the tree from the link's own folder. Every folder on the way is a real one
// (nothing is written through a link), so links that each pass this cannot lead outside together.
Result<void> check_link_target(std::string const& name, char const* raw_target) {
    std::string_view target = raw_target != nullptr ? raw_target : "";
    auto const refused = [&] {
        return fail("Update archive link leaves the application folder: " + name + " -> " + std::string(target));
    };
    // An empty or absolute target is refused outright.
    if (target.empty() || target.starts_with('/')) return refused();
    // depth is how many folders the link sits below the tree's top. "lib/x/link" gives 2, so
    // "../../y" passes and "../../../y" is refused. "a/../b" is refused because a ".." follows a
    // descent.
    auto depth = static_cast<long>(components(name).size()) - 1;
    bool descending = false;
    for (auto part : components(target)) {
        if (part == "..") {
            if (descending || --depth < 0) return refused();
        } else {
            descending = true;
        }
    }
    return {};
}


// The paths a list of installed files names, with every folder that holds one of them (names read
// from a file: a keyed hash).
using Listed = tavrelin_core::KeyedSet;

// Missing is kept separate because callers give it its own message, and remove_replaced_trees
// treats it as an empty list.
struct ListError {
    enum class Kind { Missing, Unreadable, Damaged } kind;
    std::string text;  // what went wrong, for Unreadable and Damaged
};

// Only canonical relative paths pass: no empty, absolute or trailing-slash form, no control byte,
// no "..", no doubled slash and no "./" step. Each accepted line therefore spells a path exactly
// as Walk builds it.
bool valid_listed_path(std::string_view line) {
    if (line.empty() || line.starts_with('/') || line.ends_with('/')) return false;
    for (unsigned char c : line)
        if (c < 0x20 || c == 0x7f) return false;
    for (auto part : components(line))
        if (part == "..") return false;
    return line.find("//") == std::string_view::npos && !line.starts_with("./") && line.find("/./") == std::string_view::npos &&
           line != ".";
}

std::expected<Listed, ListError> read_installed_list(int folder, fs::path const& shown_path) {
    tavrelin_core::ReadOptions options;
    options.at = folder;
    // Reads relative to the opened folder and refuses a link, waiting on a FIFO, and anything but
    // a regular file. At most kMaxInstalledListSize bytes are read.
    options.links = tavrelin_core::ReadOptions::Links::Refuse;
    options.waiting = tavrelin_core::ReadOptions::Waiting::NonBlocking;
    options.regular_only = true;
    options.max_bytes = kMaxInstalledListSize;
    auto text = tavrelin_core::read_whole(std::string(kInstalledList), options);
    if (!text) {
        // Only a file missing at open counts as Missing. Every other read failure is Unreadable
        // and carries its text.
        if (text.error().kind == tavrelin_core::ReadError::Kind::Open && text.error().error_number == ENOENT)
            return std::unexpected(ListError{ListError::Kind::Missing, {}});
        return std::unexpected(ListError{ListError::Kind::Unreadable,
                                         tavrelin_core::read_error_text(shown(shown_path), text.error(), kMaxInstalledListSize)});
    }
    Listed listed;
    std::string_view rest = *text;
    std::size_t line_number = 0;
    // Carriage returns are kept, so a CRLF line ends in a control byte and marks the list as
    // damaged.
    while (auto const next = tavrelin_core::next_line(rest, tavrelin_core::CarriageReturn::Keep)) {
        auto const line = *next;
        ++line_number;
        // More lines than kMaxListedPaths is also damage. The message names the line number where
        // the check failed.
        if (!valid_listed_path(line) || line_number > kMaxListedPaths)
            return std::unexpected(ListError{ListError::Kind::Damaged, "line " + std::to_string(line_number)});
        // Every folder above a listed path is listed too: "a/b/c" adds "a", "a/b" and "a/b/c".
        // This lets the walk enter the folders that lead to each listed path.
        for (auto slash = line.find('/'); slash != std::string_view::npos; slash = line.find('/', slash + 1))
            listed.emplace(line.substr(0, slash));
        listed.emplace(line);
    }
    return listed;
}

// One walk of an application folder against its list, never through a link: finds the first entry
// the list does not name and, when removing, removes every entry it does name (a folder only once
// it is empty). The list file itself is left to the caller.
struct Walk {
    Listed const& listed;
    bool remove = false;
    // Counts entries across the whole walk, not per folder.
    std::size_t entries = 0;
    // The first path found that the list does not name.
    std::optional<std::string> foreign;
    std::optional<int> error;  // an error number that stopped the walk

    static constexpr int kMaxDepth = 64;

    void folder(int fd, std::string const& prefix, int depth) {
        // Nesting deeper than kMaxDepth stops the walk with ELOOP.
        if (depth > kMaxDepth) {
            error = ELOOP;
            return;
        }
        std::vector<std::string> names;
        {
            auto listing = tavrelin_core::FolderListing::of(fd);
            if (!listing) {
                error = listing.error();
                return;
            }
            while (auto item = listing->next()) {
                // The cap is one above kMaxListedPaths, leaving room for the list file itself.
                // Going past it stops the walk with E2BIG.
                if (++entries > kMaxListedPaths + 1) {
                    error = E2BIG;
                    return;
                }
                names.emplace_back(item->name);
            }
            if (listing->error() != 0) {
                error = listing->error();
                return;
            }
        }
        for (auto const& name : names) {
            // The list file at the top does not name itself and is left to the caller.
            if (prefix.empty() && name == kInstalledList) continue;
            auto const path = prefix.empty() ? name : prefix + "/" + name;
            if (!listed.contains(path)) {
                if (!foreign) foreign = path;
                // A check stops at the first foreign entry. A removal records that entry and goes
                // on removing listed entries.
                if (!remove) return;
                continue;
            }
            struct stat info {};
            // Because links are not followed, a link is never entered as a folder; it is unlinked
            // like a file. An entry that vanished in the meantime is skipped.
            if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                error = errno;
                return;
            }
            if (S_ISDIR(info.st_mode)) {
                auto inner = tavrelin_core::open_folder_no_follow(fd, name);
                if (!inner) {
                    error = inner.error();
                    return;
                }
                folder(inner->get(), path, depth + 1);
                // An error below, or a foreign entry found while only checking, ends every level
                // above.
                if (error || (foreign && !remove)) return;
                if (remove) ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);  // stays when something of the user's is in it
            } else if (remove && ::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
                error = errno;
                return;
            }
        }
    }
};

std::string walk_error_text(int error_number) {
    // E2BIG and ELOOP are the walk's own limits and get their own texts. Any other number takes
    // the system's text.
    if (error_number == E2BIG) return "it holds more than " + std::to_string(kMaxListedPaths) + " entries";
    if (error_number == ELOOP) return "its folders are nested too deeply";
    return os_text(error_number);
}

std::string not_ours_text(fs::path const& root, std::string const& entry) {
    return "The folder " + shown(root) + " holds \"" + shown(entry) +
           "\", which Pinuva did not install. An update replaces that whole folder, so it is not updated; move "
           "your own files out of it, then update again.";
}

}  // namespace

Result<void> check_only_installed(fs::path const& root) {
    // The root is opened without following a link, and the list is read through that same handle,
    // so the list and the walk see the same folder.
    auto folder = tavrelin_core::open_folder_no_follow(AT_FDCWD, root);
    if (!folder) return fail("Cannot inspect the application folder: " + os_text(folder.error()));
    auto listed = read_installed_list(folder->get(), root / kInstalledList);
    if (!listed) {
        switch (listed.error().kind) {
            case ListError::Kind::Missing:
                return fail("The folder " + shown(root) + " has no list of what Pinuva installed in it (" +
                            std::string(kInstalledList) +
                            "), so it may hold your own files and is not updated. Install the new version by hand.");
            case ListError::Kind::Unreadable:
                return fail("Cannot read the list of what Pinuva installed: " + listed.error().text);
            case ListError::Kind::Damaged:
                return fail("The list of what Pinuva installed in " + shown(root) + " is damaged (" + listed.error().text + ")");
        }
    }
    Walk walk{*listed};
    // A check-only walk, which stops at the first unlisted entry.
    walk.folder(folder->get(), {}, 0);
    if (walk.error) return fail("Cannot inspect the application folder " + shown(root) + ": " + walk_error_text(*walk.error));
    if (walk.foreign) return fail(not_ours_text(root, *walk.foreign));
    return {};
}

namespace {

// The extracted tree must carry its list and hold nothing beyond it, so the next update can
// replace it.
Result<void> check_release_tree(fs::path const& staging) {
    // Applies the same list and walk rules as check_only_installed to the staging folder. An
    // unreadable list gives no detail.
    auto folder = tavrelin_core::open_folder_no_follow(AT_FDCWD, staging);
    if (!folder) return fail("Cannot inspect the update: " + os_text(folder.error()));
    auto listed = read_installed_list(folder->get(), staging / kInstalledList);
    if (!listed) {
        if (listed.error().kind == ListError::Kind::Missing)
            return fail("The update archive holds no list of installed files (" + std::string(kInstalledList) + ")");
        return fail("The update archive's list of installed files is damaged" +
                    (listed.error().kind == ListError::Kind::Damaged ? " (" + listed.error().text + ")" : std::string()));
    }
    Walk walk{*listed};
    walk.folder(folder->get(), {}, 0);
    if (walk.error) return fail("Cannot inspect the update: " + walk_error_text(*walk.error));
    if (walk.foreign) return fail("The update archive holds " + *walk.foreign + ", which its list of installed files does not name");
    return {};
}

}  // namespace

Result<void> check_replaceable(fs::path const& root) {
    auto const system_owned = [&] {
        return fail("This installation in " + shown(root) +
                    " belongs to the system and cannot update itself; update it with the system's package manager.");
    };
    struct stat info {};
    // Uses lstat, so a root that is a link is refused as not being a folder.
    if (::lstat(root.c_str(), &info) != 0) return fail("Cannot inspect the application folder: " + os_text(errno));
    if (!S_ISDIR(info.st_mode)) return fail("The application folder " + shown(root) + " is not a folder");
    // The root is taken as system-owned when another user owns it, when it has no parent, or when
    // this process cannot both write and search the root and its parent. The swap renames entries
    // inside that parent.
    if (info.st_uid != ::geteuid()) return system_owned();
    auto const parent = root.parent_path();
    if (parent.empty() || parent == root) return system_owned();
    if (::access(root.c_str(), W_OK | X_OK) != 0 || ::access(parent.c_str(), W_OK | X_OK) != 0) return system_owned();
    return {};
}

Result<InstallTarget> install_target_of(fs::path const& program_path) {
    // The program path must be absolute and name a file. Its folder becomes the root, and its file
    // name becomes the program looked for after extraction.
    if (!program_path.is_absolute() || !program_path.has_filename())
        return fail("The program's own path is not known, so it cannot be updated");
    InstallTarget target{program_path.parent_path(), program_path.filename().string()};
    TRY(check_replaceable(target.root));
    TRY(check_only_installed(target.root));
    return target;
}

Result<void> extract_archive(std::span<const std::uint8_t> bytes, fs::path const& destination, ExtractLimits const& limits) {
    std::unique_ptr<archive, ReaderFree> reader(archive_read_new());
    std::unique_ptr<archive, WriterFree> writer(archive_write_disk_new());
    if (!reader || !writer) return fail("Cannot read the update archive: out of memory");
    // Only the gzip filter and the tar format are enabled on the reader.
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return fail("Cannot read the update archive: " + archive_text(reader.get()));
    // Modes are kept (set-ID bits never get this far); owners, ACLs, attributes and flags are not.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_NO_OVERWRITE);
    std::uint64_t entries = 0;
    std::uint64_t total = 0;
    // The check is limits.max_bytes - total, which never wraps because total never exceeds
    // max_bytes. With a limit of 100 and 90 bytes written, an entry declaring 20 fails.
    auto const too_large = [&] {
        return fail("Update archive unpacks to more than " + std::to_string(limits.max_bytes) + " bytes");
    };
    while (true) {
        archive_entry* entry = nullptr;
        int const status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        // Warnings pass; only statuses below ARCHIVE_WARN stop the reading.
        if (status < ARCHIVE_WARN) return fail("Cannot read the update archive: " + archive_text(reader.get()));
        if (++entries > limits.max_entries)
            return fail("Update archive has more than " + std::to_string(limits.max_entries) + " entries");
        // The name checks run before the type checks, so every later refusal names a path already
        // known to stay inside the tree.
        auto const full_name = TRY(relative_name(archive_entry_pathname(entry)));
        auto name = TRY(inside_archive_folder(full_name));
        if (archive_entry_hardlink(entry) != nullptr) return fail("Update archive entry is a hard link: " + name);
        auto const type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
            return fail("Update archive entry is not a file, folder or link: " + name);
        auto const mode = archive_entry_perm(entry);
        if ((mode & (S_ISUID | S_ISGID)) != 0) return fail("Update archive entry has a set-ID bit: " + name);
        // The empty name is the archive's folder itself. It must be a folder, and it is not
        // written.
        if (name.empty()) {
            if (type != AE_IFDIR) return fail("Update archive names the application folder itself as a file");
            continue;  // the tree's own folder: the staging folder stands for it
        }
        if (type == AE_IFLNK) TRY(check_link_target(name, archive_entry_symlink(entry)));
        if (type == AE_IFREG) {
            // The declared size is checked first, and a negative one is refused. The bytes
            // actually read are counted again below.
            if (archive_entry_size(entry) < 0 || static_cast<std::uint64_t>(archive_entry_size(entry)) > limits.max_bytes - total)
                return too_large();
        }
        // Keeps only the permission bits, which drops the sticky bit as well.
        archive_entry_set_perm(entry, mode & 0777);
        // The entry's path is rewritten to destination/name, which is where the writer creates it.
        archive_entry_set_pathname(entry, (destination / name).c_str());
        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
            return fail("Cannot unpack " + name + " from the update archive: " + archive_text(writer.get()));
        if (type == AE_IFREG) {
            void const* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            while (true) {
                int const read = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (read == ARCHIVE_EOF) break;
                if (read < ARCHIVE_WARN) return fail("Cannot read the update archive: " + archive_text(reader.get()));
                // Bytes are counted per block as they are read, so a body longer than its header
                // declared still stops at the limit.
                if (size > limits.max_bytes - total) return too_large();
                total += size;
                if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN)
                    return fail("Cannot unpack " + name + " from the update archive: " + archive_text(writer.get()));
            }
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
            return fail("Cannot unpack " + name + " from the update archive: " + archive_text(writer.get()));
    }
    if (archive_write_close(writer.get()) < ARCHIVE_WARN)
        return fail("Cannot finish unpacking the update archive: " + archive_text(writer.get()));
    return {};
}

Result<InstallReceipt> install_archive(InstallTarget const& target, std::span<const std::uint8_t> archive,
                                       ExtractLimits const& limits) {
    TRY(check_replaceable(target.root));
    TRY(check_only_installed(target.root));
    // The program must be a single name directly inside the root.
    if (target.program.empty() || target.program.find('/') != std::string::npos)
        return fail("The program's name in the application folder is not known");
    struct stat root_info {};
    // The root's mode is read here and copied onto the staged tree after extraction.
    if (::stat(target.root.c_str(), &root_info) != 0) return fail("Cannot inspect the application folder: " + os_text(errno));
    auto const name = target.root.filename().string();
    // Extraction refuses to write through any link on its path, so the staging folder is named from
    // the parent's real path (a home folder reached through a link still updates).
    std::error_code resolved;
    auto const parent = fs::canonical(target.root.parent_path(), resolved);
    if (resolved) return fail("Cannot inspect the application folder: " + os_text(resolved.value()));

    // mkdtemp fills in the XXXXXX and creates an owner-only folder in the root's parent, so
    // staging sits beside the root it will be swapped with.
    std::string staging_text = (parent / (name + ".tavrelin-update-XXXXXX")).string();
    if (::mkdtemp(staging_text.data()) == nullptr) return fail("Cannot prepare the update: " + os_text(errno));
    fs::path const staging = staging_text;
    bool keep_staging = false;
    // Removes the staging folder on every return until keep_staging is set. It holds references,
    // so setting the flag later takes effect.
    struct RemoveUnlessKept {
        fs::path const& path;
        bool const& keep;
        ~RemoveUnlessKept() {
            if (keep) return;
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } cleanup{staging, keep_staging};

    TRY(extract_archive(archive, staging, limits));
    struct stat program {};
    auto const program_path = staging / target.program;
    // lstat is used, so the program must be a regular file, not a link, and must have the owner's
    // execute bit.
    if (::lstat(program_path.c_str(), &program) != 0 || !S_ISREG(program.st_mode) || (program.st_mode & S_IXUSR) == 0)
        return fail("The update archive holds no executable program " + target.program);
    TRY(check_release_tree(staging));

    {
        // syncfs flushes the file system holding staging, so the new files are on disk before any
        // rename makes them live.
        tavrelin_core::UniqueFd folder(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder || ::syncfs(folder.get()) != 0) return fail("Cannot flush the update to disk: " + os_text(errno));
    }
    // The staging folder takes the root's permission bits in place of the owner-only mode mkdtemp
    // gave it.
    if (::chmod(staging.c_str(), root_info.st_mode & 0777) != 0) return fail("Cannot prepare the update: " + os_text(errno));

    // An empty placeholder reserves a unique name for the previous tree, and a rename may replace
    // an empty folder.
    std::string replaced_text = (parent / (name + ".tavrelin-old-XXXXXX")).string();
    if (::mkdtemp(replaced_text.data()) == nullptr) return fail("Cannot prepare the update: " + os_text(errno));
    fs::path const replaced = replaced_text;
    // Once more just before the swap: a file the user put there meanwhile keeps the folder in place.
    if (auto ours = check_only_installed(target.root); !ours) {
        ::rmdir(replaced.c_str());
        return fail(ours.error());
    }
    // The exchange swaps both names in one step, so the root name always refers to one of the two
    // trees.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.root.c_str(), RENAME_EXCHANGE) == 0) {
        // The staging name now holds the previous tree: it takes the name of the empty placeholder.
        keep_staging = true;
        // If the old tree cannot take the placeholder's name, it stays under the staging name, and
        // the receipt gives that name as replaced.
        if (::rename(staging.c_str(), replaced.c_str()) != 0) {
            ::rmdir(replaced.c_str());
            tavrelin_core::sync_folder(parent);
            return InstallReceipt{target.root, staging};
        }
    } else if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
        // A file system without the exchange: the old tree steps aside first, then the new one moves in.
        if (::rename(target.root.c_str(), replaced.c_str()) != 0) {
            // errno is saved before rmdir can change it.
            int const error = errno;
            ::rmdir(replaced.c_str());
            return fail("Cannot replace the application folder: " + os_text(error));
        }
        // Between these two renames the root name refers to nothing.
        if (::rename(staging.c_str(), target.root.c_str()) != 0) {
            int const error = errno;
            ::rename(replaced.c_str(), target.root.c_str());
            return fail("Cannot replace the application folder: " + os_text(error));
        }
        // Staging has moved to the root name, so the guard must not remove anything.
        keep_staging = true;
    } else {
        // Any other exchange failure leaves both trees in place, and the guard removes staging.
        int const error = errno;
        ::rmdir(replaced.c_str());
        return fail("Cannot replace the application folder: " + os_text(error));
    }
    tavrelin_core::sync_folder(parent);
    // On either path, replaced now holds the previous tree.
    return InstallReceipt{target.root, replaced};
}

Result<void> roll_back(InstallReceipt const& receipt) {
    // The exchange puts the previous tree back at the root and the new one under the replaced
    // name. There is no two-rename path here.
    if (::renameat2(AT_FDCWD, receipt.replaced.c_str(), AT_FDCWD, receipt.root.c_str(), RENAME_EXCHANGE) != 0)
        return fail("Cannot put the previous version back: " + os_text(errno));
    tavrelin_core::sync_folder(receipt.root.parent_path());
    return {};
}

// Finds folders beside the root that carry the staging or placeholder name patterns. It removes
// those this user owns whose every entry their list names. An unlisted entry, an unreadable list
// or a walk error leaves the folder in place and adds a message to kept. A parent that cannot be
// opened or listed gives an empty result.
RemovedTrees remove_replaced_trees(fs::path const& root) {
    RemovedTrees result;
    auto const name = root.filename().string();
    if (name.empty()) return result;
    auto const parent = root.parent_path();
    auto parent_fd = tavrelin_core::open_folder_no_follow(AT_FDCWD, parent);
    if (!parent_fd) return result;
    // Listed through the handle the leftovers are opened from, so both see the same folder.
    auto listing = tavrelin_core::FolderListing::of(parent_fd->get());
    if (!listing) return result;
    std::vector<std::string> found;
    while (auto entry = listing->next()) {
        // With root "app", names such as "app.tavrelin-old-Ab12Cd" and
        // "app.tavrelin-update-Ab12Cd" match.
        if (!entry->name.starts_with(name + ".tavrelin-old-") && !entry->name.starts_with(name + ".tavrelin-update-"))
            continue;
        found.emplace_back(entry->name);
    }
    for (auto const& leftover : found) {
        auto const path = parent / leftover;
        auto folder = tavrelin_core::open_folder_no_follow(parent_fd->get(), leftover);
        if (!folder) continue;  // a link or anything but a folder is not ours
        struct stat info {};
        // A leftover owned by another user is skipped without a message.
        if (::fstat(folder->get(), &info) != 0 || info.st_uid != ::geteuid()) continue;
        auto listed = read_installed_list(folder->get(), path / kInstalledList);
        // A missing list is allowed here; any other list failure keeps the folder.
        if (!listed && listed.error().kind != ListError::Kind::Missing) {
            result.kept.push_back("Left " + shown(path) + " in place: its list of installed files cannot be read");
            continue;
        }
        // Without a list only an empty leftover (a placeholder, a staging folder not yet written) goes.
        Listed const none;
        // Remove mode: listed entries are removed, and the first unlisted one is recorded.
        Walk walk{listed ? *listed : none, true};
        walk.folder(folder->get(), {}, 0);
        if (walk.error) {
            result.kept.push_back("Left " + shown(path) + " in place: " + walk_error_text(*walk.error));
            continue;
        }
        if (walk.foreign) {
            result.kept.push_back("Left " + shown(path) + " in place: it holds \"" + shown(*walk.foreign) +
                                  "\", which Pinuva did not install");
            continue;
        }
        // The list file goes last, after everything it names has been removed.
        if (listed) ::unlinkat(folder->get(), std::string(kInstalledList).c_str(), 0);
        folder.value().reset();
        // rmdir fails while anything remains, so only a fully emptied folder is counted.
        if (::unlinkat(parent_fd->get(), leftover.c_str(), AT_REMOVEDIR) == 0) ++result.removed;
    }
    return result;
}

}  // namespace tavrelin_updater
