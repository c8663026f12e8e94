// The transfer of an offered installer against the loopback HTTPS server: the progress record and
// its events, the choice of the block map, the incremental path with its fallback to the signed
// full download, and the installer cache.
#include "src/updates/update_transfer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/fs/atomic_file.h"
#include "core/runtime/clock.h"
#include "core/runtime/runtime.h"
#include "native/updater/plan.h"
#include "native/updater/digest.h"
#include "tests/support/range_server.h"
#include "tests/support/test_ca.h"
#include "tests/updater/test_data.h"
#include "tests/updater/test_signer.h"

namespace update_transfer {
namespace {

using tavrelin_core::Json;
using tavrelin_test::RangeFault;
using tavrelin_test::RangeServer;
using tavrelin_test::TestCa;
using tavrelin_updater_test::TempDir;
using tavrelin_updater_test::TestSigner;

// One test CA for the whole test binary, made on first use; every RangeServer here and the trust
// anchor in the settings use it, so the servers' certificates verify.
TestCa& ca() {
    static TestCa s_ca;
    return s_ca;
}

// Copies the bytes one char each, for comparing with file contents and for atomic_replace.
std::string text_of(std::vector<std::uint8_t> const& bytes) { return {bytes.begin(), bytes.end()}; }

// Builds the payload the callbacks send, with keys in the record's order; a missing total becomes
// JSON null.
Json event(std::uint64_t downloaded, std::optional<std::uint64_t> total, char const* stage) {
    return Json{{"downloaded", downloaded}, {"total", total ? Json(*total) : Json(nullptr)}, {"stage", stage}};
}

// Key order is checked through the serialized text, which Json equality alone would not show.
TEST(UpdateDownloadProgress, JsonKeepsItsKeyOrder) {
    EXPECT_EQ(tavrelin_core::to_json_text(to_json({})), R"({"downloaded":0,"total":null,"stage":"downloading"})");
    EXPECT_EQ(tavrelin_core::to_json_text(to_json({7, 9, UpdateDownloadStage::Ready})),
              R"({"downloaded":7,"total":9,"stage":"ready"})");
}

TEST(UpdateDownloadProgress, CallbacksKeepOneRecord) {
    std::vector<Json> events;
    auto callbacks = update_download_callbacks([&](Json payload) { events.push_back(std::move(payload)); });
    callbacks.on_chunk(10, std::nullopt);            // total unknown: stays null
    callbacks.on_chunk(5, 100);                      // total known
    callbacks.on_chunk(5, std::nullopt);             // an unknown total keeps the known one
    callbacks.on_chunk(0, 0);                        // the reset
    callbacks.on_chunk(0, 50);                       // zero bytes with another total adds nothing
    callbacks.on_chunk(UINT64_MAX, std::nullopt);    // saturates
    callbacks.on_chunk(1, std::nullopt);
    callbacks.on_finish();
    callbacks.on_finish();  // the record is no longer held: nothing more is sent
    // Nine calls give eight events: every on_chunk sends one, the first on_finish sends verifying,
    // and the second sends nothing; the chunk of 1 after the saturated count leaves it at
    // UINT64_MAX.
    std::vector<Json> const expected = {
        event(10, std::nullopt, "downloading"), event(15, 100, "downloading"), event(20, 100, "downloading"),
        event(0, 0, "downloading"),             event(0, 50, "downloading"),   event(UINT64_MAX, 50, "downloading"),
        event(UINT64_MAX, 50, "downloading"),   event(UINT64_MAX, 50, "verifying"),
    };
    EXPECT_EQ(events, expected);
}

// The second record does not inherit the first one's 10 of 10: its first chunk reports 3 with a
// null total.
TEST(UpdateDownloadProgress, EachCallOfTheMakerHasAFreshRecord) {
    std::vector<Json> events;
    auto first = update_download_callbacks([&](Json payload) { events.push_back(std::move(payload)); });
    first.on_chunk(10, 10);
    auto second = update_download_callbacks([&](Json payload) { events.push_back(std::move(payload)); });
    second.on_chunk(3, std::nullopt);
    EXPECT_EQ(events.back(), event(3, std::nullopt, "downloading"));
}

// Only a text value under "pubkey" counts; an empty object, a number, null, a null block and an
// array all give the same error text.
TEST(PublicKey, IsTheUpdaterBlocksTextOnly) {
    EXPECT_EQ(public_key(Json{{"pubkey", "abc"}}).value(), "abc");
    for (auto const& block : {Json::object(), Json{{"pubkey", 5}}, Json{{"pubkey", nullptr}}, Json(nullptr),
                              Json::array()}) {
        auto key = public_key(block);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), "Update signing key is not configured.");
    }
}

