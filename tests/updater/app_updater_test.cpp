// The application updater against the loopback HTTPS server: the manifest check and its strict
// version rule, the full download with its callbacks, bounds, redirect rule and signature check.
#include "native/updater/app_updater.h"

#include <gtest/gtest.h>

#include "tests/support/range_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_env.h"
#include "tests/updater/test_data.h"
#include "tests/updater/test_signer.h"

namespace tavrelin_updater {
namespace {

using tavrelin_core::Json;
using tavrelin_test::RangeServer;
using tavrelin_test::TestCa;
using tavrelin_updater_test::TestSigner;

// One test CA shared by every test in the process and created on first call. Each fixture's server
// and each config's trust anchor come from it, so the client accepts the loopback server's
// certificate.
TestCa& ca() {
    static TestCa s_ca;
    return s_ca;
}

// Each text is parsed and, if accepted, must come back in its normalised form; an empty expected
// text means it must be refused. A lower-case "v" is dropped but "V" is refused. Leading zeros in
// a number or a numeric pre-release part are refused, as are empty pre-release or build parts,
// surrounding spaces and a major part too large to hold.
TEST(SemanticVersion, ParsesAndNormalises) {
    struct Case {
        std::string text;
        std::string normalised;  // empty: refused
    };
    std::vector<Case> const cases = {
        {"1.4.0", "1.4.0"},       {"v1.4.0", "1.4.0"},          {"1.4.0-beta.2", "1.4.0-beta.2"},
        {"1.4.0+b.5", "1.4.0+b.5"}, {"10.20.30-rc-1+x", "10.20.30-rc-1+x"}, {"0.0.0", "0.0.0"},
        {"1.4", ""},              {"1.4.0.1", ""},              {"01.4.0", ""},
        {"1.04.0", ""},           {"1.4.0-01", ""},             {"1.4.0-", ""},
        {"1.4.0-a..b", ""},       {"1.4.0+", ""},               {"V1.4.0", ""},
        {" 1.4.0", ""},           {"1.4.0 ", ""},               {"1.4.x", ""},
        {"", ""},                 {"99999999999999999999.0.0", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto version = parse_semantic_version(c.text);
        if (c.normalised.empty()) {
            EXPECT_FALSE(version);
        } else {
            // The parser's error goes into the failure message, so a wrongly refused case says
            // why.
            ASSERT_TRUE(version) << version.error();
            EXPECT_EQ(version->text(), c.normalised);
        }
    }
}

// Each adjacent pair is checked both ways, which proves strict precedence. Numeric identifiers
// compare as numbers (beta.2 before beta.11), a shorter identifier list ranks lower (alpha before
// alpha.1), and a pre-release ranks below its release.
TEST(SemanticVersion, PrecedenceIsStrict) {
    // Each is lower than the next (the semantic versioning example list, and more).
    std::vector<std::string> const ascending = {
        "0.9.99",      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
        "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",        "1.0.1",            "1.1.0",      "1.10.0",
        "2.0.0",       "10.0.0",
    };
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        auto low = parse_semantic_version(ascending[i]).value();
        auto high = parse_semantic_version(ascending[i + 1]).value();
        EXPECT_EQ(compare(low, high), std::strong_ordering::less) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_EQ(compare(high, low), std::strong_ordering::greater);
    }
    // Build metadata and the "v" prefix take no part in precedence, so these two compare equal.
    EXPECT_EQ(compare(parse_semantic_version("1.0.0+a").value(), parse_semantic_version("v1.0.0+b").value()),
              std::strong_ordering::equal);
}

// A manifest offering `version` for this machine at `url`.
std::string manifest(std::string const& version, std::string const& url, std::string const& signature,
                     Json extra = Json::object()) {
    // The fixed fields are set first; entries in extra then overwrite or add top-level keys, which
    // lets a failure case give one field the wrong type.
    Json document = {{"version", version},
                     {"notes", "Fixes"},
                     {"pub_date", "2026-12-13T00:00:00Z"},
                     {"platforms", {{platform_key(), {{"url", url}, {"signature", signature}}}}}};
    for (auto const& [key, value] : extra.items()) document[key] = value;
    return document.dump();
}

class AppUpdaterTest : public ::testing::Test {
protected:
    // The server is built from the shared CA and serves the installer from construction. The
    // manifest is served only once a test calls offer or serves it directly.
    AppUpdaterTest() : m_server(ca()) {
        m_installer.resize(300'000);
        // The bytes are derived from the index, so any reordered or altered byte changes the
        // content. For example, index 1 holds 7 and index 300 holds (2100 + 1) mod 256 = 53.
        for (std::size_t i = 0; i < m_installer.size(); ++i) m_installer[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
        m_server.serve("/app.tar.gz", m_installer);
    }

    // Every config points at the fixture's server over HTTPS, with the signer's public key and the
    // test CA as trust anchor. Tests copy it and change one field to probe a single rule.
    UpdaterConfig config(std::string current = "1.0.0") const {
        UpdaterConfig made;
        made.endpoint = m_server.url("/latest.json");
        made.current_version = std::move(current);
        made.public_key = m_signer.key_text();
        made.trust_anchor = ca().ca_file();
        return made;
    }

    // Assumes the config is accepted; value() on a refused build ends the test rather than giving
    // an updater.
    AppUpdater updater(std::string current = "1.0.0") const { return AppUpdater::build(config(std::move(current))).value(); }

    void offer(std::string const& version, std::string const& path = "/app.tar.gz") {
        // The signature is always made over m_installer, whatever path is offered.
        m_server.serve("/latest.json", manifest(version, m_server.url(path), m_signer.signature_text(m_installer)));
    }

    RangeServer m_server;
    TestSigner m_signer;
    std::vector<std::uint8_t> m_installer;
};

// Each case serves a fresh manifest and builds an updater at that case's current version. A
// release outranks its own pre-release, build metadata does not make "1.0.0+build.9" newer than
// "1.0.0", and beta.10 beats beta.9 because the parts compare as numbers.
TEST_F(AppUpdaterTest, OffersOnlyAStrictlyNewerVersion) {
    struct Case {
        std::string offered;
        std::string current;
        bool update;
    };
    std::vector<Case> const cases = {
        {"1.0.1", "1.0.0", true},         {"2.0.0", "1.9.9", true},       {"v1.1.0", "1.0.0", true},
        {"1.0.0", "1.0.0-beta.1", true},  {"1.0.0", "1.0.0", false},      {"1.0.0+build.9", "1.0.0", false},
        {"0.9.0", "1.0.0", false},        {"1.0.0-rc.1", "1.0.0", false}, {"1.0.0-beta.10", "1.0.0-beta.9", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.offered + " over " + c.current);
        offer(c.offered);
        auto offered = updater(c.current).check();
        ASSERT_TRUE(offered) << offered.error();
        ASSERT_EQ(offered->has_value(), c.update);
        if (c.update) {
            // The version is reported in normalised form, so an offered "v1.1.0" is expected as
            // "1.1.0".
            EXPECT_EQ((*offered)->version, parse_semantic_version(c.offered).value().text());
            EXPECT_EQ((*offered)->notes, "Fixes");
            EXPECT_EQ((*offered)->download_url, m_server.url("/app.tar.gz"));
            // The parsed manifest is also handed back whole, so fields the updater does not
            // interpret stay reachable.
            EXPECT_EQ((*offered)->manifest["pub_date"], "2026-12-13T00:00:00Z");
        }
    }
}

TEST_F(AppUpdaterTest, NoContentIsNoUpdate) {
    // A 204 answer with no body is a successful check with nothing offered, not an error.
    m_server.set_status("/latest.json", 204);
    auto offered = updater().check();
    ASSERT_TRUE(offered) << offered.error();
    EXPECT_FALSE(offered->has_value());
}

TEST_F(AppUpdaterTest, AManifestWithoutANewerVersionIsReadNoFurther) {
    // Neither body has usable platforms, and the second has notes of the wrong type. Both still
    // give no update and no error: once the version is not newer than 1.0.0, the rest is not
    // checked.
    for (std::string const body : {R"({"version":"0.9.0"})", R"({"version":"1.0.0","notes":5,"platforms":[]})"}) {
        SCOPED_TRACE(body);
        m_server.serve("/latest.json", body);
        auto offered = updater("1.0.0").check();
        ASSERT_TRUE(offered) << offered.error();
        EXPECT_FALSE(offered->has_value());
    }
}

TEST_F(AppUpdaterTest, ManifestFailures) {
    struct Case {
        std::string name;
        std::string body;  // empty: the status alone
        int status;
        std::string error;  // a prefix
    };
    std::string const url = m_server.url("/app.tar.gz");
    // The "no url" case finds the 8 characters "url":"" in a built manifest and swaps them for
    // "url":1, making the url a number. The "no platform" case offers only another platform key,
    // so its error names this machine's key.
    std::vector<Case> const cases = {
        {"server error", "", 503, "Update check failed: HTTP status server error (503)"},
        {"missing", "", 404, "Update check failed: HTTP status client error (404)"},
        {"not JSON", "<html>", 200, "Invalid update manifest: "},
        {"duplicate key", R"({"version":"2.0.0","version":"3.0.0","platforms":{}})", 200, "Invalid update manifest: "},
        {"version not text", R"({"version":2,"platforms":{}})", 200,
         "Invalid update manifest: invalid type: number, expected a string"},
        {"no version", R"({"platforms":{}})", 200, "Invalid update manifest: missing field `version`"},
        {"not an object", R"(["2.0.0",{}])", 200, "Invalid update manifest: invalid type: array, expected struct UpdateManifest"},
        {"no platforms", R"({"version":"2.0.0"})", 200, "Invalid update manifest: missing field `platforms`"},
        {"platforms not an object", R"({"version":"2.0.0","platforms":[]})", 200,
         "Invalid update manifest: invalid type: array, expected an object"},
        {"entry not an object", R"({"version":"2.0.0","platforms":{")" + platform_key() + R"(":"x"}})", 200,
         "Invalid update manifest: invalid type: string, expected struct PlatformEntry"},
        {"no signature", R"({"version":"2.0.0","platforms":{")" + platform_key() + R"(":{"url":"https://x/"}}})", 200,
         "Invalid update manifest: missing field `signature`"},
        {"bad version", R"({"version":"2.0","platforms":{}})", 200, "Invalid update manifest: invalid version `2.0`"},
        {"no platform", R"({"version":"2.0.0","platforms":{"linux-sparc":{"url":"https://x/","signature":"s"}}})", 200,
         "The update 2.0.0 has no installer for " + platform_key()},
        {"no url", manifest("2.0.0", "", "s").replace(manifest("2.0.0", "", "s").find("\"url\":\"\""), 8, "\"url\":1"), 200,
         "Invalid update manifest: invalid type: number, expected a string"},
        {"notes not text", manifest("2.0.0", url, "s", Json{{"notes", 5}}), 200,
         "Invalid update manifest: invalid type: number, expected a string"},
    };
    // A case with an empty body sets only a status; any other serves its body with status 200. The
    // error must start with the expected text, which leaves room for varying reader text after
    // "Invalid update manifest: ".
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.body.empty()) {
            m_server.set_status("/latest.json", c.status);
        } else {
            m_server.serve("/latest.json", c.body);
        }
        auto offered = updater().check();
        ASSERT_FALSE(offered);
        EXPECT_TRUE(offered.error().starts_with(c.error)) << offered.error();
    }
    // A body one byte over kMaxManifestSize is refused by its size alone.
    m_server.serve("/latest.json", std::string(kMaxManifestSize + 1, ' '));
    EXPECT_EQ(updater().check().error(), "Update check failed: update response exceeds expected size");
}

TEST_F(AppUpdaterTest, RefusesInsecureConfiguration) {
    // An http endpoint and an empty key are both refused at build time, before any request is
    // made.
    auto http = config();
    http.endpoint = "http://127.0.0.1:1/latest.json";
    EXPECT_EQ(AppUpdater::build(http).error(), "Update checks require HTTPS.");
    auto keyless = config();
    keyless.public_key.clear();
    EXPECT_EQ(AppUpdater::build(keyless).error(), "Update signing key is not configured.");
    // With the trust anchor cleared the build succeeds, but the check then fails against the test
    // CA's certificate.
    auto system_store = config();
    system_store.trust_anchor.clear();
    offer("2.0.0");
    auto untrusted = AppUpdater::build(system_store).value().check();
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().starts_with("Update check failed: ")) << untrusted.error();
}

TEST_F(AppUpdaterTest, HttpsIsTheSchemeHoweverTheRestIsWritten) {
    // libcurl reads "HTTPS:/host/x" as "https://host/x": the check and the download both go there.
    auto one_slash = [](std::string const& url) { return "HTTPS:/" + url.substr(std::string_view("https://").size()); };
    m_server.serve("/latest.json",
                   manifest("2.0.0", one_slash(m_server.url("/app.tar.gz")), m_signer.signature_text(m_installer)));
    auto written = config();
    written.endpoint = one_slash(written.endpoint);
    auto app = AppUpdater::build(written);
    ASSERT_TRUE(app) << app.error();
    auto offered = app->check();
    ASSERT_TRUE(offered) << offered.error();
    ASSERT_TRUE(offered->has_value());
    // Empty callbacks are accepted. The download follows the same one-slash URL and must yield the
    // installer unchanged.
    auto bytes = app->download(**offered, {}, {});
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, m_installer);
}

