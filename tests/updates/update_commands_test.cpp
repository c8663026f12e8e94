// The update commands against the loopback HTTPS server: the edition check, the reservations and
// the held installer, and the order of the installation's steps.
#include "src/updates/update_commands.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/runtime/runtime.h"
#include "native/updater/digest.h"
#include "tests/support/range_server.h"
#include "tests/support/test_ca.h"
#include "tests/updater/test_data.h"
#include "tests/updater/test_signer.h"

namespace update_commands {
namespace {

using tavrelin_core::Json;
using tavrelin_test::RangeServer;
using tavrelin_test::TestCa;
using tavrelin_updater_test::TempDir;
using tavrelin_updater_test::TestSigner;

// Exercises the update commands (check, download, install, clear) and `edition_update::validate`
// against a loopback HTTPS server that records each request path. The server is built from a
// shared test CA, and the environment uses that same CA's file as its trust anchor; `ca()` creates
// the CA once per process and hands every caller the same instance. The `CommandsTest` fixture
// wires an `UpdateEnvironment` whose idle check, install and event callbacks append to
// mutex-guarded vectors. Each test calls the commands in a chosen order and then compares request
// paths, events, idle checks, installed bytes and restarts. `Gate` holds a download thread in
// mid-transfer so the test can run commands against a reservation that is still open.
TestCa& ca() {
    static TestCa s_ca;
    return s_ca;
}

// Table-driven test: each case passes an endpoint and an installer URL to `validate`. An empty
// expected error means the case must be accepted. Every refusal must answer exactly
// `kOtherEdition`, except an endpoint without `latest.json`, which has its own message.
TEST(EditionCheck, AcceptsOnlyThisEditionsInstallersOnTheSameServerAndChannel) {
    std::string const endpoint = "https://updates.example/tavrelin/releases/fwh-media/latest.json";
    std::string const beta = "https://updates.example/tavrelin/releases/fwh-media/beta/latest.json";
    std::string const dir = "https://updates.example/tavrelin/releases/fwh-media/v1.4.0-fwh/";
    std::string const linux_name = "Pinuva-1.4.0-linux-x86_64.tar.gz";
    std::string const other(kOtherEdition);
    struct Case {
        char const* name;
        std::string endpoint;
        std::string url;
        std::string error;  // empty: accepted
    };
    // The accepted cases expect the origin to be compared in a normalised form (default port, host
    // letter case, ASCII host form, numeric host spelling) and the channel folder to match the
    // endpoint's. Each refused case changes one part: host, port, scheme, channel folder, edition
    // folder, service word, version, architecture, file name, extra path depth, or a query or
    // fragment, even an empty one.
    std::vector<Case> const cases = {
        {"macOS archive", endpoint, dir + "tavrelin-fwh-media-1.4.0-macos-arm64.app.tar.gz", ""},
        {"Windows installer", endpoint, dir + "tavrelin-fwh-media-1.4.0-windows-x64-setup.exe", ""},
        {"Linux archive", endpoint, dir + linux_name, ""},
        {"default port written out", endpoint,
         "https://updates.example:443/tavrelin/releases/fwh-media/v1.4.0-fwh/" + linux_name, ""},
        {"default port written in the endpoint", "https://updates.example:443/tavrelin/releases/fwh-media/latest.json",
         dir + linux_name, ""},
        {"host in capitals is the same host", endpoint,
         "https://UPDATES.example/tavrelin/releases/fwh-media/v1.4.0-fwh/" + linux_name, ""},
        {"international host in its ASCII form", "https://\xe4\xbe\x8b\xe5\xad\x90.\xe6\xb5\x8b\xe8\xaf\x95/r/latest.json",
         "https://xn--fsqu00a.xn--0zwm56d/r/v1.4.0-fwh/" + linux_name, ""},
        {"IPv4 host written in hexadecimal", "https://127.0.0.1/r/latest.json",
         "https://0x7f.0.0.1/r/v1.4.0-fwh/" + linux_name, ""},
        {"beta channel folder on beta", beta,
         "https://updates.example/tavrelin/releases/fwh-media/beta/v1.4.0-fwh/" + linux_name, ""},
        {"other host", endpoint, "https://mirror.example/tavrelin/releases/fwh-media/v1.4.0-fwh/" + linux_name, other},
        {"other port", endpoint, "https://updates.example:8443/tavrelin/releases/fwh-media/v1.4.0-fwh/" + linux_name, other},
        {"http", endpoint, "http://updates.example/tavrelin/releases/fwh-media/v1.4.0-fwh/" + linux_name, other},
        {"beta folder on stable", endpoint,
         "https://updates.example/tavrelin/releases/fwh-media/beta/v1.4.0-fwh/" + linux_name, other},
        {"stable folder on beta", beta, dir + linux_name, other},
        {"other edition's folder", endpoint,
         "https://updates.example/tavrelin/releases/fwh-lite/v1.4.0-fwh/" + linux_name, other},
        {"other edition's name", endpoint, dir + "tavrelin-fwh-lite-1.4.0-macos-arm64.app.tar.gz", other},
        {"other service word", endpoint,
         "https://updates.example/tavrelin/releases/fwh-media/v1.4.0-abc/" + linux_name, other},
        {"version differs in the folder", endpoint,
         "https://updates.example/tavrelin/releases/fwh-media/v1.3.0-fwh/" + linux_name, other},
        {"version differs in the name", endpoint, dir + "Pinuva-1.3.0-linux-x86_64.tar.gz", other},
        {"version differs in the edition name", endpoint, dir + "tavrelin-fwh-media-1.3.0-macos-arm64.app.tar.gz", other},
        {"other architecture", endpoint, dir + "Pinuva-1.4.0-linux-aarch64.tar.gz", other},
        {"Linux suffix under the edition prefix", endpoint, dir + "tavrelin-fwh-media-1.4.0-linux-x86_64.tar.gz", other},
        {"other file name", endpoint, dir + "tavrelin-fwh-media-1.4.0-macos-arm64.dmg", other},
        {"deeper path", endpoint, dir + "x/" + linux_name, other},
        {"query", endpoint, dir + linux_name + "?x=1", other},
        {"empty query", endpoint, dir + linux_name + "?", other},
        {"fragment", endpoint, dir + linux_name + "#x", other},
        {"empty fragment", endpoint, dir + linux_name + "#", other},
        {"credentials in another origin", endpoint,
         "https://user@mirror.example/tavrelin/releases/fwh-media/v1.4.0-fwh/" + linux_name, other},
        {"not a URL", endpoint, "not a url", other},
        {"host that IDNA refuses, on both sides", "https://xn--a/r/latest.json", "https://xn--a/r/v1.4.0-fwh/" + linux_name,
         other},
        {"endpoint without latest.json", "https://updates.example/tavrelin/releases/fwh-media/", dir + linux_name,
         "Invalid edition update endpoint"},
    };
    // `SCOPED_TRACE` adds the case name to any failure message inside the loop, so a failing row
    // can be identified.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The version `1.4.0` and the platform key `linux-x86_64` are fixed here. The unprefixed
        // archive cases are therefore accepted only when the name carries exactly that version and
        // architecture.
        auto result = edition_update::validate(c.endpoint, kEdition, "1.4.0", c.url, "linux-x86_64");
        if (c.error.empty()) {
            // The error is streamed so an unexpected refusal shows its reason.
            EXPECT_TRUE(result) << result.error();
        } else {
            // `ASSERT` stops the case before `error()` is read from a success value.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
        }
    }
    // An endpoint of `::` is expected to fail with the URL parser's own message, not the edition
    // refusal. This separates an unparsable endpoint from every refusal in the table.
    auto unparsable = edition_update::validate("::", kEdition, "1.4.0", dir + linux_name, "linux-x86_64");
    ASSERT_FALSE(unparsable);
    EXPECT_NE(unparsable.error(), other) << "the parser's own message";
}

// Both the manifest path and the installer paths on the loopback server are built under this
// folder.
constexpr char kReleases[] = "/tavrelin/releases/fwh-media/";

// A server offering releases of this edition, and a PendingUpdate pointed at it.
class CommandsTest : public testing::Test {
public:
    // `m_selection` wraps a loader that reads the channel selection from the temporary directory.
    // `m_temp` is declared before `m_selection`, so that directory already exists when the loader
    // runs.
    CommandsTest() : m_server(ca()), m_selection([this] { return update_channel::Selection::load(m_temp.path(), false); }) {
        UpdateEnvironment environment;
        environment.manifest_url = m_server.url(std::string(kReleases) + "latest.json");
        // The slot is returned by reference into `m_selection`, so the fixture must outlive every
        // `PendingUpdate` built from this environment.
        environment.selection = [this]() -> update_selection::Slot const& { return m_selection.get(); };
        environment.current_version = "1.0.0";
        // The public key in `updater_block` is the fixture signer's. Installers signed by
        // `m_signer` should verify; those signed by any other `TestSigner` should not.
        environment.updater_block = Json{{"pubkey", m_signer.key_text()}};
        environment.cache_dir = m_temp.path() / "cache";
        environment.trust_anchor = ca().ca_file();
        // Each idle check records how many requests the server had seen at that moment, which
        // shows whether the manifest was read before the check. Once the number of checks reaches
        // `m_busy_from`, it answers busy. Example: with `m_busy_from = 2`, the first check passes
        // (1 < 2) and the second fails (2 >= 2).
        environment.require_idle = [this]() -> Result<void> {
            std::lock_guard lock(m_mutex);
            m_idle_checks.push_back(m_requests_at_check = m_server.requests().size());
            if (m_busy_from && m_idle_checks.size() >= *m_busy_from) return tavrelin_core::fail("WORKFLOW_UPDATE_BUSY");
            return {};
        };
        // The install callback copies the bytes and always succeeds, so tests can compare them
        // with `m_installer` afterwards.
        environment.install = [this](std::span<const std::uint8_t> bytes) -> Result<void> {
            std::lock_guard lock(m_mutex);
            m_installed.emplace_back(bytes.begin(), bytes.end());
            return {};
        };
        // A copy is kept so a test can replace one field and build a fresh `PendingUpdate` from
        // it.
        m_environment = environment;
        m_pending = std::make_unique<PendingUpdate>(environment);
        // Every test starts with 2.0.0 on offer over the current version 1.0.0.
        publish("2.0.0", 1);
    }

