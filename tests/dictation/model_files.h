// Model files as the dictation engine finds them: a model of a given size and its verification
// marker (the expected digest and the file's modification time in milliseconds). The tests give the
// model a fixed modification time, so each marker is a fixed text.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "src/dictation/dictation.h"

namespace dictation_test {

// 2023-11-14 22:13:20.123999999 UTC: whole milliseconds are counted, never rounded up.
inline constexpr timespec kModelTime{1'700'000'000, 123'999'999};
inline constexpr std::string_view kModelTimeText = "1700000000123";

// The marker's text for a model with kModelTime.
inline std::string marker_text(std::string_view digest) {
    return std::string(digest) + "\n" + std::string(kModelTimeText) + "\n";
}

// Gives the file kModelTime as its modification time.
inline void set_model_time(std::filesystem::path const& path) {
    timespec const times[2] = {{0, UTIME_OMIT}, kModelTime};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("cannot set the time of " + path.string());
}

// Whether the file's modification time is still kModelTime.
inline bool has_model_time(std::filesystem::path const& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && info.st_mtim.tv_sec == kModelTime.tv_sec &&
           info.st_mtim.tv_nsec == kModelTime.tv_nsec;
}

inline void write_text(std::filesystem::path const& path, std::string const& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The model file gets kModelTime and a marker that matches it.
inline void write_marker(dictation::Dictation const& dictation, std::string const& digest) {
    set_model_time(dictation.model_path());
    write_text(dictation.verified_path(), marker_text(digest));
}

// A sparse model file of `size` bytes (no model inside) with a matching marker.
inline void install_verified_placeholder(dictation::Dictation const& dictation, std::uint64_t size,
                                         std::string const& digest) {
    std::filesystem::create_directories(dictation.model_path().parent_path());
    int fd = ::open(dictation.model_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("cannot make the model");
    ::close(fd);
    write_marker(dictation, digest);
}

}  // namespace dictation_test
