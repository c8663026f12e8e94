// The floor of the block-map tool: FILE read into one buffer of its size, then cut with the
// block-map chunker, nothing else (no digests, no JSON).
//   blockmap_floor FILE [--digests]
// --digests adds SHA-256 of the whole file and of every chunk: the same work as the tool, written
// plainly. Prints the number of chunks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "native/updater/chunker.h"
#include "native/updater/digest.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: blockmap_floor FILE [--digests]\n", stderr);
        return 2;
    }
    bool const digests = argc > 2 && std::strcmp(argv[2], "--digests") == 0;
    int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) return 1;
    auto const size = static_cast<std::size_t>(info.st_size);
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[size]);
    std::size_t done = 0;
    while (done < size) {
        auto got = ::read(fd, buffer.get() + done, size - done);
        if (got <= 0) return 1;
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    std::span<const std::uint8_t> const bytes(buffer.get(), size);
    std::size_t count = 0;
    std::size_t digest_bytes = digests ? tavrelin_updater::digest(bytes).size() : 0;
    tavrelin_updater::FastCdc chunker(bytes);
    while (auto chunk = chunker.next()) {
        ++count;
        if (digests) digest_bytes += tavrelin_updater::digest(bytes.subspan(chunk->offset, chunk->length)).size();
    }
    std::printf("%zu chunks %zu\n", count, digest_bytes);
    return 0;
}
