#include "core/fs/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/random.h"

namespace tavrelin_core {
namespace {

std::string system_error(std::string_view step, int error) {
    return std::string(step) + ": " + std::strerror(error);
}

// Twelve random letters and digits: the temporary name's unique part.
std::string random_suffix() {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uint8_t raw[12];
    random_bytes(raw);
    std::string suffix;
    for (auto byte : raw) suffix += kAlphabet[byte % 62];
    return suffix;
}

}  // namespace

Result<void> atomic_replace(std::filesystem::path const& target, std::span<const std::byte> bytes,
                            Durability durability) {
    auto folder = target.parent_path();
    if (folder.empty()) folder = ".";
    std::filesystem::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        // GCC 12 at -O3 falsely reports -Wrestrict for "literal" + a temporary std::string (GCC bug 105651).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
        temporary = folder / ("." + target.filename().string() + ".tmp-" + random_suffix());
#pragma GCC diagnostic pop
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST) return fail(system_error("create temporary file", errno));
    }
    if (fd < 0) return fail("create temporary file: no free name");

    auto abandon = [&](std::string_view step, int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return fail(system_error(step, error));
    };
    auto const* data = reinterpret_cast<const char*>(bytes.data());
    std::size_t left = bytes.size();
    while (left > 0) {
        auto written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return abandon("write temporary file", errno);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    if (durability == Durability::Flush && ::fsync(fd) != 0) return abandon("flush temporary file", errno);
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return fail(system_error("close temporary file", error));
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return fail(system_error("rename onto target", error));
    }
    if (durability == Durability::Flush) sync_folder(folder);
    return {};
}

void sync_folder(std::filesystem::path const& folder) {
    int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) return;
    (void)::fsync(folder_fd);
    ::close(folder_fd);
}

Result<void> atomic_replace(std::filesystem::path const& target, std::string_view text, Durability durability) {
    return atomic_replace(target, std::as_bytes(std::span(text.data(), text.size())), durability);
}

Result<std::string> read_file(std::filesystem::path const& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(system_error("open", errno));
    std::string content;
    char buffer[65536];
    for (;;) {
        auto got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            return fail(system_error("read", error));
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

}  // namespace tavrelin_core