    std::string installer_path(std::string const& version) const {
        // Builds a folder of the form `v<version>-fwh` holding the unprefixed archive name with
        // the version and this machine's platform key. This is the shape the edition check
        // accepts.
        return std::string(kReleases) + "v" + version + "-fwh/Pinuva-" + version + "-" + tavrelin_updater::platform_key() + ".tar.gz";
    }

    // Offers `version`, an installer of its own bytes, signed (or signed by a stranger).
    void publish(std::string const& version, std::uint64_t seed, bool signed_right = true, std::string path = "") {
        // 600,000 bytes derived from `seed`. `m_installer` always holds the most recently
        // published installer, which is what the install assertions compare against.
        m_installer = tavrelin_updater_test::xorshift_bytes(600'000, seed);
        if (path.empty()) path = installer_path(version);
        m_server.serve(path, m_installer);
        // When `signed_right` is false, a freshly constructed signer produces the signature, and
        // its key is not the one placed in `updater_block`.
        auto const signature = signed_right ? m_signer.signature_text(m_installer) : TestSigner().signature_text(m_installer);
        Json manifest = {{"version", version},
                         {"notes", "Notes of " + version},
                         {"platforms", {{tavrelin_updater::platform_key(), {{"url", m_server.url(path)}, {"signature", signature}}}}}};
        // The manifest is replaced at the same path, so the next command reads the new offer.
        // Installers published earlier stay served.
        m_server.serve(std::string(kReleases) + "latest.json", manifest.dump());
    }

    // Events are appended under `m_mutex`, the same lock `events()` takes to read them.
    update_transfer::EventSender sender() {
        return [this](Json payload) {
            std::lock_guard lock(m_mutex);
            m_events.push_back(std::move(payload));
        };
    }
    // Returns the paths in the order the server received them. Tests compare whole sequences to
    // prove which transfers happened and in what order.
    std::vector<std::string> paths() const {
        std::vector<std::string> list;
        for (auto const& request : m_server.requests()) list.push_back(request.path);
        return list;
    }
    std::vector<Json> events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // The restarter only counts calls, so tests can check that a restart came only after a
    // successful install.
    std::function<void()> restarter() {
        return [this] { ++m_restarts; };
    }
    // Reads the held installer's version through `with_state`, or `nullopt` when nothing is held.
    std::optional<std::string> held_version() {
        return m_pending->with_state([](PendingUpdateState& state) -> std::optional<std::string> {
            if (!state.held_update) return std::nullopt;
            return state.held_update->version;
        });
    }
    std::string const manifest_path = std::string(kReleases) + "latest.json";

    tavrelin_core::Runtime m_runtime{2};  // runs the stop of an incremental attempt past its bound
    TempDir m_temp;
    RangeServer m_server;
    TestSigner m_signer;
    update_selection::Once m_selection;
    UpdateEnvironment m_environment;
    std::unique_ptr<PendingUpdate> m_pending;
    std::vector<std::uint8_t> m_installer;
    std::mutex m_mutex;
    std::vector<Json> m_events;
    std::vector<std::size_t> m_idle_checks;  // requests the server had seen at each idle check
    // This is the request count at the latest idle check; it is also pushed onto `m_idle_checks`.
    std::size_t m_requests_at_check = 0;
    std::optional<std::size_t> m_busy_from;  // the idle check (1-based) from which it answers busy
    // Holds one entry per successful call of the install callback.
    std::vector<std::vector<std::uint8_t>> m_installed;
    int m_restarts = 0;
};

// A check answers the offer's version and notes and fetches only the manifest. Once the manifest
// offers the current version 1.0.0, the check answers null and both download and install fail with
// "no update available".
TEST_F(CommandsTest, CheckAnswersTheOfferOrNull) {
    auto info = check_for_update(*m_pending);
    ASSERT_TRUE(info) << info.error();
    ASSERT_TRUE(info->has_value());
    EXPECT_EQ(to_json(**info), (Json{{"version", "2.0.0"}, {"notes", "Notes of 2.0.0"}}));
    EXPECT_EQ(paths(), std::vector<std::string>{manifest_path}) << "a check downloads nothing";

    publish("1.0.0", 2);
    info = check_for_update(*m_pending);
    ASSERT_TRUE(info) << info.error();
    EXPECT_FALSE(info->has_value());
    auto download = download_update(*m_pending, m_runtime, sender());
    ASSERT_FALSE(download);
    EXPECT_EQ(download.error(), "no update available");
    auto install = install_update(*m_pending, m_runtime, sender(), restarter());
    ASSERT_FALSE(install);
    EXPECT_EQ(install.error(), "no update available");
}

// The installer is named for another edition, so each command refuses after reading the manifest
// and before any transfer. That gives exactly three manifest requests and no progress events.
TEST_F(CommandsTest, AnInstallerOfAnotherEditionIsRefusedBeforeAnyTransfer) {
    publish("2.0.0", 3, true, std::string(kReleases) + "v2.0.0-fwh/tavrelin-fwh-lite-2.0.0-macos-arm64.app.tar.gz");
    // A braced initializer list evaluates left to right, so the check, download and install run in
    // that order.
    for (auto const& error : {check_for_update(*m_pending).error(), download_update(*m_pending, m_runtime, sender()).error(),
                              install_update(*m_pending, m_runtime, sender(), restarter()).error()})
        EXPECT_EQ(error, kOtherEdition);
    EXPECT_EQ(paths(), std::vector<std::string>(3, manifest_path));
    EXPECT_TRUE(events().empty());
}

// The first download transfers the installer and ends with a `ready` event whose downloaded count
// equals the total. A second download of the same version reads only the manifest and sends no
// event.
TEST_F(CommandsTest, SecondDownloadOfTheSameVersionAnswersNullWithoutATransfer) {
    ASSERT_TRUE(download_update(*m_pending, m_runtime, sender()));
    EXPECT_EQ(paths(), (std::vector<std::string>{manifest_path, installer_path("2.0.0")}));
    auto first_events = events();
    ASSERT_FALSE(first_events.empty());
    EXPECT_EQ(first_events.back(), (Json{{"downloaded", m_installer.size()}, {"total", m_installer.size()}, {"stage", "ready"}}));
    EXPECT_EQ(held_version(), "2.0.0");

    // Clearing the recorded requests lets the next `paths()` show only what the second download
    // fetched.
    m_server.clear_requests();
    ASSERT_TRUE(download_update(*m_pending, m_runtime, sender()));
    EXPECT_EQ(paths(), std::vector<std::string>{manifest_path}) << "only the manifest";
    EXPECT_EQ(events(), first_events) << "no event";
}

// The page names the version the download fetched, which may be newer than the one it was offered.
TEST_F(CommandsTest, DownloadAnswersTheVersionItHolds) {
    auto info = check_for_update(*m_pending);
    ASSERT_TRUE(info && info->has_value());
    EXPECT_EQ((*info)->version, "2.0.0");
    publish("3.0.0", 7);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "transferred" : "already held");
        auto held = download_update(*m_pending, m_runtime, sender());
        ASSERT_TRUE(held) << held.error();
        ASSERT_TRUE(held->has_value());
        EXPECT_EQ(to_json(**held), (Json{{"version", "3.0.0"}, {"notes", "Notes of 3.0.0"}}));
        EXPECT_EQ(held_version(), "3.0.0");
    }
}

