// Pinuva's process entry: start-up on the GTK window shell, serving the embedded web interface.
#include <csignal>

#include "shell/gtk/gtk_app.h"
#include "src/catalogue/asset_catalogue.h"
#include "src/app/lib.h"

namespace tavrelin_fwh {

int main() {
    // A write to a pipe whose reader has gone (the local service's standard input, a log on a pipe)
    // must fail with EPIPE, not end the application.
    std::signal(SIGPIPE, SIG_IGN);
    RunDeps deps;
    deps.make_builder = [] { return shell::gtk::make_builder(); };
    deps.serve_asset = [](std::string_view path) -> std::optional<shell::ServedAsset> {
        auto served = asset_catalogue::resolve(asset_catalogue::embedded(), path);
        if (!served) return std::nullopt;
        return shell::ServedAsset{std::move(served->bytes), std::string(served->content_type)};
    };
    return run(std::move(deps));
}

}  // namespace tavrelin_fwh

int main() { return tavrelin_fwh::main(); }