// block_map looks for a platforms entry whose url equals the download URL and uses that entry's
// map, and uses the top-level "blockmap" only when no entry matches. A reference without a sha256,
// or with a url that does not parse, gives none. In the key-order case entry "a" wins although "z"
// is written first, so entries are visited in the object's key order.
TEST(BlockMapChoice, FollowsTheMatchingEntryThenTheTopLevel) {
    Json const map_a = {{"url", "https://h/a.json"}, {"sha256", "aa"}};
    Json const map_b = {{"url", "https://h/b.json"}, {"sha256", "bb"}};
    Json const top = {{"url", "https://h/top.json"}, {"sha256", "tt"}};
    std::string const url = "https://h/app.tar.gz";
    struct Case {
        char const* name;
        Json manifest;
        std::optional<std::string> chosen;  // the reference's url
    };
    std::vector<Case> const cases = {
        {"matching entry", {{"platforms", {{"linux-x86_64", {{"url", url}, {"blockmap", map_a}}}}}, {"blockmap", top}},
         "https://h/a.json"},
        {"matching entry without a map: none, not the top level",
         {{"platforms", {{"linux-x86_64", {{"url", url}}}}}, {"blockmap", top}}, std::nullopt},
        {"no matching entry: the top level",
         {{"platforms", {{"linux-x86_64", {{"url", url + "?x"}, {"blockmap", map_a}}}}}, {"blockmap", top}},
         "https://h/top.json"},
        {"first match in key order", {{"platforms", {{"z", {{"url", url}, {"blockmap", map_b}}}, {"a", {{"url", url}, {"blockmap", map_a}}}}}},
         "https://h/a.json"},
        {"no platforms object", {{"blockmap", top}}, "https://h/top.json"},
        {"platforms not an object", {{"platforms", Json::array()}, {"blockmap", top}}, "https://h/top.json"},
        {"url not a text in the entry", {{"platforms", {{"l", {{"url", 5}, {"blockmap", map_a}}}}}, {"blockmap", top}},
         "https://h/top.json"},
        {"unreadable reference", {{"blockmap", {{"url", "https://h/m.json"}}}}, std::nullopt},
        {"url that does not parse", {{"blockmap", {{"url", "not a url"}, {"sha256", "x"}}}}, std::nullopt},
        {"no map anywhere", {{"version", "1"}}, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        tavrelin_updater::OfferedUpdate update;
        update.download_url = url;
        update.manifest = c.manifest;
        auto reference = block_map(update);
        // Presence must agree before the chosen url is compared.
        ASSERT_EQ(reference.has_value(), c.chosen.has_value());
        if (reference) {
            EXPECT_EQ(reference->url, *c.chosen);
        }
    }
}

// An installer v1 (cached) and v2 (offered): v2 is v1 with a few changed bytes and an insertion.
class TransferTest : public testing::Test {
public:
    // v1 is 3 << 20 = 3,145,728 seeded pseudo-random bytes. v2 flips 300 bytes at offset 1,500,000
    // and then inserts 7,000 bytes at 700,000, so the flipped bytes sit at 1,507,000 in v2 and
    // everything after the insertion is shifted. The server holds v2 and its map, and the cache
    // starts as v1, so a default run can go incremental.
    TransferTest() : m_server(ca()) {
        m_old = tavrelin_updater_test::xorshift_bytes(3 << 20, 5);
        m_new = m_old;
        for (std::size_t i = 0; i < 300; ++i) m_new[1'500'000 + i] ^= 0x33;
        auto const inserted = tavrelin_updater_test::xorshift_bytes(7'000, 77);
        m_new.insert(m_new.begin() + 700'000, inserted.begin(), inserted.end());
        // The map is computed from v2, so planning it against the cached v1 finds the inserted and
        // flipped regions missing.
        m_map_json = tavrelin_updater::block_map_json(tavrelin_updater::make_block_map(m_new));
        m_server.serve("/v2/map.json", m_map_json);
        m_server.serve("/v2/app.tar.gz", m_new);
        m_cache = m_temp.path() / "cache" / "updater" / "bundle";
        m_settings.cache_path = m_cache;
        // The key the transfer reads from the updater block is the test signer's, the same key
        // that made the offered signature.
        m_settings.updater_block = Json{{"pubkey", m_signer.key_text()}};
        m_settings.trust_anchor = ca().ca_file();
        write_cache(m_old);
    }

    // Creates the cache's parent folders and replaces the file atomically; a failed ASSERT here
    // ends only this helper, not the calling test.
    void write_cache(std::vector<std::uint8_t> const& bytes) {
        std::filesystem::create_directories(m_cache.parent_path());
        ASSERT_TRUE(tavrelin_core::atomic_replace(m_cache, text_of(bytes)).has_value());
    }

    // An offer of v2 signed by the test signer, with a manifest entry for the current platform
    // carrying the download URL and signature; an empty url means the server's v2 path, and a null
    // reference leaves the entry without a block map.
    tavrelin_updater::OfferedUpdate offered(Json reference, std::string url = "") const {
        tavrelin_updater::OfferedUpdate update;
        update.version = "2.0.0";
        update.download_url = url.empty() ? m_server.url("/v2/app.tar.gz") : url;
        update.signature = m_signer.signature_text(m_new);
        update.manifest = {{"version", "2.0.0"},
                           {"platforms", {{tavrelin_updater::platform_key(), {{"url", update.download_url},
                                                                              {"signature", update.signature}}}}}};
        if (!reference.is_null()) update.manifest["platforms"][tavrelin_updater::platform_key()]["blockmap"] = reference;
        return update;
    }
    // Points at the map on the test server and carries the digest of the exact map text served, so
    // it verifies unless a case alters either part.
    Json reference(std::string const& path = "/v2/map.json") const {
        return {{"url", m_server.url(path)}, {"sha256", tavrelin_updater::digest(m_map_json)}};
    }

    // An updater with the same key and trust anchor as the settings; build must succeed here.
    tavrelin_updater::AppUpdater updater() const {
        tavrelin_updater::UpdaterConfig config;
        config.endpoint = m_server.url("/latest.json");
        config.current_version = "1.0.0";
        config.public_key = m_signer.key_text();
        config.trust_anchor = ca().ca_file();
        return tavrelin_updater::AppUpdater::build(config).value();
    }

    // Runs the transfer, keeping the events and what went to standard error.
    Result<std::vector<std::uint8_t>> run(tavrelin_updater::OfferedUpdate const& update) {
        // Capture starts before download so the fallback and cache lines are caught, and ends
        // right after it.
        testing::internal::CaptureStderr();
        auto result = download(m_settings, m_runtime, updater(), update,
                               update_download_callbacks([this](Json payload) { m_events.push_back(std::move(payload)); }));
        m_stderr = testing::internal::GetCapturedStderr();
        return result;
    }

    // Each request as its path, followed by a space and its Range header when one was sent, such
    // as "/v2/app.tar.gz bytes=0-99".
    std::vector<std::string> paths_requested() const {
        std::vector<std::string> paths;
        for (auto const& request : m_server.requests()) paths.push_back(request.path + (request.range.empty() ? "" : " " + request.range));
        return paths;
    }
    std::string cache_text() const {
        std::ifstream in(m_cache, std::ios::binary);
        if (!in) return "<none>";
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Checks the full path's events: the reset, chunks adding up to the size with `total`, verifying.
    void expect_full_events(std::size_t from, std::uint64_t total) const {
        // Needs the reset plus at least one event after it. The loop stops before the last event,
        // which is verifying; each downloaded count must grow strictly and total must equal the
        // given value, which is 0 when the server declared no length.
        ASSERT_GT(m_events.size(), from + 1);
        EXPECT_EQ(m_events[from], event(0, 0, "downloading")) << "the full path starts with the reset";
        std::uint64_t sum = 0;
        for (std::size_t i = from + 1; i + 1 < m_events.size(); ++i) {
            auto const downloaded = m_events[i]["downloaded"].get<std::uint64_t>();
            EXPECT_GT(downloaded, sum);
            sum = downloaded;
            EXPECT_EQ(m_events[i]["total"], total) << "never null";
            EXPECT_EQ(m_events[i]["stage"], "downloading");
        }
        EXPECT_EQ(m_events.back(), event(m_new.size(), total, "verifying"));
    }

    tavrelin_core::Runtime m_runtime{2};  // runs the stop of an attempt past its bound
    // Holds the cache tree, which the cache tests replace with folders, files and links.
    TempDir m_temp;
    RangeServer m_server;
    TestSigner m_signer;
    std::vector<std::uint8_t> m_old, m_new;
    std::string m_map_json;
    std::filesystem::path m_cache;
    TransferSettings m_settings;
    // Collects the payloads of a run; PathSelection clears it for each case.
    std::vector<Json> m_events;
    std::string m_stderr;
};

// The expected requests and events come from planning the map against v1 here: the map first, then
// one request per missing range with an inclusive Range end (end - 1). The first event carries
// plan.fetch_bytes as total before any byte arrives, each range adds its length, and verifying
// reports fetch_bytes rather than the installer size.
TEST_F(TransferTest, IncrementalPathFetchesOnlyTheMissingRanges) {
    auto bytes = run(offered(reference()));
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, m_new);
    EXPECT_EQ(m_stderr, "");
    auto const plan = tavrelin_updater::plan(tavrelin_updater::parse_block_map(m_map_json).value(), m_old).value();
    ASSERT_FALSE(plan.missing_ranges.empty());
    std::vector<std::string> expected_paths = {"/v2/map.json"};
    std::vector<Json> expected_events = {event(0, plan.fetch_bytes, "downloading")};
    std::uint64_t downloaded = 0;
    for (auto const& [start, end] : plan.missing_ranges) {
        expected_paths.push_back("/v2/app.tar.gz bytes=" + std::to_string(start) + "-" + std::to_string(end - 1));
        downloaded += end - start;
        expected_events.push_back(event(downloaded, plan.fetch_bytes, "downloading"));
    }
    expected_events.push_back(event(plan.fetch_bytes, plan.fetch_bytes, "verifying"));
    EXPECT_EQ(paths_requested(), expected_paths);
    EXPECT_EQ(m_events, expected_events);
    EXPECT_LT(plan.fetch_bytes * 10, m_new.size()) << "a small change fetches under a tenth";
    EXPECT_EQ(cache_text(), text_of(m_new)) << "the new installer is the next base";
}

// With no cache there is nothing to plan against, so even the map is not requested.
TEST_F(TransferTest, FirstDownloadWithoutCacheGoesStraightToTheFullDownload) {
    std::filesystem::remove(m_cache);
    auto bytes = run(offered(reference()));
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, m_new);
    EXPECT_EQ(m_stderr, "") << "no message";
    EXPECT_EQ(paths_requested(), std::vector<std::string>{"/v2/app.tar.gz"});
    expect_full_events(0, m_new.size());
    EXPECT_EQ(cache_text(), text_of(m_new)) << "cached afterwards";
}

// The 404 ends the incremental attempt before any progress, so the full path's reset is the very
// first event.
TEST_F(TransferTest, MissingBlockMapFallsBackWithTheLine) {
    m_server.set_status("/v2/map.json", 404);
    auto bytes = run(offered(reference()));
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, m_new);
    EXPECT_EQ(m_stderr, "Tavrelin incremental download unavailable; using a signed full download.\n");
    EXPECT_EQ(paths_requested(), (std::vector<std::string>{"/v2/map.json", "/v2/app.tar.gz"}));
    expect_full_events(0, m_new.size());
    EXPECT_EQ(cache_text(), text_of(m_new));
}

TEST_F(TransferTest, FailureAfterSomeRangesRestartsTheEventsAtZero) {
    m_server.set_fault("/v2/app.tar.gz", RangeFault::CorruptBody);
    // The range answers are corrupted and so the rebuilt installer fails its digest; the full answer
    // would be too, so it is served right once the incremental attempt has used the ranges.
    auto update = offered(reference());
    testing::internal::CaptureStderr();
    // The reset is sent before the full request, so turning the fault off on seeing it leaves only
    // the range answers corrupted.
    auto result = download(m_settings, m_runtime, updater(), update, update_download_callbacks([&](Json payload) {
                               // The reset marks the start of the full path: serve the file right from then on.
                               if (payload == event(0, 0, "downloading")) m_server.set_fault("/v2/app.tar.gz", RangeFault::None);
                               m_events.push_back(std::move(payload));
                           }));
    m_stderr = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, m_new);
    EXPECT_EQ(m_stderr, "Tavrelin incremental download unavailable; using a signed full download.\n");
    // The reset is found by value; more than one event before it, with a nonzero planned total and
    // no verifying, shows the incremental events came before the restart at zero.
    auto const reset = std::find(m_events.begin(), m_events.end(), event(0, 0, "downloading"));
    ASSERT_NE(reset, m_events.end());
    ASSERT_GT(reset - m_events.begin(), 1) << "the incremental events came first";
    EXPECT_GT(m_events.front()["total"].get<std::uint64_t>(), 0u);
    for (auto it = m_events.begin(); it != reset; ++it) EXPECT_EQ((*it)["stage"], "downloading") << "no verifying before";
    expect_full_events(static_cast<std::size_t>(reset - m_events.begin()), m_new.size());
    EXPECT_EQ(cache_text(), text_of(m_new));
}

