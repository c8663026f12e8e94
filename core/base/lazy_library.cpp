#include "core/base/lazy_library.h"

#include <dlfcn.h>

#include <string>

#include "core/base/log.h"

namespace tavrelin_core {

void* LazyLibrary::symbol(char const* name) {
    std::call_once(m_once, [this] {
        // Local: the library's symbols stay out of the global scope, where they would meet the
        // forwarders of the same names.
        m_handle = dlopen(m_soname, RTLD_NOW | RTLD_LOCAL);
        if (!m_handle) {
            char const* reason = dlerror();
            log_line("cannot load " + std::string(m_soname) + ": " + (reason ? reason : "unknown error"));
        }
    });
    if (!m_handle) return nullptr;
    void* address = dlsym(m_handle, name);
    if (!address) log_line(std::string(m_soname) + " has no function " + name);
    return address;
}

}  // namespace tavrelin_core
