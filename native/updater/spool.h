// A download written to disk as it arrives, so what a peer sends costs no memory: an unnamed file
// in a folder of ours (it has no name, so it is gone once closed, whatever ends the process),
// written at its end or at given offsets, and read back in pieces or whole once its bytes are there.
//
//   auto spool = TRY(Spool::create(folder));
//   TRY(spool.append(frame));                       // as each frame arrives
//   auto bytes = TRY(spool.read_all());             // exactly spool.size() bytes
//
// Threads: blocking file calls on the caller's thread; one caller at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "core/base/result.h"
#include "core/base/unique_fd.h"

namespace tavrelin_updater {

class Spool {
public:
    // An empty spool in `folder`, which is made private to this user as the cache folders are
    // (created when missing, never reached through a link); with no folder, an anonymous file in
    // memory, which grows with what is written. Errors name the folder or give the system's text.
    [[nodiscard]] static tavrelin_core::Result<Spool> create(std::filesystem::path const& folder);

    [[nodiscard]] tavrelin_core::Result<void> append(std::span<const std::uint8_t> bytes);
    [[nodiscard]] tavrelin_core::Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    // The end of the bytes written so far.
    [[nodiscard]] std::uint64_t size() const { return m_size; }

    // Gives the bytes from the start to size() to `each`, in order, in pieces of at most 1 MiB.
    [[nodiscard]] tavrelin_core::Result<void> read_pieces(
        std::function<void(std::span<const std::uint8_t>)> const& each) const;
    // The bytes from the start to size(), in one buffer of that size.
    [[nodiscard]] tavrelin_core::Result<std::vector<std::uint8_t>> read_all() const;

private:
    explicit Spool(tavrelin_core::UniqueFd fd) : m_fd(std::move(fd)) {}

    tavrelin_core::UniqueFd m_fd;
    std::uint64_t m_size = 0;
};

}  // namespace tavrelin_updater