// The folder the update would replace is checked before any transfer: its refusal is the answer of
// both download and install, after the manifest and before the installer is requested.
TEST_F(CommandsTest, AFolderThatCannotBeReplacedIsRefusedBeforeAnyTransfer) {
    int checks = 0;
    m_environment.check_install = [&]() -> Result<void> {
        ++checks;
        return tavrelin_core::fail("The folder /opt/Pinuva holds \"x\"");
    };
    // The `PendingUpdate` is rebuilt because it is constructed from the environment as it stood
    // when built.
    m_pending = std::make_unique<PendingUpdate>(m_environment);
    for (auto const& refused : {download_update(*m_pending, m_runtime, sender()).error(),
                                install_update(*m_pending, m_runtime, sender(), restarter()).error()})
        EXPECT_EQ(refused, "The folder /opt/Pinuva holds \"x\"");
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(paths(), std::vector<std::string>(2, manifest_path)) << "no installer requested";
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(m_installed.empty());
    EXPECT_FALSE(held_version());
    m_pending->with_state([](PendingUpdateState& state) { EXPECT_FALSE(state.download_running); });
}

// After a download, install reads only the manifest and installs the held bytes. It restarts once,
// makes two idle checks and leaves nothing held.
TEST_F(CommandsTest, InstallUsesTheHeldInstallerAndRestarts) {
    ASSERT_TRUE(download_update(*m_pending, m_runtime, sender()));
    m_server.clear_requests();
    auto installed = install_update(*m_pending, m_runtime, sender(), restarter());
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(paths(), std::vector<std::string>{manifest_path}) << "no second transfer";
    ASSERT_EQ(m_installed.size(), 1u);
    EXPECT_EQ(m_installed[0], m_installer);
    EXPECT_EQ(m_restarts, 1);
    EXPECT_EQ(m_idle_checks.size(), 2u) << "checked before and right before installing";
    EXPECT_FALSE(held_version());
}