// The progress lengths must add up to the installer size, each chunk must report the declared
// total, and the finish callback must run exactly once, after every chunk.
TEST_F(AppUpdaterTest, DownloadsVerifiesAndReportsProgress) {
    offer("2.0.0");
    auto app = updater();
    auto offered = app.check().value().value();
    std::uint64_t received = 0;
    std::vector<std::optional<std::uint64_t>> totals;
    int finished = 0;
    auto bytes = app.download(
        offered,
        [&](std::uint64_t length, std::optional<std::uint64_t> total) {
            EXPECT_EQ(finished, 0) << "no chunk after the finish";
            received += length;
            totals.push_back(total);
        },
        [&] { ++finished; });
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, m_installer);
    EXPECT_EQ(received, m_installer.size());
    EXPECT_FALSE(totals.empty());
    for (auto const& total : totals) EXPECT_EQ(total, m_installer.size());
    EXPECT_EQ(finished, 1);
    // Exactly two requests are expected: the manifest, then a single GET of the installer with no
    // Range header.
    auto const log = m_server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].path, "/app.tar.gz");
    EXPECT_EQ(log[1].range, "");
}

// Without a declared length, every progress call reports no total.
TEST_F(AppUpdaterTest, AnswerWithoutLengthReportsNoTotal) {
    m_server.set_declare_length("/app.tar.gz", false);
    offer("2.0.0");
    auto app = updater();
    std::vector<std::optional<std::uint64_t>> totals;
    auto bytes = app.download(app.check().value().value(),
                              [&](std::uint64_t, std::optional<std::uint64_t> total) { totals.push_back(total); }, {});
    ASSERT_TRUE(bytes) << bytes.error();
    for (auto const& total : totals) EXPECT_EQ(total, std::nullopt);
}

