// The organizer's engine; the commands of the same names are organizer_commands.
#include "src/organizer/file_organizer.h"
#include "core/base/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <utility>

#include "core/base/keyed_hash.h"
#include "core/base/log.h"
#include "core/fs/folder_listing.h"
#include "core/fs/os_error.h"
#include "core/runtime/parallel_for.h"
#include "src/organizer/organizer_path.h"
#include "core/text/text.h"
#include "core/base/time.h"

namespace tavrelin_core::file_organizer {
namespace fs = std::filesystem;

namespace {

struct CategoryRow {
    std::string_view name;
    std::string_view extensions;  // separated by single spaces
};

// Checked in this order; "Other" takes everything else.
constexpr CategoryRow kCategoryTable[] = {
    {"Code", "c h go js py rb rs sh ts cpp css jsx sql tsx xml yml html java json toml yaml"},
    {"Documents", "md doc odt rtf txt docx pages"},
    {"Archives", "7z gz xz bz2 rar tar tgz zip"},
    {"Spreadsheets", "csv xls ods xlsx numbers"},
    {"Presentations", "ppt odp key pptx"},
    {"PDFs", "pdf"},
    {"Images", "bmp gif jpg png svg tif heic jpeg tiff webp"},
    {"Audio", "aac m4a mp3 ogg wav wma flac"},
    {"Video", "avi m4v mkv mov mp4 mpg wmv mpeg webm"},
};

bool lists_extension(std::string_view list, std::string_view extension) {
    while (auto listed = next_piece(list, ' '))
        if (*listed == extension) return true;
    return false;
}
constexpr std::string_view kOther = "Other";

bool is_category(std::string_view name) {
    if (name == kOther) return true;
    return std::any_of(std::begin(kCategoryTable), std::end(kCategoryTable),
                       [&](auto const& row) { return row.name == name; });
}

using tavrelin_core::UniqueFd;

// Control characters would split a line of standard error; they are shown as \xNN instead.
std::string single_line(std::string_view text) {
    std::string line;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            line += "\\x" + hex_lower({&byte, 1});
        } else {
            line += c;
        }
    }
    return line;
}

// Failures that are not part of the answer (a move back during a roll-back, a move forward during
// an undo's roll-forward) still leave a file somewhere unexpected; the user learns it here.
void report_unreported(std::string_view what, OrganizerError const& error) {
    tavrelin_core::error_line("[tavrelin-organizer] " + std::string(what) + ": " + single_line(error.text()));
}

// Opens `folder` (a canonical path) one component at a time without following any symbolic link,
// so the handle is the folder that the canonical path names and not wherever a link points now.
OrganizerResult<UniqueFd> open_folder_handle(fs::path const& folder, DirectoryCalls& calls) {
    UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0) return std::unexpected(OrganizerError::io("resolve folder", folder, errno));
    for (auto component : path_components(folder.native())) {
        if (component == "/") continue;
        std::string name(component);
        int handle = -1;
        if (int error = calls.open_directory(current.get(), name.c_str(), handle))
            return std::unexpected(OrganizerError::io("resolve folder", folder, error));
        current = UniqueFd(handle);
    }
    return current;
}

// The device of an open folder: every file a run moves lives on it.
OrganizerResult<dev_t> folder_device(int handle, fs::path const& folder) {
    struct stat metadata {};
    if (::fstat(handle, &metadata) != 0) return std::unexpected(OrganizerError::io("resolve folder", folder, errno));
    return metadata.st_dev;
}

