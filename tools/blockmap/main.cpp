// tavrelin-blockmap FILE: writes the block map of FILE (JSON) to standard output.
// Releases publish it beside each installer; tests build their fixtures with it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/base/unique_fd.h"
#include "core/fs/file_io.h"
#include "core/fs/os_error.h"
#include "core/text/text.h"
#include "native/updater/block_map.h"
#include "native/updater/digest.h"

namespace {

// The block map of a regular file of `size` bytes, made while the file is read in pieces: the
// reads, the whole file's digest and the cutting (with the blocks' digests) run side by side, each
// following the bytes that arrived. Nothing when the file did not hold exactly `size` bytes to its
// end (it changed meanwhile), with `error` set when a read failed.
std::optional<tavrelin_updater::BlockMap> map_while_reading(int fd, std::size_t size, int& error) {
    constexpr std::size_t kPiece = std::size_t{4} << 20;
    // The bytes read so far; kStopped is set in it when the reads end before `size`.
    constexpr std::uint64_t kStopped = std::uint64_t{1} << 63;
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size]);
    std::atomic<std::uint64_t> arrived{0};
    bool whole = false;
    std::string digest;
    std::optional<tavrelin_updater::BlockMap> map;
    {
        std::jthread reader([&] {
            std::size_t done = 0;
            while (done < size) {
                auto const got = ::read(fd, bytes.get() + done, std::min(kPiece, size - done));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) {
                    error = got < 0 ? errno : 0;
                    arrived.store(done | kStopped, std::memory_order_release);
                    arrived.notify_all();
                    return;
                }
                done += static_cast<std::size_t>(got);
                arrived.store(done, std::memory_order_release);
                arrived.notify_all();
            }
            std::uint8_t extra = 0;
            ssize_t more;
            do more = ::read(fd, &extra, 1);
            while (more < 0 && errno == EINTR);
            if (more < 0) error = errno;
            whole = more == 0;
        });
        auto wait_for = [&](std::size_t end) {
            for (;;) {
                std::uint64_t const now = arrived.load(std::memory_order_acquire);
                if ((now & ~kStopped) >= end) return true;
                if (now & kStopped) return false;
                arrived.wait(now, std::memory_order_acquire);
            }
        };
        std::jthread hasher([&] {
            tavrelin_updater::DigestStream stream;
            std::size_t hashed = 0;
            while (hashed < size) {
                std::size_t const next = std::min(size, hashed + kPiece);
                if (!wait_for(next)) return;
                stream.update({bytes.get() + hashed, next - hashed});
                hashed = next;
            }
            digest = stream.finish();
        });
        map = tavrelin_updater::make_block_map_as_read({bytes.get(), size}, wait_for);
    }
    if (!whole || !map || digest.empty()) return std::nullopt;
    map->sha256 = std::move(digest);
    return map;
}

int write_map(tavrelin_updater::BlockMap const& map) {
    std::string const json = tavrelin_updater::block_map_json(map) + "\n";
    if (std::fwrite(json.data(), 1, json.size(), stdout) != json.size() || std::fflush(stdout) != 0) {
        std::fputs("tavrelin-blockmap: could not write the block map\n", stderr);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "--help") == 0) {
        std::fputs("usage: tavrelin-blockmap FILE\n", stderr);
        return 2;
    }
    std::filesystem::path const path(argv[1]);
    auto const name = tavrelin_core::path_text(path);
    auto fail = [&](std::string const& message) {
        std::fprintf(stderr, "tavrelin-blockmap: %s: %s\n", name.c_str(), message.c_str());
        return 1;
    };
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail("open: " + tavrelin_core::os_error_text(errno, tavrelin_core::OsErrorFormat::Plain));
    tavrelin_core::UniqueFd file(fd);

    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
        static_cast<std::uint64_t>(info.st_size) <= tavrelin_updater::kMaxInstallerSize) {
        auto const size = static_cast<std::size_t>(info.st_size);
        int error = 0;
        if (auto map = map_while_reading(fd, size, error)) return write_map(*map);
        if (error != 0) return fail("read: " + tavrelin_core::os_error_text(error, tavrelin_core::OsErrorFormat::Plain));
        // The file changed while it was read: read it again whole, from the start.
        if (::lseek(fd, 0, SEEK_SET) < 0)
            return fail("read: " + tavrelin_core::os_error_text(errno, tavrelin_core::OsErrorFormat::Plain));
    }
    auto bytes = tavrelin_core::read_whole(fd, {});
    if (!bytes) return fail("read: " + tavrelin_core::os_error_text(bytes.error().error_number,
                                                                   tavrelin_core::OsErrorFormat::Plain));
    if (bytes->empty() || bytes->size() > tavrelin_updater::kMaxInstallerSize) {
        std::fprintf(stderr, "tavrelin-blockmap: %s: a block map covers 1 to %llu bytes\n", name.c_str(),
                     static_cast<unsigned long long>(tavrelin_updater::kMaxInstallerSize));
        return 1;
    }
    auto const* data = reinterpret_cast<std::uint8_t const*>(bytes->data());
    return write_map(tavrelin_updater::make_block_map({data, bytes->size()}));
}
