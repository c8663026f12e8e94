#include "shell/gtk/gtk_internal.h"

namespace shell::gtk {

// A release build has no test hooks and reads no test settings.
std::optional<TestHooks> load_test_hooks() { return std::nullopt; }
void start_test_control(GtkApp&) {}
void trust_test_certificate(WebKitWebContext*) {}

}  // namespace shell::gtk