// With no declared length the total stays 0 in every event, verifying included, and is never null.
TEST_F(TransferTest, AnswerWithoutLengthKeepsTheTotalAtZero) {
    std::filesystem::remove(m_cache);
    m_server.set_declare_length("/v2/app.tar.gz", false);
    auto bytes = run(offered(reference()));
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, m_new);
    expect_full_events(0, 0);
}

// 24 MiB and a null reference: no map, so the run goes straight to the full download.
TEST_F(TransferTest, LargeDownloadSendsFewEvents) {
    std::filesystem::remove(m_cache);
    m_new = tavrelin_updater_test::xorshift_bytes(24 << 20, 3);
    m_server.serve("/v2/app.tar.gz", m_new);
    auto bytes = run(offered(Json(nullptr)));
    ASSERT_TRUE(bytes) << bytes.error();
    // The reset, one event per at least kProgressStep bytes (the last may be smaller), verifying.
    EXPECT_LE(m_events.size(), m_new.size() / tavrelin_updater::kProgressStep + 3);
    // Starts with the gap between events 1 and 2, the reset being event 0; the last chunk and
    // verifying are left out, since the last chunk may be shorter than kProgressStep.
    for (std::size_t i = 2; i + 2 < m_events.size(); ++i)
        EXPECT_GE(m_events[i]["downloaded"].get<std::uint64_t>() - m_events[i - 1]["downloaded"].get<std::uint64_t>(),
                  tavrelin_updater::kProgressStep);
    expect_full_events(0, m_new.size());
}