// With 2.0.0 held and 3.0.0 on offer, install fetches the 3.0.0 installer itself and leaves
// nothing held afterwards.
TEST_F(CommandsTest, InstallFetchesANewerVersionThanTheHeldOne) {
    ASSERT_TRUE(download_update(*m_pending, m_runtime, sender()));
    publish("3.0.0", 9);
    m_server.clear_requests();
    ASSERT_TRUE(install_update(*m_pending, m_runtime, sender(), restarter()));
    EXPECT_EQ(paths(), (std::vector<std::string>{manifest_path, installer_path("3.0.0")}));
    ASSERT_EQ(m_installed.size(), 1u);
    EXPECT_EQ(m_installed[0], m_installer) << "the 3.0.0 installer";
    EXPECT_FALSE(held_version()) << "an installer fetched by the installation is never held";
}

// Busy at the first idle check makes no request at all, not even for the manifest, and keeps the
// held installer. Once the check passes again, install uses the held installer.
TEST_F(CommandsTest, BusyAtTheFirstCheckMakesNoRequestAndKeepsTheHeldInstaller) {
    ASSERT_TRUE(download_update(*m_pending, m_runtime, sender()));
    m_server.clear_requests();
    // The cleared list restarts the count, so the first check of this installation is the busy
    // one.
    m_busy_from = 1;
    m_idle_checks.clear();
    auto refused = install_update(*m_pending, m_runtime, sender(), restarter());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "WORKFLOW_UPDATE_BUSY");
    EXPECT_TRUE(paths().empty()) << "nothing fetched";
    EXPECT_EQ(held_version(), "2.0.0");
    EXPECT_TRUE(m_installed.empty());
    EXPECT_EQ(m_restarts, 0);

    m_busy_from.reset();
    ASSERT_TRUE(install_update(*m_pending, m_runtime, sender(), restarter()));
    EXPECT_EQ(paths(), std::vector<std::string>{manifest_path}) << "the held installer was used";
}

