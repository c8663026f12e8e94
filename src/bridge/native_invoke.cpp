#include "src/bridge/native_invoke.h"

#include "build_config.h"

namespace native_invoke {

bool is_app_origin(std::string_view origin, bool dev_server) {
    return origin == kAppOrigin || (dev_server && origin == kDevServerOrigin);
}

bool is_app_origin(std::string_view origin) { return is_app_origin(origin, TAVRELIN_DEV_SERVER); }

bool admits(shell::Caller const& caller, bool dev_server) {
    // The label is bound to the web view by the backend; the origin is that of the page it shows,
    // so a main view that was navigated elsewhere (or an outside frame) is refused too.
    return caller.label == shell::kMainLabel && is_app_origin(caller.origin, dev_server);
}

bool admits(shell::Caller const& caller) {
    return caller.label == shell::kMainLabel && is_app_origin(caller.origin);
}

shell::InvokeHandler main_only(shell::InvokeHandler handler) {
    return [handler = std::move(handler)](shell::Invocation& invocation) {
        if (!admits(invocation.caller)) {
            invocation.reply.answer(shell::Reply::error(std::string(kRemoteRefused)));
            return true;
        }
        return handler(invocation);
    };
}

}  // namespace native_invoke
