/*
 * Tests tavrelin_fwh::run and the setup it drives, with FakeRun standing in a recording fake shell
 * for the real builder. FakeRun's builder hook copies the services and configuration just before
 * the event loop, runs any prepare step, then posts the inspect step and an exit with code 0, so
 * every run ends by itself. Each test points TAVRELIN_STATE_DIR at a temporary folder and
 * TAVRELIN_FWH_BIN at a missing file, so all state lands in that folder and the service launch
 * fails. The checks cover exit code and one-line errors, service order, the subreaper flag, the
 * page policy, state and brand setup, the service search and recovery of an organizer journal.
 */
#include "src/app/lib.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "build_config.h"
#include "core/text/text.h"
#include "shell/fake_app.h"
#include "src/brand/desktop_brand.h"
#include "src/catalogue/asset_catalogue.h"
#include "src/system/keep_awake.h"
#include "src/app/managed_state.h"
#include "tests/support/test_env.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

using test_env::TempDir;
using test_env::ScopedEnv;

namespace {



// A run with a fake shell; `inspect` runs inside the event loop after setup, then the app exits 0.
struct FakeRun {
    // Does not own the builder: the unique_ptr is handed to run(). As the note at before_run says,
    // the builder ends with run(), so its contents must be copied out before then.
    shell::FakeAppBuilder* builder = nullptr;
    // Tests override hooks here, such as build_config, probe_port and config_thread_stack, before
    // calling go().
    tavrelin_fwh::RunDeps deps;
    std::function<void(shell::FakeApp&)> inspect;
    std::function<void(shell::FakeApp&)> prepare;
    // When set, the fake builder fails to build with this message.
    std::optional<std::string> build_error;
    // Copied out in before_run, so these stay readable after go() returns.
    std::vector<shell::Service> services;
    std::optional<shell::ShellConfig> config;

    int go() {
        // The hook captures this, so the FakeRun must outlive the run() call it starts.
        deps.make_builder = [this] {
            auto made = std::make_unique<shell::FakeAppBuilder>();
            builder = made.get();
            made->build_error = build_error;
            made->before_run = [this](shell::FakeApp& app) {
                services = builder->services;  // the builder ends with run()
                config = builder->config;
                if (prepare) prepare(app);
                // Posting defers inspect until the event loop is running, after setup has
                // finished. request_exit(0) then lets run() return 0 unless something failed
                // earlier.
                app.post([this, &app] {
                    if (inspect) inspect(app);
                    app.request_exit(0);
                });
            };
            return made;
        };
        return tavrelin_fwh::run(deps);
    }
};

}  // namespace