// A signature from another key fails only after the whole body has arrived. The finish callback
// still runs once, and the signature check then refuses the bytes.
TEST_F(AppUpdaterTest, BadSignatureIsRefusedAfterTheLastByte) {
    TestSigner stranger;
    m_server.serve("/latest.json", manifest("2.0.0", m_server.url("/app.tar.gz"), stranger.signature_text(m_installer)));
    auto app = updater();
    int finished = 0;
    auto bytes = app.download(app.check().value().value(), {}, [&] { ++finished; });
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(bytes.error().starts_with("Update signature check failed: ")) << bytes.error();
    EXPECT_EQ(finished, 1);

    // A corrupted body with the right signature fails the same way.
    m_server.set_fault("/app.tar.gz", tavrelin_test::RangeFault::CorruptBody);
    // The manifest is signed over the true installer, so it is the altered body that fails the
    // check.
    offer("2.0.0");
    auto corrupted = app.download(app.check().value().value(), {}, {});
    ASSERT_FALSE(corrupted);
    EXPECT_TRUE(corrupted.error().starts_with("Update signature check failed: ")) << corrupted.error();
}

TEST_F(AppUpdaterTest, OversizeDownloadIsRefusedEarly) {
    offer("2.0.0");
    auto small = config();
    // The limit is 299,999 bytes, one under the installer. The declared length of 300,000 exceeds
    // it, so the download is refused before any progress call.
    small.max_download = m_installer.size() - 1;
    auto app = AppUpdater::build(small).value();
    std::uint64_t received = 0;
    auto bytes = app.download(app.check().value().value(),
                              [&](std::uint64_t length, std::optional<std::uint64_t>) { received += length; }, {});
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "Update download exceeds the size limit of " + std::to_string(m_installer.size() - 1) + " bytes");
    EXPECT_EQ(received, 0u) << "refused at the declared length, before any byte is handed on";

    // Without a declared length it stops as soon as the bytes pass the bound.
    m_server.set_declare_length("/app.tar.gz", false);
    // With the length undeclared, refusal comes only once the received bytes pass 299,999.
    auto undeclared = app.download(app.check().value().value(), {}, {});
    ASSERT_FALSE(undeclared);
    EXPECT_TRUE(undeclared.error().starts_with("Update download exceeds the size limit")) << undeclared.error();
}

