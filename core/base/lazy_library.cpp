#include "core/base/lazy_library.h"

#include <dlfcn.h>

#include <cstdio>

namespace tavrelin_core {

void* LazyLibrary::symbol(char const* name) {
    std::call_once(m_once, [this] {
        // Local: the library's symbols stay out of the global scope, where they would meet the
        // forwarders of the same names.
        m_handle = dlopen(m_soname, RTLD_NOW | RTLD_LOCAL);
        if (!m_handle) {
            char const* reason = dlerror();
            std::fprintf(stderr, "[tavrelin] cannot load %s: %s\n", m_soname, reason ? reason : "unknown error");
        }
    });
    if (!m_handle) return nullptr;
    void* address = dlsym(m_handle, name);
    if (!address) std::fprintf(stderr, "[tavrelin] %s has no function %s\n", m_soname, name);
    return address;
}

}  // namespace tavrelin_core
