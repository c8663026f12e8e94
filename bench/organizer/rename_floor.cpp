// The floor of a run through the page: the moves a run of FOLDER would make, done by renameat(2)
// alone over folder handles, with no checks and no protection against replacing.
//
//     organizer_rename_floor FOLDER
//
// Every regular file at the top of FOLDER goes into its category folder (made first, untimed);
// only the loop of renames is timed. The files then go back last first, as an undo puts them back,
// and the category folders are removed, so FOLDER ends as it began. Prints "ms <milliseconds> <files>".
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "src/organizer/file_organizer.h"

namespace {

namespace fs = std::filesystem;

int fail(char const* what, std::string const& name) {
    std::fprintf(stderr, "organizer_rename_floor: %s %s\n", what, name.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: organizer_rename_floor FOLDER\n", stderr);
        return 2;
    }
    fs::path const root = argv[1];
    std::vector<std::pair<std::string, std::string>> moves;  // (name, category), by name
    for (auto const& entry : fs::directory_iterator(root))
        if (entry.is_regular_file() && !entry.path().filename().native().starts_with('.'))
            moves.emplace_back(entry.path().filename(), tavrelin_core::file_organizer::category_for(entry.path()));
    std::sort(moves.begin(), moves.end());

    int const root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) return fail("cannot open", root);
    std::map<std::string, int> categories;
    for (auto const& [name, category] : moves) {
        if (categories.contains(category)) continue;
        if (::mkdirat(root_fd, category.c_str(), 0777) != 0) return fail("cannot make", category);
        int fd = ::openat(root_fd, category.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return fail("cannot open", category);
        categories[category] = fd;
    }
    std::vector<int> targets;
    targets.reserve(moves.size());
    for (auto const& [name, category] : moves) targets.push_back(categories.at(category));

    auto const started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < moves.size(); ++i)
        if (::renameat(root_fd, moves[i].first.c_str(), targets[i], moves[i].first.c_str()) != 0)
            return fail("cannot move", moves[i].first);
    auto const ended = std::chrono::steady_clock::now();

    for (std::size_t i = moves.size(); i-- > 0;)
        if (::renameat(targets[i], moves[i].first.c_str(), root_fd, moves[i].first.c_str()) != 0)
            return fail("cannot move back", moves[i].first);
    for (auto const& [category, fd] : categories) {
        ::close(fd);
        ::unlinkat(root_fd, category.c_str(), AT_REMOVEDIR);
    }
    ::close(root_fd);
    std::printf("ms %.3f %zu\n", std::chrono::duration<double, std::milli>(ended - started).count(), moves.size());
    return 0;
}