// Downloads here go through a spool folder. After a refused download, and after each good one, the
// folder must hold no file.
TEST_F(AppUpdaterTest, ADownloadGoesToItsSpoolAsItArrivesAndLeavesNoFile) {
    tavrelin_updater_test::TempDir temp;
    auto const folder = temp.path() / "updater";
    auto spooled = config();
    spooled.spool_folder = folder;
    // The limit is 48 MiB (50,331,648 bytes), one MiB under the 49 MiB body served at /endless.
    spooled.max_download = 48u << 20;
    auto app = AppUpdater::build(spooled).value();
    auto no_files = [&] { return std::filesystem::is_empty(folder); };

    // A body without a declared length that runs past the limit: refused there, having held
    // nothing of it in memory.
    std::vector<std::uint8_t> endless(49u << 20, 0x5a);
    m_server.serve("/endless", endless);
    m_server.set_declare_length("/endless", false);
    // The manifest's signature is over m_installer; this download ends at the size limit, as the
    // expected error shows.
    offer("2.0.0", "/endless");
    auto offered = app.check().value().value();
    // Peak resident memory is reset just before the download, so the growth covers this download
    // and the server's copies.
    test_env::reset_peak_resident();
    auto const before = test_env::peak_resident_kib();
    auto refused = app.download(offered, {}, {});
    auto const growth_mib = test_env::growth_mib(before, test_env::peak_resident_kib());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Update download exceeds the size limit of " + std::to_string(48u << 20) + " bytes");
    // The loopback server in this process makes two copies of the 49 MiB it serves; the client
    // adds little to them.
    if (!test_env::kAddressSanitizer) {
        // The bound is 2 × 49 + 16 = 114 MiB: the server's two copies plus 16 MiB for the client.
        // It is not checked in AddressSanitizer builds.
        EXPECT_LT(growth_mib, 2 * 49u + 16u) << "the body was collected in memory";
    }
    std::printf("[figure] peak growth for 48 MiB received without a length (98 MiB of it the server's copies): %llu MiB\n",
                static_cast<unsigned long long>(growth_mib));
    EXPECT_TRUE(no_files());

    // The real installer, declared or not, arrives whole and verified.
    for (bool declared : {true, false}) {
        SCOPED_TRACE(declared);
        m_server.set_declare_length("/app.tar.gz", declared);
        offer("2.0.0");
        auto bytes = app.download(app.check().value().value(), {}, {});
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_EQ(*bytes, m_installer);
        EXPECT_TRUE(no_files());
    }
}

