// Linked only into test builds (tavrelin_shell_gtk_test_hooks): the end-to-end test steers the
// real program through these environment variables.
#include <cstdlib>
#include <string_view>

#include "shell/gtk/gtk_internal.h"

namespace shell::gtk {

std::optional<TestHooks> load_test_hooks() {
    TestHooks hooks;
    hooks.print_titles = true;
    if (char const* selftest = std::getenv("TAVRELIN_E2E_SELFTEST"))
        hooks.selftest = *selftest && std::string_view(selftest) != "0";
    if (char const* probe = std::getenv("TAVRELIN_E2E_PROBE_URL")) hooks.probe_url = probe;
    return hooks;
}

}  // namespace shell::gtk