TEST_F(CommandsTest, BusyAtTheSecondCheckComesAfterTheSignatureCheck) {
    // A bad signature with a busy second check: the signature's error, so it was checked first.
    ASSERT_TRUE(download_update(*m_pending, m_runtime, sender()));
    // Same version and seed, so the bytes are the same; only the signature comes from a foreign
    // key.
    publish("2.0.0", 1, /*signed_right=*/false);
    m_busy_from = 2;
    auto refused = install_update(*m_pending, m_runtime, sender(), restarter());
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
    EXPECT_NE(refused.error(), "WORKFLOW_UPDATE_BUSY");
    EXPECT_TRUE(m_installed.empty());
    EXPECT_EQ(m_idle_checks.size(), 1u) << "the second check was not reached";
    EXPECT_FALSE(held_version()) << "taken out of the store";

    // Signed right: busy at the second check, after the transfer; the installer is gone.
    publish("2.0.0", 1);
    // The failed install dropped the held installer, so this download transfers it again.
    ASSERT_TRUE(download_update(*m_pending, m_runtime, sender()));
    m_idle_checks.clear();
    m_server.clear_requests();
    refused = install_update(*m_pending, m_runtime, sender(), restarter());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "WORKFLOW_UPDATE_BUSY");
    EXPECT_EQ(m_idle_checks.size(), 2u);
    // A value of 1 means that, after the requests were cleared, the server had seen one request
    // (the manifest) by the time of the second check.
    EXPECT_EQ(m_idle_checks[1], 1u) << "the manifest had been read before the second check";
    EXPECT_FALSE(held_version()) << "gone: the next installation fetches it again";
    EXPECT_TRUE(m_installed.empty());
    m_busy_from.reset();
    m_server.clear_requests();
    // Nothing is held after the busy refusal, so the installation fetches the manifest and then
    // the installer.
    ASSERT_TRUE(install_update(*m_pending, m_runtime, sender(), restarter()));
    EXPECT_EQ(paths(), (std::vector<std::string>{manifest_path, installer_path("2.0.0")}));
}