// Every failure before the event loop must make run() return 101 and write exactly one line to
// stderr.
TEST(Run, FailuresBeforeTheEventLoopExitWith101AndOneLine) {
    struct Case {
        const char* what;
        std::function<void(FakeRun&)> arrange;
        std::string stderr_prefix;
    };
    const Case cases[] = {
        {"configuration thread", [](FakeRun& r) { r.deps.config_thread_stack = std::size_t(1) << 62; },
         "unable to create thread with 8MiB stack: "},
        {"configuration", [](FakeRun& r) {
             // Forces the version parse to fail, and the message quotes the offending text.
             r.deps.build_config = [] { return generated_config::inner("not-a-version", false); };
         },
         "failed to create the generated configuration: invalid version not-a-version\n"},
        {"build", [](FakeRun& r) { r.build_error = "no display"; },
         "error while building the Tavrelin desktop app: no display\n"},
        {"setup", [](FakeRun& r) { r.prepare = [](shell::FakeApp& app) { app.fail("create_window", "no screen"); }; },
         "Failed to setup app: no screen\n"},
        {"tray icon", [](FakeRun& r) { r.prepare = [](shell::FakeApp& app) { app.fail("create_tray", "no tray icon"); }; },
         "Failed to setup app: no tray icon\n"},
    };
    TempDir state;
    ScopedEnv state_dir("TAVRELIN_STATE_DIR", state.path().string());
    ScopedEnv service("TAVRELIN_FWH_BIN", "/nonexistent/fwh");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRun run;
        c.arrange(run);
        CaptureStderr();
        int code = run.go();
        auto err = GetCapturedStderr();
        // The launch of the missing service reports itself on a line of its own.
        constexpr std::string_view kLaunchLine = "[tavrelin] failed to start Farowend Harness: No such file or directory\n";
        // The launch-failure line of the missing service is removed first (at most one copy), so
        // the line count covers only the failure under test.
        if (auto at = err.find(kLaunchLine); at != std::string::npos) err.erase(at, kLaunchLine.size());
        EXPECT_EQ(code, 101);
        EXPECT_TRUE(err.starts_with(c.stderr_prefix)) << err;
        // Exactly one '\n' in all of stderr, so the whole message is a single line.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

TEST(Run, OnlyADevelopmentBuildSaysThatItsPageComesFromTheDevelopmentServer) {
    TempDir state;
    ScopedEnv state_dir("TAVRELIN_STATE_DIR", state.path().string());
    ScopedEnv service("TAVRELIN_FWH_BIN", "/nonexistent/fwh");
    constexpr std::string_view kNotice =
        "[tavrelin] development build: the main window loads its page from http://127.0.0.1:1420, from whatever "
        "program listens there\n";
    // Each build kind is run: the notice must appear only for a development build, and there it
    // must be the first thing written.
    for (bool dev : {false, true}) {
        SCOPED_TRACE(dev ? "development build" : "release build");
        FakeRun run;
        run.deps.build_config = [dev] { return generated_config::inner("140.0.0", dev); };
        CaptureStderr();
        EXPECT_EQ(run.go(), 0);
        auto err = GetCapturedStderr();
        EXPECT_EQ(err.find(kNotice) != std::string::npos, dev) << err;
        if (dev) {
            EXPECT_TRUE(err.starts_with(kNotice)) << "said at start, before anything else: " << err;
        }
    }
}

TEST(Run, AssemblesServicesInOrderAndRunsUntilExit) {
    TempDir state;
    ScopedEnv state_dir("TAVRELIN_STATE_DIR", state.path().string());
    ScopedEnv service("TAVRELIN_FWH_BIN", "/nonexistent/fwh");
    FakeRun run;
    EXPECT_EQ(run.go(), 0);
    // Exactly four services, and their order is checked position by position.
    ASSERT_EQ(run.services.size(), 4u);
    EXPECT_EQ(run.services[0].kind, shell::ServiceKind::SingleInstance);
    EXPECT_TRUE(run.services[0].on_second_instance);
    EXPECT_EQ(run.services[1].kind, shell::ServiceKind::Dialogs);
    EXPECT_EQ(run.services[2].kind, shell::ServiceKind::Updater);
    EXPECT_EQ(run.services[3].kind, shell::ServiceKind::Autostart);
    EXPECT_EQ(run.services[3].autostart_name, "Pinuva");
    ASSERT_TRUE(run.config.has_value());
    // A development build also admits the development server's pages.
    std::vector<std::string> origins{"tavrelin://localhost"};
    // TAVRELIN_DEV_SERVER comes from build_config.h, so the expected origins follow the kind of
    // build this test runs in.
    if (TAVRELIN_DEV_SERVER) origins.emplace_back("http://127.0.0.1:1420");
    EXPECT_EQ(run.config->app_origins, origins);
    EXPECT_EQ(run.config->version, TAVRELIN_TEST_PROJECT_VERSION);
    // The page's bridge asks the commands that answer bytes or large lists on its byte path: the
    // table's column, as the shell receives it.
    std::vector<std::string> const byte_path{"plan_file_organization", "execute_file_organization",
                                             "get_file_organizer_history", "undo_file_organization",
                                             "read_video_artifact"};
    // Vector equality also fixes the order of the byte-path commands.
    EXPECT_EQ(run.config->byte_path_commands, byte_path);
}

// Orphans below the program (daemons of the service and of its plugin manager) come back to it.
TEST(Run, MakesTheProgramTheChildSubreaperOfItsDescendants) {
    TempDir state;
    ScopedEnv state_dir("TAVRELIN_STATE_DIR", state.path().string());
    ScopedEnv service("TAVRELIN_FWH_BIN", "/nonexistent/fwh");
    // The flag is cleared first, so a value of 1 seen during the run was set by run() itself and
    // not left over from earlier in this process.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0), 0);
    int during = -1;
    FakeRun run;
    // Read from inside the event loop, after setup has run.
    run.inspect = [&](shell::FakeApp&) { ::prctl(PR_GET_CHILD_SUBREAPER, &during, 0, 0, 0); };
    EXPECT_EQ(run.go(), 0);
    EXPECT_EQ(during, 1);
}

// The directives of a Content-Security-Policy text: name -> value (the sources as written).
std::map<std::string, std::string> policy_directives(std::string const& policy) {
    std::map<std::string, std::string> out;
    // Each match is a lower-case, hyphenated name followed by a value taken lazily up to ';' or
    // the end, with whitespace trimmed. For example, "object-src 'none'; base-uri 'none'" yields
    // object-src → 'none' and base-uri → 'none'. A later repeat of a name overwrites the earlier
    // one.
    std::regex directive(R"re(\s*([a-z-]+)\s*([^;]*?)\s*(;|$))re");
    for (std::sregex_iterator at(policy.begin(), policy.end(), directive), end; at != end; ++at)
        if (!(*at)[1].str().empty()) out[(*at)[1].str()] = (*at)[2].str();
    return out;
}

TEST(Run, SendsThePagePolicyWithOnlyThisLaunchsServicePortToConnectTo) {
    TempDir state;
    ScopedEnv state_dir("TAVRELIN_STATE_DIR", state.path().string());
    ScopedEnv service("TAVRELIN_FWH_BIN", "/nonexistent/fwh");
    FakeRun run;
    // A fixed probed port lets connect-src be compared exactly: 'self' plus the http and ws forms
    // of port 45123 and no other port.
    run.deps.probe_port = [] { return std::optional<std::uint16_t>{45123}; };
    CaptureStderr();
    EXPECT_EQ(run.go(), 0);
    GetCapturedStderr();
    ASSERT_TRUE(run.config.has_value());
    auto header = policy_directives(run.config->content_security_policy);
    EXPECT_EQ(header["connect-src"], "'self' http://127.0.0.1:45123 ws://127.0.0.1:45123");
    EXPECT_EQ(header["object-src"], "'none'");
    EXPECT_EQ(header["base-uri"], "'none'");
    EXPECT_EQ(header["frame-ancestors"], "'none'");

    // Every other directive of the page's own meta policy goes out unchanged, so the two agree.
    auto page = asset_catalogue::resolve(asset_catalogue::embedded(), "/index.html");
    ASSERT_TRUE(page.has_value());
    std::string html(page->bytes.begin(), page->bytes.end());
    std::smatch meta;
    std::regex meta_policy(R"re(http-equiv="Content-Security-Policy" content="([^"]*)")re");
    ASSERT_TRUE(std::regex_search(html, meta, meta_policy));
    auto page_policy = policy_directives(meta[1].str());
    ASSERT_TRUE(page_policy.contains("default-src"));
    for (auto const& [name, value] : page_policy) {
        // connect-src is skipped because the page cannot know the port of this launch, and the
        // header is the one that adds it.
        if (name != "connect-src") {
            EXPECT_EQ(header[name], value) << name;
        }
    }
    // In the reverse direction, the header may add only these three directives beyond the page's
    // own.
    for (auto const& [name, value] : header)
        EXPECT_TRUE(page_policy.contains(name) || name == "object-src" || name == "base-uri" ||
                    name == "frame-ancestors")
            << "a directive the page does not have: " << name;
}

TEST(Setup, RegistersStateInOrderThenBrandSurfacesThenTheMainWindow) {
    TempDir state;
    ScopedEnv state_dir("TAVRELIN_STATE_DIR", state.path().string());
    ScopedEnv service("TAVRELIN_FWH_BIN", "/nonexistent/fwh");
    // TAVRELIN_LANG is removed and LANG is fixed to C.UTF-8, so the texts checked below do not
    // depend on the tester's locale.
    ScopedEnv lang("TAVRELIN_LANG", std::nullopt);
    ScopedEnv posix_lang("LANG", "C.UTF-8");
    FakeRun run;
    // No probed port: the server then uses 3080, as the checks on server->port and the script
    // show.
    run.deps.probe_port = [] { return std::optional<std::uint16_t>{}; };
    std::string output;
    run.inspect = [&](shell::FakeApp& app) {
        // The types registered in managed state, in the order they were registered.
        auto order = app.state().order();
        std::vector<std::type_index> expected{typeid(marketing_browser::MarketingBrowser), typeid(sidecar_process::ServerProcess), typeid(keep_awake::KeepAwake),
                                              typeid(organizer_commands::OrganizerPlans),   typeid(video_export::VideoExports),  typeid(update_commands::PendingUpdate),
                                              typeid(dictation::Dictation),        typeid(desktop_brand::DesktopBrand)};
        EXPECT_EQ(order, expected);

        auto* server = app.state().get<sidecar_process::ServerProcess>();
        ASSERT_NE(server, nullptr);
        EXPECT_EQ(server->executable, "/nonexistent/fwh");
        EXPECT_EQ(server->log_path, state.path() / "logs" / "farowend-harness.log");
        EXPECT_EQ(server->port, 3080);
        // The spawn error is set because TAVRELIN_FWH_BIN names a file that does not exist.
        EXPECT_TRUE(server->spawn_error().has_value());
        EXPECT_EQ(app.state().get<dictation::Dictation>()->model_path(), state.path() / "models" / "ggml-base.en.bin");

        // The brand is registered after the application menu and before the application icon (the
        // packaged logo rendered at 512); the window comes last.
        auto journal = app.journal();
        std::vector<std::string> expected_journal{"set_app_menu", "app_icon:512x512", "create_tray:tavrelin-tray",
                                                  "create_window:main"};
        EXPECT_EQ(journal, expected_journal);

        auto* main = app.fake_window("main");
        ASSERT_NE(main, nullptr);
        auto const& settings = main->settings();
        EXPECT_EQ(settings.title, "Halvesta智能助手");
        EXPECT_EQ(settings.content.url,
                  TAVRELIN_DEV_SERVER ? "http://127.0.0.1:1420/" : "tavrelin://localhost/index.html");
        EXPECT_EQ(settings.width, 1360);
        EXPECT_EQ(settings.height, 900);
        EXPECT_EQ(settings.min_width, 980);
        EXPECT_EQ(settings.min_height, 640);
        ASSERT_TRUE(settings.icon.has_value());
        EXPECT_EQ(settings.icon->width, 394u);
        EXPECT_EQ(settings.icon->height, 352u);
        auto const& script = settings.initialization_script;
        // Anchored at both ends: http and ws endpoints on port 3080, a 64-hex-digit token,
        // platform "linux", then the startup brand JSON with a PNG data URL. Nothing else may come
        // before or after.
        std::regex shape(
            R"(^window\.__TAVRELIN_HTTP__="http://127\.0\.0\.1:3080";window\.__TAVRELIN_WS__="ws://127\.0\.0\.1:3080";)"
            R"(window\.__TAVRELIN_API_TOKEN__="[0-9a-f]{64}";window\.__TAVRELIN_PLATFORM__="linux";)"
            R"(window\.__TAVRELIN_STARTUP_BRAND__=\{"enterprise":"[^"]+","brand":\{"schema_version":1,"name":"Halvesta智能助手",)"
            R"("logo_data_url":"data:image/png;base64,[A-Za-z0-9+/]+=*"\}\};$)");
        EXPECT_TRUE(std::regex_match(script, shape)) << script;

        auto* tray = app.fake_tray("tavrelin-tray");
        ASSERT_NE(tray, nullptr);
        EXPECT_EQ(tray->settings().tooltip, "Halvesta智能助手");
        EXPECT_FALSE(tray->settings().image_is_template);
        ASSERT_TRUE(tray->settings().image.has_value());
        EXPECT_EQ(tray->settings().image->width, 394u);
        EXPECT_TRUE(tray->settings().menu_on_left_click);
        ASSERT_EQ(tray->settings().menu.items.size(), 4u);
        EXPECT_EQ(tray->settings().menu.items[0].text, "Open Halvesta智能助手");
        // The token is copied out so that, after the run, the captured stdout and stderr can be
        // searched for it.
        output = server->api_token;
    };
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(run.go(), 0);
    auto printed = GetCapturedStdout() + GetCapturedStderr();
    ASSERT_EQ(output.size(), 64u);
    EXPECT_EQ(printed.find(output), std::string::npos);  // the token is never printed
}

// Builds a width-by-height RGBA image whose bytes are all 77, encodes it as PNG and wraps it in a
// base64 data URL. For 40x20 that is 3200 pixel bytes. value() throws if encoding fails.
std::string logo_url(std::uint32_t width, std::uint32_t height) {
    shell::Image image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 77)};
    auto png = desktop_brand::encode_png(image).value();
    return "data:image/png;base64," + tavrelin_core::base64_encode(png);
}

TEST(Setup, ShowsTheStoredBrandAndFallsBackToThePackagedOneWhenItIsInvalid) {
    struct Case {
        const char* label;
        std::string enterprise;
        std::string logo;
        std::string title;
        std::string icon;         // the window's icon, "none" without one
        std::string tray_image;   // as the recording shell writes it
        std::string app_icon;     // the journal entry of the application icon
    };
    // A stored brand of the enterprise service keeps its name. Without a logo, the window gets no
    // icon, the tray keeps the packaged 394x352 image and the application icon is none. With a
    // logo, its size is used everywhere. A brand of another service, or a logo that is not a
    // normalised PNG, falls back entirely to the packaged brand.
    const Case cases[] = {
        {"stored brand without a logo: the default icon", std::string(desktop_brand::kEnterpriseServiceUrl), "",
         "Stored 品牌", "none", "394x352", "app_icon:none"},
        {"stored brand with its logo everywhere", std::string(desktop_brand::kEnterpriseServiceUrl), logo_url(40, 20),
         "Stored 品牌", "40x20", "40x20", "app_icon:512x512"},
        {"brand of another service", "https://other.example", "", "Halvesta智能助手", "394x352", "394x352",
         "app_icon:512x512"},
        {"a logo that is not a normalised PNG", std::string(desktop_brand::kEnterpriseServiceUrl),
         "data:image/jpeg;base64,AAAA", "Halvesta智能助手", "394x352", "394x352", "app_icon:512x512"},
    };
    auto shown = [](std::optional<shell::Image> const& image) {
        return image ? std::to_string(image->width) + "x" + std::to_string(image->height) : std::string("none");
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir state;
        ScopedEnv state_dir("TAVRELIN_STATE_DIR", state.path().string());
        ScopedEnv service("TAVRELIN_FWH_BIN", "/nonexistent/fwh");
        // Schema version 1, name, logo and theme, saved into the state folder before the run so
        // setup finds it.
        desktop_brand::StartupBrand stored{c.enterprise, {1, "Stored 品牌", c.logo, desktop_brand::ThemePolicy{"#123456", "light"}}};
        ASSERT_TRUE(desktop_brand::save(state.path(), stored).has_value());
        FakeRun run;
        run.deps.probe_port = [] { return std::optional<std::uint16_t>{}; };
        std::string title, tooltip, script, icon, tray_image;
        std::vector<std::string> journal;
        std::optional<desktop_brand::StartupBrand> in_force;
        run.inspect = [&](shell::FakeApp& app) {
            journal = app.journal();
            if (auto* main = app.fake_window("main")) {
                title = main->settings().title;
                script = main->settings().initialization_script;
                icon = shown(main->settings().icon);
            }
            if (auto* tray = app.fake_tray("tavrelin-tray")) {
                tooltip = tray->settings().tooltip;
                tray_image = shown(tray->settings().image);
            }
            // The brand in force is copied out while its lock is held.
            if (auto* brand = app.state().get<desktop_brand::DesktopBrand>())
                in_force = brand->in_force.with_lock([](auto const& held) { return held; });
        };
        CaptureStdout();
        CaptureStderr();
        int code = run.go();
        GetCapturedStdout();
        GetCapturedStderr();
        EXPECT_EQ(code, 0);
        EXPECT_EQ(title, c.title);
        EXPECT_EQ(tooltip, c.title);
        EXPECT_EQ(icon, c.icon);
        EXPECT_EQ(tray_image, c.tray_image);
        EXPECT_NE(std::find(journal.begin(), journal.end(), c.app_icon), journal.end());
        ASSERT_TRUE(in_force.has_value());
        EXPECT_EQ(in_force->brand.name, c.title);
        // The script must embed exactly the JSON text of the brand in force.
        EXPECT_NE(script.find("window.__TAVRELIN_STARTUP_BRAND__=" + desktop_brand::to_json_text(*in_force) + ";"),
                  std::string::npos);
        EXPECT_EQ(run.config->default_window_icon.has_value(), true);
    }
}

// The arguments are the variable's value, the program's path, whether this is a development build,
// and the build folder.
TEST(Setup, ServiceExecutableSearch) {
    TempDir root;
    auto program = root.path() / "app" / "bin" / "Pinuva";
    std::filesystem::create_directories(program.parent_path() / "sidecar");
    std::filesystem::create_directories(root.path() / "app" / "Resources" / "sidecar");
    auto beside = program.parent_path() / "sidecar" / "fwh";
    auto resources = root.path() / "app" / "Resources" / "sidecar" / "fwh";
    std::filesystem::path build_dir = "/build";
    using tavrelin_fwh::service_executable;

    // The variable is taken unchanged, even empty or pointing nowhere.
    EXPECT_EQ(service_executable("/nowhere/fwh", program, false, build_dir), "/nowhere/fwh");
    EXPECT_EQ(service_executable("", program, false, build_dir), "");
    // Nothing present: a release build names the first candidate, a development build the build tree.
    EXPECT_EQ(service_executable(std::nullopt, program, false, build_dir), beside);
    // The relative path is joined to the build folder as written, without normalising.
    EXPECT_EQ(service_executable(std::nullopt, program, true, build_dir), build_dir / "../../../node_modules/.bin/fwh");
    EXPECT_EQ(service_executable(std::nullopt, std::nullopt, false, build_dir), "");
    // Once a file exists under Resources, it is chosen over the absent candidate beside the
    // program.
    std::ofstream(resources) << "x";
    EXPECT_EQ(service_executable(std::nullopt, program, false, build_dir), resources);
    // The candidate beside the program is checked before Resources, and a folder is enough to
    // count as present.
    std::filesystem::create_directory(beside);  // a folder counts too
    EXPECT_EQ(service_executable(std::nullopt, program, false, build_dir), beside);
}

TEST(Run, BuildsTheConfigurationOnANamedThreadWithAnEightMebibyteStack) {
    TempDir state;
    ScopedEnv state_dir("TAVRELIN_STATE_DIR", state.path().string());
    ScopedEnv service("TAVRELIN_FWH_BIN", "/nonexistent/fwh");
    std::string name;
    std::size_t stack = 0;
    FakeRun run;
    // build_config runs on the configuration thread, so this records that thread's name and stack
    // size.
    run.deps.build_config = [&] {
        char text[32] = {};
        // Linux thread names hold at most 15 characters plus the NUL, which the 32-byte buffer
        // covers.
        pthread_getname_np(pthread_self(), text, sizeof text);
        name = text;
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            pthread_attr_getstacksize(&attributes, &stack);
            pthread_attr_destroy(&attributes);
        }
        return generated_config::inner();
    };
    EXPECT_EQ(run.go(), 0);
    EXPECT_EQ(name, "generated-cfg");
    // 8 << 20 is 8388608 bytes, the 8 MiB named in the thread-failure message above.
    EXPECT_EQ(stack, std::size_t(8) << 20);
}

// A run killed part way leaves a pending journal; the next start completes it from what is on disk,
// so the history lists the move that happened.
TEST(Setup, CompletesAnInterruptedOrganizerRunAtStart) {
    namespace fs = std::filesystem;
    TempDir state;
    ScopedEnv state_dir("TAVRELIN_STATE_DIR", state.path().string());
    ScopedEnv service("TAVRELIN_FWH_BIN", "/nonexistent/fwh");
    auto const root = state.path() / "folder";
    fs::create_directories(root / "Documents");
    { std::ofstream(root / "Documents" / "a.txt") << "moved before the kill"; }
    struct stat moved {};
    // The inode is taken after the file is written, so the journal entry matches the file now at
    // the destination.
    ASSERT_EQ(::stat((root / "Documents" / "a.txt").c_str(), &moved), 0);

    tavrelin_core::file_organizer::OrganizationJournal planned;
    planned.journal_id = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    planned.root = root;
    tavrelin_core::file_organizer::OrganizationItem item;
    item.source = root / "a.txt";
    item.destination = root / "Documents" / "a.txt";
    item.category = "Documents";
    // 21 is the length of "moved before the kill".
    item.size_bytes = 21;
    item.inode = moved.st_ino;
    planned.moves.push_back(item);
    auto const journals = state.path() / "file-organizer";
    fs::create_directories(journals);
    { std::ofstream(journals / (planned.journal_id + ".pending.json")) << tavrelin_core::file_organizer::to_json(planned).dump(); }

    FakeRun run;
    EXPECT_EQ(run.go(), 0);
    // Completion removes the pending file, and the completed journal can then be loaded by the
    // same id.
    EXPECT_FALSE(fs::exists(journals / (planned.journal_id + ".pending.json")));
    auto journal = organizer_commands::load_organizer_journal(planned.journal_id);
    ASSERT_TRUE(journal.has_value()) << journal.error();
    ASSERT_EQ(journal->moves.size(), 1u);
    EXPECT_EQ(journal->moves[0].destination, root / "Documents" / "a.txt");
}