// Each case gives the offer, an optional preparation, the expected error prefix and the requested
// paths; the flags set which standard error line appears and how the events open.
TEST_F(TransferTest, PathSelection) {
    struct Case {
        char const* name;
        std::function<tavrelin_updater::OfferedUpdate(TransferTest&)> update;
        std::function<void(TransferTest&)> prepare;
        std::string error;                    // empty: succeeds
        std::vector<std::string> paths;       // requested, ranges left out
        bool line = false;                    // the fallback line on standard error
        bool incremental = false;             // the first event names the planned total
        bool cache_line = false;              // the cache line on standard error
    };
    auto const plain = [](TransferTest& t) { return t.offered(t.reference()); };
    std::vector<Case> const cases = {
        {"http download URL: refused, no event, no request",
         [](TransferTest& t) { return t.offered(t.reference(), "http://127.0.0.1:" + std::to_string(t.m_server.port()) + "/v2/app.tar.gz"); },
         {}, "Update downloads require HTTPS.", {}},
        {"HTTP download URL in capitals is http too",
         [](TransferTest& t) { return t.offered(t.reference(), "HTTP://127.0.0.1:" + std::to_string(t.m_server.port()) + "/v2/app.tar.gz"); },
         {}, "Update downloads require HTTPS.", {}},
        {"http block map: full download without a message",
         [](TransferTest& t) {
             // A plain-http map gives a full download with no map request and no fallback line.
             return t.offered(Json{{"url", "http://127.0.0.1:" + std::to_string(t.m_server.port()) + "/v2/map.json"},
                                   {"sha256", tavrelin_updater::digest(t.m_map_json)}});
         },
         {}, "", {"/v2/app.tar.gz"}},
        {"platform entry without a map while the top level has one: full",
         [](TransferTest& t) {
             // The platform entry matches the download URL and has no map, so the top-level map is
             // not used.
             auto update = t.offered(Json(nullptr));
             update.manifest["blockmap"] = t.reference();
             return update;
         },
         {}, "", {"/v2/app.tar.gz"}},
        {"top-level map with no matching entry: incremental",
         [](TransferTest& t) {
             // Pointing the entry at another URL leaves no matching entry, so the top-level map is
             // used.
             auto update = t.offered(Json(nullptr));
             update.manifest["platforms"][tavrelin_updater::platform_key()]["url"] = "https://elsewhere/x";
             update.manifest["blockmap"] = t.reference();
             return update;
         },
         {}, "", {"/v2/map.json", "/v2/app.tar.gz"}, false, true},
        {"matching entry's map: incremental", plain, {}, "", {"/v2/map.json", "/v2/app.tar.gz"}, false, true},
        {"missing key with a cache and a map: fatal before any request", plain,
         [](TransferTest& t) { t.m_settings.updater_block = Json::object(); }, "Update signing key is not configured.", {}},
        {"missing key without a cache: does not matter", plain,
         [](TransferTest& t) {
             // Without a cache there is no incremental attempt, so the missing key is never
             // needed.
             t.m_settings.updater_block = Json::object();
             std::filesystem::remove(t.m_cache);
         },
         "", {"/v2/app.tar.gz"}},
        {"missing key without a map: does not matter", [](TransferTest& t) { return t.offered(Json(nullptr)); },
         [](TransferTest& t) { t.m_settings.updater_block = Json::object(); }, "", {"/v2/app.tar.gz"}},
        {"no cache folder known: full, nothing cached", plain,
         [](TransferTest& t) { t.m_settings.cache_path.clear(); }, "", {"/v2/app.tar.gz"}},
        {"cache is a folder: full without a message", plain,
         [](TransferTest& t) {
             // A folder at the cache path: no incremental attempt and no fallback line, but the
             // installer cannot be saved there, so the cache line appears.
             std::filesystem::remove(t.m_cache);
             std::filesystem::create_directories(t.m_cache);
         },
         "", {"/v2/app.tar.gz"}, false, false, true},
        {"map digest differs: fallback with the line",
         [](TransferTest& t) {
             auto ref = t.reference();
             // Sixty-four zeros differ from the map's real digest: the map is fetched and refused,
             // and the full download follows with the line.
             ref["sha256"] = std::string(64, '0');
             return t.offered(ref);
         },
         {}, "", {"/v2/map.json", "/v2/app.tar.gz"}, true},
        {"cached installer unrelated: refused plan, fallback", plain,
         [](TransferTest& t) { t.write_cache(tavrelin_updater_test::xorshift_bytes(1 << 20, 999)); }, "",
         {"/v2/map.json", "/v2/app.tar.gz"}, true},
        {"ranges ignored by the server: fallback", plain,
         [](TransferTest& t) { t.m_server.set_fault("/v2/app.tar.gz", RangeFault::IgnoreRange); }, "",
         {"/v2/map.json", "/v2/app.tar.gz", "/v2/app.tar.gz"}, true},
        {"bad signature: the full download's error", [](TransferTest& t) {
             auto update = t.offered(Json(nullptr));
             // A fresh TestSigner signs with another key, so the full download's signature check
             // fails; only the error's prefix is compared.
             update.signature = TestSigner().signature_text(t.m_new);
             return update;
         },
         {}, "Update signature check failed:", {"/v2/app.tar.gz"}},
    };
    // Each case resets the server's requests and fault, the events, the cache path and the signing
    // key, and rewrites the cache as v1, so no case depends on the one before.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TransferTest& t = *this;
        m_server.clear_requests();
        m_server.set_fault("/v2/app.tar.gz", RangeFault::None);
        m_events.clear();
        m_settings.cache_path = m_cache;
        m_settings.updater_block = Json{{"pubkey", m_signer.key_text()}};
        std::filesystem::remove_all(m_cache);
        write_cache(m_old);
        if (c.prepare) c.prepare(t);
        auto result = run(c.update(t));
        // A ranged request for the same path as the previous entry is dropped, while an unranged
        // request is always listed; in the ignored-ranges case the ranged attempt and the full
        // download therefore appear as two entries.
        std::vector<std::string> paths;
        for (auto const& request : m_server.requests())
            if (paths.empty() || paths.back() != request.path || request.range.empty()) paths.push_back(request.path);
        EXPECT_EQ(paths, c.paths);
        EXPECT_EQ(m_stderr, c.line         ? std::string(kIncrementalUnavailable) + "\n"
                            : c.cache_line ? std::string(kCacheNotRetained) + "\n"
                                           : "");
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(*result, m_new);
            ASSERT_FALSE(m_events.empty());
            // Incremental runs open with the planned total, and full runs without a fallback open
            // with the reset; fallback runs are not checked here because their incremental events
            // come first.
            if (c.incremental) {
                EXPECT_NE(m_events.front(), event(0, 0, "downloading"));
            } else if (!c.line) {
                EXPECT_EQ(m_events.front(), event(0, 0, "downloading"));
            }
        } else {
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
            // The HTTPS refusal and the missing signing key both end the run before any progress
            // event is sent.
            if (c.error == "Update downloads require HTTPS." || c.error == kNoSigningKey) {
                EXPECT_TRUE(m_events.empty());
            }
        }
    }
}

