// Model files as the dictation engine finds them: a model of a given size and its verification
// marker (the expected digest and the file's modification time in milliseconds).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "src/dictation/dictation.h"

namespace dictation_test {

inline std::string millis_text(dictation::Millis128 value) {
    if (value == 0) return "0";
    std::string digits;
    while (value > 0) {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    return digits;
}

inline void write_text(std::filesystem::path const& path, std::string const& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The marker for the model file as it is now.
inline void write_marker(dictation::Dictation const& dictation, std::string const& digest) {
    auto millis = dictation::model_modified_millis(dictation.model_path());
    if (!millis) throw std::runtime_error("no modification time");
    write_text(dictation.verified_path(), digest + "\n" + millis_text(*millis) + "\n");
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
