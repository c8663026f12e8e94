#include "core/runtime/thread.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <memory>
#include <system_error>

namespace tavrelin_core {

std::jthread start_thread_or_run_here(std::move_only_function<void()> body, std::string_view name) {
    using Body = std::move_only_function<void()>;
    // The new thread takes the body only once it runs: a start that fails leaves it here.
    auto held = std::make_unique<Body>(std::move(body));
    std::array<char, 16> shown{};
    name.copy(shown.data(), std::min(name.size(), shown.size() - 1));
    try {
        std::jthread thread([body = held.get(), shown] {
            std::unique_ptr<Body> owned(body);
            if (shown[0] != '\0') pthread_setname_np(pthread_self(), shown.data());
            (*owned)();
        });
        (void)held.release();
        return thread;
    } catch (std::system_error const&) {
        (*held)();
        return {};
    }
}

}  // namespace tavrelin_core
