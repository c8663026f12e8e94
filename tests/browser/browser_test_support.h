// Shared pieces of the platform browser's headless tests: a temporary folder, the recording
// web-view host, a manual executor and a manual clock.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/net/url.h"
#include "core/runtime/clock.h"
#include "core/runtime/runtime.h"
#include "shell/fake_web_view_host.h"
#include "src/browser/marketing_webview.h"
#include "tests/support/test_env.h"

namespace browser_test {

using test_env::TempDir;

// Members initialise in declaration order, so `temp` must stay above `dir`, which reads
// `temp.path()`; the members are shared by `env()`, `add_view` and the clock helpers, so one
// Fixture serves a whole test.
struct Fixture {
    TempDir temp;
    std::filesystem::path dir = temp.path();
    shell::FakeWebViewHost host;
    tavrelin_core::ManualExecutor executor;
    std::shared_ptr<tavrelin_core::ManualClock> clock = std::make_shared<tavrelin_core::ManualClock>();
    marketing_webview::PlatformHosts hosts{"douyin.test", "verify.captcha.test"};
    std::string profile = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";

    // Built anew on each call from the fixture's own host, executor, clock and hosts, so every
    // handler made from it talks to the same recording host and manual executor.
    marketing_webview::Environment env() { return {host, executor, clock, hosts}; }
    std::filesystem::path data_folder() const { return dir / "state" / "marketing-webview" / profile; }
    static tavrelin_core::net::Url url(std::string const& text) { return tavrelin_core::net::parse_url(text).value(); }

    // A child view with the platform view's handlers, added straight to the host.
    marketing_webview::Page add_view(std::string const& label, std::vector<std::string> domains = {"shop.test"}) {
        // The flag starts false and the notifier sits on the fixture's manual executor; both are
        // held by shared pointers, so the returned Page and the handlers made from it share them.
        marketing_webview::Page page{label, std::make_shared<std::atomic<bool>>(false),
                                     std::make_shared<tavrelin_core::Notifier>(executor)};
        // Every view gets the same data folder, the one `data_folder()` names for `profile`, and
        // handlers built for this label and domain list.
        shell::ChildViewSpec child{.label = label, .url = "https://shop.test/", .data_dir = data_folder().string(),
                                  .handlers = marketing_webview::make_handlers(env(), label, domains, page)};
        (void)host.add_child_view("main", std::move(child), 0, 0, 10, 10);
        // Clearing after the add means the journal holds only what the test does to the view, not
        // the add itself.
        host.clear_journal();
        return page;
    }

    template <class Fn>
    auto in_thread(Fn fn) {
        // `std::launch::async` forces a new thread, so a call that blocks on the manual clock can
        // run while the test advances it; the returned future's destructor waits for that thread.
        return std::async(std::launch::async, std::move(fn));
    }
    void wait_for_sleepers(std::size_t count) { clock->wait_for_sleepers(count); }
};

}  // namespace browser_test
