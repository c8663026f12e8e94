// A shared library opened when one of its functions is first called, not when the program starts.
//
//   constinit LazyLibrary curl("libcurl.so.4");
//   extern "C" CURL* curl_easy_init() {
//       TAVRELIN_LAZY_FUNCTION(curl, curl_easy_init);
//       return real ? real() : nullptr;
//   }
//
// Libraries that only one feature needs (HTTP, archives, audio) would otherwise be mapped and
// relocated at every start, before the window exists. The forwarding functions carry the library's
// own names and signatures, so the code that calls them is unchanged. The program does not export
// those names (it is linked without --export-dynamic), so the library's calls to its own functions
// stay inside it.
#pragma once

#include <mutex>

namespace tavrelin_core {

class LazyLibrary {
public:
    // `soname`: the file name the dynamic loader looks up, with its ABI version ("libcurl.so.4").
    // Constant-initialised, so a library object at namespace scope is ready before any constructor
    // of the program runs.
    explicit constexpr LazyLibrary(char const* soname) : m_soname(soname) {}
    LazyLibrary(LazyLibrary const&) = delete;
    LazyLibrary& operator=(LazyLibrary const&) = delete;

    // The address of `name` in the library, opened on the first call from any thread; null when the
    // library or the function cannot be found, which is written once to standard error.
    [[nodiscard]] void* symbol(char const* name);

    template <class Function>
    [[nodiscard]] Function* function(char const* name) {
        return reinterpret_cast<Function*>(symbol(name));
    }

private:
    char const* m_soname;
    std::once_flag m_once;
    void* m_handle = nullptr;
};

}  // namespace tavrelin_core

// Declares `real`: the library's own `name`, looked up once (null when missing).
#define TAVRELIN_LAZY_FUNCTION(library, name) \
    static auto* const real = (library).function<decltype(name)>(#name)

// Defines `name` with the parameters its header declares: a call goes to the library's own
// function, or answers `failure` when the library or the function is missing.
#define TAVRELIN_LAZY_FORWARD(library, result, name, failure, params, args) \
    result name params {                                                  \
        TAVRELIN_LAZY_FUNCTION(library, name);                            \
        return real ? real args : failure;                                \
    }

// Defines `name`, which returns nothing, with the parameters its header declares: a call goes to the
// library's own function, or does nothing when the library or the function is missing (the
// library then made nothing for the call to free or change).
#define TAVRELIN_LAZY_FORWARD_VOID(library, name, params, args) \
    void name params {                                          \
        TAVRELIN_LAZY_FUNCTION(library, name);                  \
        if (real) real args;                                    \
    }
