// tavrelin-blockmap FILE: writes the block map of FILE (JSON) to standard output.
// Releases publish it beside each installer; tests build their fixtures with it.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/fs/atomic_file.h"
#include "core/text/text.h"
#include "native/updater/block_map.h"

int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "--help") == 0) {
        std::fputs("usage: tavrelin-blockmap FILE\n", stderr);
        return 2;
    }
    std::filesystem::path const path(argv[1]);
    auto bytes = tavrelin_core::read_file(path);
    if (!bytes) {
        std::fprintf(stderr, "tavrelin-blockmap: %s: %s\n", tavrelin_core::path_text(path).c_str(),
                     bytes.error().c_str());
        return 1;
    }
    if (bytes->empty() || bytes->size() > tavrelin_updater::kMaxInstallerSize) {
        std::fprintf(stderr, "tavrelin-blockmap: %s: a block map covers 1 to %llu bytes\n",
                     tavrelin_core::path_text(path).c_str(),
                     static_cast<unsigned long long>(tavrelin_updater::kMaxInstallerSize));
        return 1;
    }
    auto const* data = reinterpret_cast<std::uint8_t const*>(bytes->data());
    auto const map = tavrelin_updater::make_block_map({data, bytes->size()});
    std::string const json = tavrelin_updater::block_map_json(map) + "\n";
    if (std::fwrite(json.data(), 1, json.size(), stdout) != json.size() || std::fflush(stdout) != 0) {
        std::fputs("tavrelin-blockmap: could not write the block map\n", stderr);
        return 1;
    }
    return 0;
}
