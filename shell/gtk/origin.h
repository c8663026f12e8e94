// The main view's navigation rule and the user-script allow-list for the application's own
// origins. Origins themselves are tavrelin_core::net::web_origin's. No display needed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace shell::gtk {

// Whether a navigation to `uri` keeps a view on one of `origins` (origins as web_origin forms them,
// with `app_scheme` the application's own scheme). about:blank and about:srcdoc stay (they take
// the origin of the page that opened them).
[[nodiscard]] bool navigation_stays_on(std::string_view uri, std::vector<std::string> const& origins,
                                       std::string_view app_scheme);

// URL patterns for webkit_user_script_new's allow-list. WebKit's patterns cannot name a port, so an
// origin with a port yields the pattern of its host alone and `widened` is set: the script must then
// check the exact origin itself (see guard_script).
struct AllowList {
    std::vector<std::string> patterns;
    bool widened = false;
};
[[nodiscard]] AllowList user_script_allow_list(std::vector<std::string> const& origins);

// Wraps `script` so that it runs only when location.origin is one of `origins` (a JSON array of our
// own constant origins is written into the text, never page data).
[[nodiscard]] std::string guard_script(std::string_view script, std::vector<std::string> const& origins);

}  // namespace shell::gtk