// The redirects chain /hop1 → … → /hop5 → /app.tar.gz. Starting at /hop2 takes four redirects and
// succeeds; starting at /hop1 takes five and fails before the installer is requested.
TEST_F(AppUpdaterTest, RedirectChainsOfTheDownload) {
    RangeServer plain;
    plain.serve("/app.tar.gz", m_installer);
    for (int i = 1; i <= 5; ++i)
        m_server.set_redirect("/hop" + std::to_string(i), 302,
                              m_server.url(i == 5 ? "/app.tar.gz" : "/hop" + std::to_string(i + 1)));
    // A redirect from HTTPS to the plain server must be refused before the plain server sees any
    // request.
    m_server.set_redirect("/to-http", 301, plain.url("/app.tar.gz"));
    auto app = updater();

    offer("2.0.0", "/hop2");  // four redirects
    auto four = app.download(app.check().value().value(), {}, {});
    ASSERT_TRUE(four) << four.error();
    EXPECT_EQ(*four, m_installer);

    offer("2.0.0", "/hop1");  // five redirects
    m_server.clear_requests();
    auto five = app.download(app.check().value().value(), {}, {});
    ASSERT_FALSE(five);
    EXPECT_TRUE(five.error().starts_with("Update download failed: ")) << five.error();
    for (auto const& request : m_server.requests()) EXPECT_NE(request.path, "/app.tar.gz");

    offer("2.0.0", "/to-http");
    auto to_http = app.download(app.check().value().value(), {}, {});
    ASSERT_FALSE(to_http);
    EXPECT_TRUE(to_http.error().starts_with("Update download failed: ")) << to_http.error();
    EXPECT_TRUE(plain.requests().empty());

    // A manifest that names an http URL directly is refused with its own text, again before any
    // request to the plain server.
    m_server.serve("/latest.json", manifest("2.0.0", plain.url("/app.tar.gz"), m_signer.signature_text(m_installer)));
    auto http = app.download(app.check().value().value(), {}, {});
    ASSERT_FALSE(http);
    EXPECT_EQ(http.error(), "Update downloads require HTTPS.");
    EXPECT_TRUE(plain.requests().empty());
}

// The server stalls the body. With a 500 ms timeout the download fails, and the finish callback
// never runs because the body never completes.
TEST_F(AppUpdaterTest, StalledDownloadEndsAtTheTimeOut) {
    m_server.set_fault("/app.tar.gz", tavrelin_test::RangeFault::Stall);
    offer("2.0.0");
    auto quick = config();
    quick.timeout = std::chrono::milliseconds(500);
    auto app = AppUpdater::build(quick).value();
    int finished = 0;
    auto bytes = app.download(app.check().value().value(), {}, [&] { ++finished; });
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(bytes.error().starts_with("Update download failed: ")) << bytes.error();
    EXPECT_EQ(finished, 0);
}

// A 500 on the installer becomes an error naming the status class and code.
TEST_F(AppUpdaterTest, FailedDownloadStatusIsAnError) {
    m_server.set_status("/app.tar.gz", 500);
    offer("2.0.0");
    auto app = updater();
    auto bytes = app.download(app.check().value().value(), {}, {});
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "Update download failed: HTTP status server error (500)");
}

}  // namespace
}  // namespace tavrelin_updater