TEST_F(TransferTest, IncrementalAttemptPastItsBoundFallsBack) {
    // The block map (on a server of its own, which the stall keeps busy) never finishes arriving;
    // the bound, on a clock the test moves, ends the attempt.
    RangeServer map_server(ca());
    map_server.serve("/map.json", m_map_json);
    map_server.set_fault("/map.json", RangeFault::Stall);
    auto const clock = std::make_shared<tavrelin_core::ManualClock>();
    m_settings.clock = clock;
    auto const bound = m_settings.incremental_bound;
    m_settings.request_timeout = bound * 2;  // only the bound can end the stalled request
    std::size_t waiting_short_of_the_bound = 0;
    // Once one sleeper waits on the clock, the time is moved to one nanosecond short of the bound
    // and the sleepers are counted; a count of 1 there shows nothing ended early, and the last
    // nanosecond then ends the attempt.
    std::jthread time([&](std::stop_token stop) {
        // Once the attempt waits on its bound: just short of it nothing ends, at it the attempt does.
        if (!clock->wait_for_sleepers(1, stop)) return;
        clock->advance(bound - std::chrono::nanoseconds(1));
        waiting_short_of_the_bound = clock->sleepers();
        clock->advance(std::chrono::nanoseconds(1));
    });
    auto bytes = run(offered(Json{{"url", map_server.url("/map.json")}, {"sha256", tavrelin_updater::digest(m_map_json)}}));
    // Stopping before join lets the thread return if it is still waiting for a sleeper.
    time.request_stop();
    time.join();
    EXPECT_EQ(waiting_short_of_the_bound, 1u);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, m_new);
    EXPECT_EQ(m_stderr, std::string(kIncrementalUnavailable) + "\n");
    expect_full_events(0, m_new.size());
}

