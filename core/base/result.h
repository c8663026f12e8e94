// Result<T>: a value or the one human-readable message the caller shows or passes on.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tavrelin_core {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

}  // namespace tavrelin_core

// Unwraps a Result or returns its error from the enclosing function (GCC/Clang statement expression).
#define TRY(expr)                                                                       \
    __extension__({                                                                     \
        auto&& try_result_ = (expr);                                                    \
        if (!try_result_) return std::unexpected(std::move(try_result_).error());       \
        std::move(try_result_).value();                                                 \
    })