// Holds the first download in its transfer (at its first event) until released.
class Gate {
public:
    // Marks the caller as arrived and wakes `wait_arrival` before blocking. Otherwise the waiting
    // test thread could never proceed and call `open`.
    void arrive() {
        std::unique_lock lock(m_mutex);
        m_arrived = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    // Returns once `arrive` has run, at which point the download thread is parked inside its
    // transfer.
    void wait_arrival() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_arrived; });
    }
    // Releases the parked `arrive`. The flags are never reset, so a `Gate` serves one use.
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_arrived = false, m_open = false;
};

// While the first download is parked in its transfer, a second download and an install are both
// refused. Clearing during the transfer makes the first download finish with a null answer, no
// `ready` event and nothing held. A later download then transfers again.
TEST_F(CommandsTest, OneTransferAtATimeAndClearDropsTheRunningResult) {
    Gate gate;
    std::vector<Json> first_events;
    // Assigned by the thread and read only after `join`, which orders the write before the read.
    Result<std::optional<UpdateInfo>> first{std::nullopt};
    std::thread running([&] {
        first = download_update(*m_pending, m_runtime, [&](Json payload) {
            // Only the first event parks the thread, so the transfer stays open with its
            // reservation taken until the gate opens.
            if (first_events.empty()) gate.arrive();
            first_events.push_back(std::move(payload));
        });
    });
    gate.wait_arrival();

    auto second = download_update(*m_pending, m_runtime, sender());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "an update download is already in progress");
    auto install = install_update(*m_pending, m_runtime, sender(), restarter());
    ASSERT_FALSE(install);
    EXPECT_EQ(install.error(), "the update is still downloading; try again shortly");
    // Called while the transfer is running, so its result is marked to be dropped rather than
    // held.
    clear_pending_update(*m_pending);
    gate.open();
    running.join();

    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(first->has_value()) << "a dropped result names no version";
    ASSERT_FALSE(first_events.empty());
    EXPECT_NE(first_events.back()["stage"], "ready") << "no ready event for a dropped result";
    EXPECT_FALSE(held_version());
    // The first download used its own callback, and the refused calls sent nothing through
    // `sender()`.
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(m_installed.empty());

    m_server.clear_requests();
    ASSERT_TRUE(download_update(*m_pending, m_runtime, sender()));
    EXPECT_EQ(paths(), (std::vector<std::string>{manifest_path, installer_path("2.0.0")})) << "transfers again";
    EXPECT_EQ(held_version(), "2.0.0");
}