TEST_F(TransferTest, CacheThatCannotBeWrittenStillGivesTheInstaller) {
    // The cache folder's parent is a file: nothing can be created there.
    auto const blocked = m_temp.path() / "blocked";
    // A regular file named blocked makes every folder beneath it impossible to create.
    ASSERT_TRUE(tavrelin_core::atomic_replace(blocked, "file").has_value());
    m_settings.cache_path = blocked / "updater" / "bundle";
    auto bytes = run(offered(reference()));
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, m_new);
    // Only the cache line appears: the cache cannot be read, so the run goes straight to the full
    // download, and the failed write does not fail the transfer.
    EXPECT_EQ(m_stderr, "Tavrelin could not retain the installer for a future incremental download.\n");
}

TEST_F(TransferTest, ACacheFolderLinkedOutsideIsNeitherReadNorWrittenThrough) {
    // The outside folder holds an old installer where the cache would be: it is not used as the
    // delta's base, and the verified installer is not written there.
    auto const outside = m_temp.path() / "outside";
    std::filesystem::create_directories(outside);
    ASSERT_TRUE(tavrelin_core::atomic_replace(outside / "bundle", text_of(m_old)).has_value());
    std::filesystem::remove_all(m_cache.parent_path());
    // The cache's parent folder becomes a symlink to outside; the run reports both the fallback
    // line and the cache line, and outside keeps its one file with the old installer text.
    std::filesystem::create_directory_symlink(outside, m_cache.parent_path());
    auto bytes = run(offered(reference()));
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, m_new);
    EXPECT_EQ(m_stderr, std::string(kIncrementalUnavailable) + "\n" + std::string(kCacheNotRetained) + "\n");
    EXPECT_EQ(tavrelin_core::read_file(outside / "bundle").value(), text_of(m_old));
    std::size_t entries = 0;
    for ([[maybe_unused]] auto const& entry : std::filesystem::directory_iterator(outside)) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(TransferTest, FailedCacheReplaceKeepsTheEarlierCache) {
    // A folder at the temporary file's place cannot happen; a cache path that is a non-empty folder
    // cannot be renamed over: the earlier content of the folder stays.
    std::filesystem::remove(m_cache);
    // A non-empty folder at the cache path, which the replace cannot rename a file over.
    std::filesystem::create_directories(m_cache / "keep");
    auto bytes = run(offered(reference()));
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(m_stderr, std::string(kCacheNotRetained) + "\n");
    EXPECT_TRUE(std::filesystem::is_directory(m_cache / "keep"));
    std::vector<std::string> leftovers;
    // Only the bundle entry may remain beside the cache, so the write left no other file behind.
    for (auto const& entry : std::filesystem::directory_iterator(m_cache.parent_path()))
        if (entry.path().filename() != "bundle") leftovers.push_back(entry.path().filename());
    EXPECT_TRUE(leftovers.empty()) << "no temporary file left";
}

}  // namespace
}  // namespace update_transfer
