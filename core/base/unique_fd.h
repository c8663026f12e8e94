// One owned file descriptor, closed when dropped.
#pragma once

#include <unistd.h>

#include <cerrno>

#include <utility>

namespace tavrelin_core {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    UniqueFd(UniqueFd const&) = delete;
    UniqueFd& operator=(UniqueFd const&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    // Closes now; 0 or the error number (a write error may first show at close).
    int close() {
        int result = m_fd >= 0 ? ::close(m_fd) : 0;
        m_fd = -1;
        return result == 0 ? 0 : errno;
    }
    // Gives the descriptor up without closing it, to a new owner (fdopendir, say); -1 when none.
    [[nodiscard]] int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

}  // namespace tavrelin_core
