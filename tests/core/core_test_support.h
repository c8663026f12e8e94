// Small fixtures shared by the core tests: a private temporary folder and scoped process state.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace core_test {

namespace fs = std::filesystem;

using test_env::ScopedEnv;
using test_env::TempDir;

using test_env::slurp;

inline void write_plain(fs::path const& path, std::string const& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace core_test