bool same_file(struct stat const& a, struct stat const& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `metadata` is the regular file that `item` recorded: its inode, on the folder's device.
bool is_recorded_file(struct stat const& metadata, OrganizationItem const& item, dev_t device) {
    return item.inode && S_ISREG(metadata.st_mode) && metadata.st_dev == device &&
           static_cast<std::uint64_t>(metadata.st_ino) == *item.inode;
}

// Removes `name` only while it still names the file `identity` describes. Answers 0 when it is
// removed or names something else (or nothing) by now, else the error number.
int remove_if_same(DirectoryCalls& calls, int parent, std::string const& name, struct stat const& identity) {
    struct stat now {};
    if (int error = calls.inspect(parent, name.c_str(), now)) return error == ENOENT ? 0 : error;
    if (!same_file(now, identity)) return 0;
    return calls.unlink(parent, name.c_str());
}

OrganizerError not_safe_category(fs::path const& path) {
    return OrganizerError(path_text(path) + " is not a safe category folder");
}

// Makes sure a real folder `category` exists in the folder of `root_handle`, and answers a handle
// to it. Later moves go through that handle, so the name being swapped afterwards cannot redirect them.
OrganizerResult<UniqueFd> ensure_category(int root_handle, fs::path const& folder, std::string const& category,
                                          DirectoryCalls& calls) {
    auto path = folder / category;
    struct stat metadata {};
    if (::fstatat(root_handle, category.c_str(), &metadata, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISDIR(metadata.st_mode)) return std::unexpected(not_safe_category(path));
    } else if (errno != ENOENT) {
        return std::unexpected(OrganizerError::io("inspect category", path, errno));
    } else {
        if (int error = calls.make_directory(root_handle, category.c_str()))
            return std::unexpected(OrganizerError::io("create category folder", path, error));
        if (::fstatat(root_handle, category.c_str(), &metadata, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(OrganizerError::io("recheck category folder", path, errno));
        if (!S_ISDIR(metadata.st_mode)) return std::unexpected(not_safe_category(path));
    }
    int handle = -1;
    if (int error = calls.open_directory(root_handle, category.c_str(), handle)) {
        if (error == ENOTDIR || error == ELOOP) return std::unexpected(not_safe_category(path));
        return std::unexpected(OrganizerError::io("recheck category folder", path, error));
    }
    return UniqueFd(handle);
}

// Whether the entry `arrived` (what a name holds right after a move) is the entry `checked` (what
// it held when it was checked): the same kind, device, inode and size.
bool same_entry(struct stat const& arrived, struct stat const& checked) {
    return (arrived.st_mode & S_IFMT) == (checked.st_mode & S_IFMT) && arrived.st_dev == checked.st_dev &&
           arrived.st_ino == checked.st_ino && arrived.st_size == checked.st_size;
}

// Moves a name from one folder handle to another without ever replacing anything. Where the file
// system offers it, one renameat2 with RENAME_NOREPLACE. Elsewhere a new hard link (refused by the
// system when anything exists at the destination), then the old name removed only while it still
// names the linked file: a file saved under that name in between is never deleted, and the move
// counts as done (the file is at its destination). Nothing is copied. One mover serves one run or
// undo, so the fallback is found once. `source` and `destination` are the paths shown in messages.
//
// The name may come to hold another entry between its check and its move, and a move takes
// whatever the name holds then. So with `checked` (the entry as it was checked), what arrived is
// looked at through the destination's handle; when it is not that entry it is put back (a new link
// is removed instead), and the answer is false: nothing moved.
class Mover {
public:
    explicit Mover(DirectoryCalls& calls) : m_calls(calls) {}

    OrganizerResult<bool> move(int from_handle, int to_handle, std::string const& name, fs::path const& source,
                               fs::path const& destination, struct stat const* checked = nullptr) {
        if (m_atomic_rename) {
            int error = m_calls.rename_no_replace(from_handle, name.c_str(), to_handle, name.c_str());
            if (error == 0) {
                if (checked == nullptr) return true;
                struct stat arrived {};
                if (m_calls.inspect(to_handle, name.c_str(), arrived) == 0 && same_entry(arrived, *checked)) return true;
                if (int back = m_calls.rename_no_replace(to_handle, name.c_str(), from_handle, name.c_str()))
                    report_unreported("an entry that took a file's name before its move could not be put back",
                                      OrganizerError::io("reserve destination for", source, back));
                return false;
            }
            if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP)
                return std::unexpected(OrganizerError::io("reserve destination for", destination, error));
            m_atomic_rename = false;
        }
        if (int error = m_calls.link(from_handle, name.c_str(), to_handle, name.c_str()))
            return std::unexpected(OrganizerError::io("reserve destination for", destination, error));
        struct stat linked {};
        if (int error = m_calls.inspect(to_handle, name.c_str(), linked)) {
            // The new name cannot be told from another file, so the old one stays and the new one goes.
            (void)m_calls.unlink(to_handle, name.c_str());
            return std::unexpected(OrganizerError::io("remove moved source", source, error));
        }
        if (checked != nullptr && !same_entry(linked, *checked)) {
            (void)remove_if_same(m_calls, to_handle, name, linked);
            return false;
        }
        if (int error = remove_if_same(m_calls, from_handle, name, linked)) {
            (void)remove_if_same(m_calls, to_handle, name, linked);
            return std::unexpected(OrganizerError::io("remove moved source", source, error));
        }
        return true;
    }

private:
    DirectoryCalls& m_calls;
    bool m_atomic_rename = true;
};

OrganizerError changed_folder() { return OrganizerError("The selected organizer folder changed"); }

OrganizerError changed_after_preview(fs::path const& source) {
    return OrganizerError(path_text(source) + " changed after the preview; create a new preview before moving files");
}

OrganizerError organized_file_changed() {
    return OrganizerError("Files cannot be restored because an organized file changed");
}

// A move back (of a roll-back or a roll-forward) that found another entry under the name: that
// entry stays where it is, and so does the file.
void report_not_moved_back(std::string_view what, OrganizerResult<bool> const& moved, fs::path const& path) {
    if (!moved) report_unreported(what, moved.error());
    else if (!*moved) report_unreported(what, OrganizerError(path_text(path) + " is another entry by now"));
}

// A run's checks are made in kCheckPieces pieces at once from this many items on.
constexpr std::size_t kCheckPieceSize = 1'000;
constexpr std::size_t kCheckPieces = 4;

// `path` rebuilt from its components, so that it ends in its last named entry: without a trailing
// "/" or "." that would make a final symbolic link be followed.
std::string last_entry(std::string const& path) {
    auto components = path_components(path);
    if (components.empty()) return path;
    std::string joined;
    for (auto component : components) {
        if (component == "/") {
            joined = "/";
            continue;
        }
        if (!joined.empty() && joined.back() != '/') joined += '/';
        joined += component;
    }
    return joined;
}

}  // namespace

OrganizerError OrganizerError::io(std::string_view action, fs::path const& path, int error_number) {
    return OrganizerError("Could not " + std::string(action) + " " + path_text(path) + " (" +
                          os_error_text(error_number) + ")");
}

OrganizerResult<fs::path> canonical_folder(fs::path const& root) {
    // The system would read such a path only up to the NUL byte, which is another folder.
    if (root.native().find('\0') != std::string::npos)
        return std::unexpected(OrganizerError("Could not inspect folder " + path_text(root) +
                                              " (the path contains a NUL byte)"));
    // "link/" and "link/." would make lstat follow the link: the last named component is inspected.
    struct stat metadata {};
    if (::lstat(last_entry(root.native()).c_str(), &metadata) != 0)
        return std::unexpected(OrganizerError::io("inspect folder", root, errno));
    if (!S_ISDIR(metadata.st_mode))
        return std::unexpected(
            OrganizerError("The organizer root must be a real local folder, not a file or symbolic link"));
    char* resolved = ::realpath(root.c_str(), nullptr);
    if (resolved == nullptr) return std::unexpected(OrganizerError::io("resolve folder", root, errno));
    fs::path canonical(resolved);
    std::free(resolved);
    if (path_components(canonical.native()).size() <= 1)
        return std::unexpected(OrganizerError("A filesystem root cannot be used as an organizer folder"));
    return canonical;
}

namespace {

// category_for of a file named `name` (a file_name).
std::string_view category_for_name(std::string_view name) {
    auto extension = name_extension(name);
    if (!extension || !is_valid_utf8(*extension)) return kOther;
    auto lower = ascii_lower(*extension);
    for (auto const& row : kCategoryTable)
        if (lists_extension(row.extensions, lower)) return row.name;
    return kOther;
}

}  // namespace

std::string_view category_for(fs::path const& file) {
    auto name = file_name(file);
    if (!name) return kOther;
    return category_for_name(*name);
}

OrganizerResult<bool> category_available(fs::path const& root, std::string_view category) {
    auto path = root / category;
    struct stat metadata {};
    if (::lstat(path.c_str(), &metadata) == 0) return S_ISDIR(metadata.st_mode);
    if (errno == ENOENT) return true;
    return std::unexpected(OrganizerError::io("inspect category", path, errno));
}

OrganizerResult<bool> path_occupied(fs::path const& path) {
    struct stat metadata {};
    if (::lstat(path.c_str(), &metadata) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(OrganizerError::io("inspect destination", path, errno));
}

std::uint64_t modified_unix_ms(struct stat const& metadata) { return unix_ms(metadata.st_mtim); }

OrganizerResult<OrganizationPlan> plan_file_organization(std::string_view root) {
    auto folder = TRY(canonical_folder(fs::path(root)));

    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(OrganizerError::io("read folder", folder, errno));
    auto listing = tavrelin_core::FolderListing::adopt(std::move(fd));
    if (!listing) return std::unexpected(OrganizerError::io("read folder", folder, listing.error()));

    OrganizationPlan plan;
    plan.root = folder;
    std::size_t entries = 0;
    for (;;) {
        auto entry = listing->next();
        if (!entry && listing->error() == 0) break;
        if (entries == kEntryLimit)
            return std::unexpected(
                OrganizerError("This folder has too many top-level entries; choose a narrower folder"));
        ++entries;
        if (!entry) return std::unexpected(OrganizerError::io("read folder entry", folder, listing->error()));

        std::string name(entry->name);
        auto path = folder / name;
        int listing_fd = listing->fd();
        struct stat metadata {};
        auto type = listing->type_of(*entry);
        if (!type) return std::unexpected(OrganizerError::io("inspect file", path, type.error()));
        bool const regular = *type == DT_REG;
        if (!regular || !is_valid_utf8(name)) {
            ++plan.skipped_count;
            continue;
        }
        auto extension = ascii_lower(name_extension(name).value_or(""));

        // Read before the name rules: a file that cannot be inspected ends the preview even when
        // it would be skipped.
        if (::fstatat(listing_fd, name.c_str(), &metadata, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(OrganizerError::io("inspect file", path, errno));
        auto lower_name = ascii_lower(name);
        if (name.starts_with('.') || lower_name == "thumbs.db" || lower_name == "desktop.ini" ||
            extension == "desktop" || extension == "webloc" || extension == "lnk" || extension == "url" ||
            extension == "app") {
            ++plan.skipped_count;
            continue;
        }

        OrganizationItem item;
        item.category = std::string(category_for(path));
        item.destination = folder / item.category / name;
        if (!TRY(category_available(folder, item.category))) item.reason = "category_unavailable";
        else if (TRY(path_occupied(item.destination))) item.reason = "destination_exists";
        item.source = std::move(path);
        item.size_bytes = static_cast<std::uint64_t>(metadata.st_size);
        item.modified_unix_ms = modified_unix_ms(metadata);
        item.inode = static_cast<std::uint64_t>(metadata.st_ino);
        item.status = item.reason ? OrganizationStatus::Conflict : OrganizationStatus::Ready;
        plan.items.push_back(std::move(item));
    }

    // Every source is the same folder joined with a name, so comparing the whole paths' bytes
    // orders them by the names' bytes.
    std::stable_sort(plan.items.begin(), plan.items.end(),
                     [](auto const& a, auto const& b) { return a.source.native() < b.source.native(); });
    plan.ready_count = static_cast<std::uint64_t>(std::count_if(
        plan.items.begin(), plan.items.end(), [](auto const& item) { return item.status == OrganizationStatus::Ready; }));
    plan.conflict_count = plan.items.size() - plan.ready_count;
    return plan;
}

namespace {


// What a run or an undo found at a category's name in the open folder, looked up once per category
// (a run of thousands of files has a handful of categories): missing, a real folder, or anything
// else (a file, a link), which no file can be moved into or out of.
class CategoryStates {
public:
    enum class State { Missing, Folder, Other };

    CategoryStates(int root_handle, fs::path const& folder) : m_root(root_handle), m_folder(folder) {}

    OrganizerResult<State> get(std::string const& category) {
        if (auto known = m_states.find(category); known != m_states.end()) return known->second;
        struct stat metadata {};
        State state = State::Missing;
        if (::fstatat(m_root, category.c_str(), &metadata, AT_SYMLINK_NOFOLLOW) == 0)
            state = S_ISDIR(metadata.st_mode) ? State::Folder : State::Other;
        else if (errno != ENOENT)
            return std::unexpected(OrganizerError::io("inspect category", m_folder / category, errno));
        m_states.emplace(category, state);
        return state;
    }

private:
    int m_root;
    fs::path const& m_folder;
    std::map<std::string, State> m_states;
};

// The entry `category/name` in the open folder, without following a link as its last component;
// the category is a real folder (CategoryStates said so). Answers 0 or the error number.
int inspect_in_category(int root_handle, std::string const& category, std::string const& name, struct stat& out) {
    std::string relative;
    relative.reserve(category.size() + 1 + name.size());
    relative.append(category).append(1, '/').append(name);
    return ::fstatat(root_handle, relative.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// checked_source for a run, relative to the handle of the folder it opened: the same checks in the
// same order with the same answers, without resolving the folder's path again for every file.
// Whether `components` are `folder` followed by `tail`.
bool is_folder_then(std::vector<std::string_view> const& components, std::vector<std::string_view> const& folder,
                    std::initializer_list<std::string_view> tail) {
    if (components.size() != folder.size() + tail.size()) return false;
    if (!std::equal(folder.begin(), folder.end(), components.begin())) return false;
    return std::equal(tail.begin(), tail.end(), components.begin() + static_cast<std::ptrdiff_t>(folder.size()));
}

// The checks of validate_ready_item, answering the source's metadata as it was checked, relative
// to the handle of the folder: each path split once, the folder's split (`folder_parts`, of the
// folder `root_handle` holds) shared, and the folder's path never resolved again for a file.
// `source` is the split of the item's source path.
OrganizerResult<struct stat> checked_source_at(int root_handle, std::vector<std::string_view> const& folder_parts,
                                               std::vector<std::string_view> const& source,
                                               OrganizationItem const& item, CategoryStates& categories) {
    if (item.status == OrganizationStatus::Conflict || !is_category(item.category))
        return std::unexpected(OrganizerError("The organizer plan contains an invalid move"));
    // file_name, parent_is, same_path and category_for, on one split of each path.
    auto const last = source.empty() ? std::string_view() : source.back();
    if (source.empty() || last == "/" || last == "." || last == ".." || last.find('\0') != std::string_view::npos)
        return std::unexpected(OrganizerError("The organizer plan contains an invalid filename"));
    bool const inside = std::equal(source.begin(), source.end() - 1, folder_parts.begin(), folder_parts.end()) &&
                        is_folder_then(path_components(item.destination.native()), folder_parts,
                                       {std::string_view(item.category), last}) &&
                        category_for_name(last) == item.category;
    if (!inside)
        return std::unexpected(OrganizerError("The organizer plan attempts to move a file outside its selected folder"));
    std::string const name(last);

    struct stat metadata {};
    if (::fstatat(root_handle, name.c_str(), &metadata, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(OrganizerError::io("recheck source file", item.source, errno));
    if (!S_ISREG(metadata.st_mode) || static_cast<std::uint64_t>(metadata.st_size) != item.size_bytes ||
        modified_unix_ms(metadata) != item.modified_unix_ms)
        return std::unexpected(changed_after_preview(item.source));
    auto conflicts = [&] {
        return std::unexpected(OrganizerError(path_text(item.destination) +
                                              " now conflicts with an existing file or folder; create a new preview"));
    };
    auto category = TRY(categories.get(item.category));
    if (category == CategoryStates::State::Other) return conflicts();
    if (category == CategoryStates::State::Missing) return metadata;  // nothing can be inside it
    struct stat occupant {};
    int error = inspect_in_category(root_handle, item.category, name, occupant);
    if (error == 0) return conflicts();
    if (error != ENOENT) return std::unexpected(OrganizerError::io("inspect destination", item.destination, error));
    return metadata;
}

}  // namespace

OrganizerResult<void> validate_ready_item(fs::path const& folder, OrganizationItem const& item) {
    auto root_handle = TRY(open_folder_handle(folder, system_directory_calls()));
    CategoryStates categories(root_handle.get(), folder);
    TRY(checked_source_at(root_handle.get(), path_components(folder.native()), path_components(item.source.native()),
                          item, categories));
    return {};
}

OrganizerResult<OrganizationJournal> execute_file_organization(OrganizationPlan plan, std::string journal_id,
                                                               DirectoryCalls& calls, BeforeMoves const& before_moves) {
    if (plan.schema_version != 1) return std::unexpected(OrganizerError("Unsupported organizer plan version"));
    auto folder = TRY(canonical_folder(plan.root));
    if (!same_path(folder, plan.root)) return std::unexpected(changed_folder());

    std::vector<OrganizationItem*> ready;
    for (auto& item : plan.items)
        if (item.status == OrganizationStatus::Ready) ready.push_back(&item);
    if (ready.empty() || ready.size() != plan.ready_count)
        return std::unexpected(OrganizerError("The organizer plan has no valid files to move"));

    auto root_handle = TRY(open_folder_handle(folder, calls));
    auto const folder_parts = path_components(folder.native());
    // Each source split once, up to the first that repeats an earlier one. Every item before a
    // failing one passed the checks, so it lies directly in the folder: only an item there can
    // repeat one, and there its name tells it apart.
    std::vector<std::vector<std::string_view>> sources;
    sources.reserve(ready.size());
    tavrelin_core::KeyedViewSet names_seen;  // names from the folder
    names_seen.reserve(ready.size());
    bool repeated = false;
    for (auto* item : ready) {
        auto source = path_components(item->source.native());
        bool const in_folder =
            !source.empty() && std::equal(source.begin(), source.end() - 1, folder_parts.begin(), folder_parts.end());
        if (in_folder && !names_seen.insert(source.back()).second) {
            repeated = true;
            break;
        }
        sources.push_back(std::move(source));
    }
    // The checks are a few lookups each, mostly in the kernel: a large run makes them in pieces on
    // threads of their own (each with its own view of the categories), and the answer is that of
    // the first item in order that fails, as when they are made one after another.
    std::vector<OrganizerResult<struct stat>> checked(sources.size());
    auto check_piece = [&](std::size_t from, std::size_t to) {
        CategoryStates categories(root_handle.get(), folder);
        for (std::size_t i = from; i < to; ++i) {
            checked[i] = checked_source_at(root_handle.get(), folder_parts, sources[i], *ready[i], categories);
            if (!checked[i]) return;  // the items after it are not needed
        }
    };
    // What a run threw (memory running out) is thrown again here, as the checks made here would.
    tavrelin_core::parallel_for(sources.size(), sources.size() < kCheckPieceSize ? 1 : kCheckPieces, check_piece);
    // Each file's name in the folder, by position in `ready`.
    std::vector<std::string> names;
    names.reserve(ready.size());
    for (std::size_t i = 0; i < checked.size(); ++i) {
        if (!checked[i]) return std::unexpected(std::move(checked[i]).error());
        // The file as checked now, which may be another than the preview saw under that name.
        ready[i]->inode = static_cast<std::uint64_t>(checked[i]->st_ino);
        names.emplace_back(sources[i].back());
    }
    if (repeated) return std::unexpected(OrganizerError("The organizer plan contains duplicate files"));

    std::map<std::string, UniqueFd> category_handles;
    std::vector<int> targets;
    targets.reserve(ready.size());
    for (auto const* item : ready) {
        auto [known, added] = category_handles.try_emplace(item->category);
        if (added) known->second = TRY(ensure_category(root_handle.get(), folder, item->category, calls));
        targets.push_back(known->second.get());
    }

    // The journal holds every ready item from here on (what the moves write before the first one);
    // the moves done so far are its first `done`, and only a run that made all of them returns it.
    OrganizationJournal journal;
    journal.journal_id = std::move(journal_id);
    journal.root = folder;
    journal.moves.reserve(ready.size());
    for (auto* item : ready) journal.moves.push_back(std::move(*item));
    if (before_moves) TRY(before_moves(journal));

    // Each move is made only of the entry that was checked: one that took the name meanwhile is
    // put back, and the run ends as though the check had found it.
    Mover mover(calls);
    for (std::size_t done = 0; done < journal.moves.size(); ++done) {
        auto const& item = journal.moves[done];
        auto moved =
            mover.move(root_handle.get(), targets[done], names[done], item.source, item.destination, &*checked[done]);
        if (!moved || !*moved) {
            for (std::size_t back = done; back-- > 0;) {
                auto const& undone = journal.moves[back];
                auto restored = mover.move(targets[back], root_handle.get(), names[back], undone.destination,
                                           undone.source, &*checked[back]);
                report_not_moved_back("a moved file could not be moved back", restored, undone.destination);
            }
            if (!moved) return std::unexpected(std::move(moved).error());
            return std::unexpected(changed_after_preview(item.source));
        }
    }
    journal.completed_unix_ms = now_unix_ms();
    return journal;
}

OrganizerResult<void> undo_file_organization(OrganizationJournal const& journal, DirectoryCalls& calls) {
    if (journal.schema_version != 1 || journal.moves.empty())
        return std::unexpected(OrganizerError("Unsupported or empty organizer journal"));
    auto folder = TRY(canonical_folder(journal.root));
    if (!same_path(folder, journal.root)) return std::unexpected(changed_folder());
    auto root_handle = TRY(open_folder_handle(folder, calls));
    auto device = TRY(folder_device(root_handle.get(), folder));

    auto occupied = [] {
        return std::unexpected(OrganizerError("Files cannot be restored because an original path is occupied"));
    };
    // The metadata of each file that an earlier, interrupted undo already put back.
    std::vector<std::optional<struct stat>> already_back(journal.moves.size());
    // Each file's name in the folder, by position in the journal.
    std::vector<std::string> names;
    names.reserve(journal.moves.size());
    // Each organized file as it was checked; only that entry is moved back.
    std::vector<struct stat> organized(journal.moves.size());
    CategoryStates categories(root_handle.get(), folder);
    auto const folder_parts = path_components(folder.native());
    for (std::size_t i = 0; i < journal.moves.size(); ++i) {
        auto const& move = journal.moves[i];
        // file_name, parent_is and same_path, on one split of each path.
        auto const source = path_components(move.source.native());
        auto const last = source.empty() ? std::string_view() : source.back();
        if (source.empty() || last == "/" || last == "." || last == ".." || last.find('\0') != std::string_view::npos)
            return std::unexpected(OrganizerError("The organizer journal contains an invalid file"));
        if (!is_category(move.category)) return occupied();
        auto category = TRY(categories.get(move.category));
        if (category == CategoryStates::State::Other) return occupied();
        if (!std::equal(source.begin(), source.end() - 1, folder_parts.begin(), folder_parts.end())) return occupied();
        if (!is_folder_then(path_components(move.destination.native()), folder_parts,
                            {std::string_view(move.category), last}))
            return occupied();
        std::string const& entry = names.emplace_back(last);
        struct stat metadata {};
        if (::fstatat(root_handle.get(), entry.c_str(), &metadata, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!is_recorded_file(metadata, move, device)) return occupied();
            already_back[i] = metadata;
            continue;
        }
        if (errno != ENOENT) return std::unexpected(OrganizerError::io("inspect destination", move.source, errno));
        int error = category == CategoryStates::State::Missing
                        ? ENOENT
                        : inspect_in_category(root_handle.get(), move.category, entry, metadata);
        if (error != 0) return std::unexpected(OrganizerError::io("recheck organized file", move.destination, error));
        if (!S_ISREG(metadata.st_mode) || static_cast<std::uint64_t>(metadata.st_size) != move.size_bytes)
            return std::unexpected(organized_file_changed());
        organized[i] = metadata;
    }

    std::map<std::string, UniqueFd> category_handles;
    for (std::size_t i = 0; i < journal.moves.size(); ++i) {
        auto const& move = journal.moves[i];
        if (category_handles.contains(move.category)) continue;
        int handle = -1;
        if (int error = calls.open_directory(root_handle.get(), move.category.c_str(), handle)) {
            if (already_back[i]) continue;  // it is needed only for files still organized
            return std::unexpected(OrganizerError::io("recheck organized file", move.destination, error));
        }
        category_handles.emplace(move.category, UniqueFd(handle));
    }

    // An entry that took an organized file's name after the check is put back, and the undo ends as
    // though the check had found it.
    Mover mover(calls);
    std::vector<std::size_t> restored;
    for (std::size_t i = journal.moves.size(); i-- > 0;) {
        auto const& move = journal.moves[i];
        auto const& name = names[i];
        auto category = category_handles.find(move.category);
        if (already_back[i]) {
            // Cut short between a hard link and the removal of the organized name: that name goes now.
            if (category != category_handles.end())
                (void)remove_if_same(calls, category->second.get(), name, *already_back[i]);
            continue;
        }
        auto back =
            mover.move(category->second.get(), root_handle.get(), name, move.destination, move.source, &organized[i]);
        if (!back || !*back) {
            for (auto again = restored.rbegin(); again != restored.rend(); ++again) {
                auto const& forward_move = journal.moves[*again];
                auto forward = mover.move(root_handle.get(), category_handles.at(forward_move.category).get(),
                                          names[*again], forward_move.source, forward_move.destination,
                                          &organized[*again]);
                report_not_moved_back("a restored file could not be organized again", forward, forward_move.source);
            }
            if (!back) return std::unexpected(std::move(back).error());
            return std::unexpected(organized_file_changed());
        }
        restored.push_back(i);
    }
    return {};
}

OrganizerResult<OrganizationJournal> settle_interrupted_run(OrganizationJournal const& planned,
                                                            DirectoryCalls& calls) {
    auto folder = TRY(canonical_folder(planned.root));
    if (!same_path(folder, planned.root)) return std::unexpected(changed_folder());
    auto root_handle = TRY(open_folder_handle(folder, calls));
    auto device = TRY(folder_device(root_handle.get(), folder));

    OrganizationJournal settled;
    settled.journal_id = planned.journal_id;
    settled.root = folder;
    std::uint64_t last_change = 0;
    std::map<std::string, UniqueFd> category_handles;
    Mover mover(calls);
    for (auto const& move : planned.moves) {
        auto name = file_name(move.source);
        if (!name || !is_category(move.category) || !parent_is(move.source, folder) ||
            !same_path(move.destination, folder / move.category / *name))
            continue;
        auto category = category_handles.find(move.category);
        if (category == category_handles.end()) {
            int handle = -1;
            if (calls.open_directory(root_handle.get(), move.category.c_str(), handle) != 0) continue;
            category = category_handles.emplace(move.category, UniqueFd(handle)).first;
        }
        struct stat at_destination {};
        if (calls.inspect(category->second.get(), name->c_str(), at_destination) != 0) continue;
        struct stat at_source {};
        int const source_error = calls.inspect(root_handle.get(), name->c_str(), at_source);
        if (source_error == 0 && same_file(at_source, at_destination)) {
            // Cut short between the hard link and the removal of the old name: the entry stays at its source.
            (void)remove_if_same(calls, category->second.get(), *name, at_destination);
            continue;
        }
        if (!is_recorded_file(at_destination, move, device)) {
            // Another entry took the file's name after its check, and the run was cut short after
            // moving it, before it could see that and put it back: it goes back now. Anything else
            // there was never moved by the run; without a recorded inode nothing can be told apart.
            if (!move.inode || source_error != ENOENT) continue;
            auto back = mover.move(category->second.get(), root_handle.get(), *name, move.destination, move.source);
            if (back) {
                report_unreported("an entry that took a file's name before its move was put back",
                                  OrganizerError(path_text(move.source)));
            } else {
                report_unreported("an entry that took a file's name before its move could not be put back",
                                  back.error());
            }
            continue;
        }
        settled.moves.push_back(move);
        last_change = std::max(last_change, unix_ms(at_destination.st_ctim));
    }
    settled.completed_unix_ms = settled.moves.empty() ? now_unix_ms() : last_change;
    return settled;
}

}  // namespace tavrelin_core::file_organizer