// Clearing with no transfer running drops the held installer without marking any result to be
// discarded.
TEST_F(CommandsTest, ClearDropsTheHeldInstaller) {
    ASSERT_TRUE(download_update(*m_pending, m_runtime, sender()));
    clear_pending_update(*m_pending);
    EXPECT_FALSE(held_version());
    m_pending->with_state([](PendingUpdateState& state) { EXPECT_FALSE(state.discard_result) << "no transfer ran"; });
}

TEST_F(CommandsTest, FailedTransferEndsTheReservation) {
    // The installer answers HTTP 500, so the transfer fails. Each failed command must still
    // release the reservation.
    m_server.set_status(installer_path("2.0.0"), 500);
    auto failed = download_update(*m_pending, m_runtime, sender());
    ASSERT_FALSE(failed);
    m_pending->with_state([](PendingUpdateState& state) { EXPECT_FALSE(state.download_running); });
    auto refused = install_update(*m_pending, m_runtime, sender(), restarter());
    ASSERT_FALSE(refused);
    m_pending->with_state([](PendingUpdateState& state) { EXPECT_FALSE(state.download_running); });
    EXPECT_EQ(m_restarts, 0);
}

TEST_F(CommandsTest, InstallationErrorIsAnsweredAndNoRestart) {
    // A fresh `PendingUpdate` holds nothing, so install transfers the installer and then meets
    // this failure. The error must be answered and the restarter left uncalled.
    m_environment.install = [](std::span<const std::uint8_t>) -> Result<void> { return tavrelin_core::fail("cannot swap"); };
    PendingUpdate pending(m_environment);
    auto failed = install_update(pending, m_runtime, sender(), restarter());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "cannot swap");
    EXPECT_EQ(m_restarts, 0);
}

TEST_F(CommandsTest, BuildWithoutAnEndpointIsNotConfigured) {
    // A URL of only spaces and tabs is expected to count as no endpoint.
    m_environment.manifest_url = " \t ";
    PendingUpdate pending(m_environment);
    EXPECT_EQ(check_for_update(pending).error(), kNotConfigured);
    EXPECT_EQ(download_update(pending, m_runtime, sender()).error(), kNotConfigured);
    EXPECT_EQ(install_update(pending, m_runtime, sender(), restarter()).error(), kNotConfigured);
    // Install makes its first idle check before reporting that no endpoint is configured, so
    // exactly one check is recorded and no request is made.
    EXPECT_EQ(m_idle_checks.size(), 1u) << "the installation's first idle check came first";
    EXPECT_TRUE(paths().empty());
}

TEST_F(CommandsTest, SelectionLoadErrorIsAnsweredByAllThree) {
    // Selection loading fails, and all three commands must answer its message before any request.
    update_selection::Once broken([]() -> Result<update_channel::Selection> { return tavrelin_core::fail("Cannot read update settings: x"); });
    m_environment.selection = [&broken]() -> update_selection::Slot const& { return broken.get(); };
    PendingUpdate pending(m_environment);
    EXPECT_EQ(check_for_update(pending).error(), "Cannot read update settings: x");
    EXPECT_EQ(download_update(pending, m_runtime, sender()).error(), "Cannot read update settings: x");
    EXPECT_EQ(install_update(pending, m_runtime, sender(), restarter()).error(), "Cannot read update settings: x");
    EXPECT_TRUE(paths().empty());
}

TEST_F(CommandsTest, MissingSigningKeyStopsTheInstallation) {
    ASSERT_TRUE(download_update(*m_pending, m_runtime, sender()));
    // The updater block has no public key, so install must fail with the key message, install
    // nothing and not restart.
    m_environment.updater_block = Json::object();
    PendingUpdate pending(m_environment);
    auto failed = install_update(pending, m_runtime, sender(), restarter());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Update signing key is not configured.");
    EXPECT_TRUE(m_installed.empty());
    EXPECT_EQ(m_restarts, 0);
}

}  // namespace
}  // namespace update_commands
