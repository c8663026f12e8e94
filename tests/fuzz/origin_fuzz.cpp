// Origin rules for page addresses: any address gives an origin, and an address always stays on
// its own origin unless that origin is "null".
#include "core/net/url.h"
#include "shell/gtk/origin.h"
#include "tests/fuzz/fuzz_check.h"

TAVRELIN_FUZZ_TARGET {
    auto input = fuzz_check::text(data, size);
    auto origin = tavrelin_core::net::web_origin(input, "pinuva");
    FUZZ_EXPECT(!origin.empty());
    std::vector<std::string> origins{origin, "http://127.0.0.1:1420", "pinuva://localhost"};
    FUZZ_EXPECT(origin == "null" || shell::gtk::navigation_stays_on(input, origins, "pinuva"));
    (void)shell::gtk::user_script_allow_list(origins);
    (void)shell::gtk::guard_script("void 0;", origins);
    return 0;
}
