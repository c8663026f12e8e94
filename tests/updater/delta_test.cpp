// The incremental download against a real loopback HTTP server through the libcurl client.
#include "native/updater/delta.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "core/fs/atomic_file.h"

#include "core/net/curl_client.h"
#include "native/updater/digest.h"
#include "native/updater/plan.h"
#include "tests/support/range_server.h"
#include "tests/updater/test_data.h"
#include "tests/updater/test_signer.h"

namespace tavrelin_updater {
namespace {

using tavrelin_test::RangeFault;
using tavrelin_test::RangeServer;
using tavrelin_core::net::CurlHttpClient;
using tavrelin_updater_test::TempDir;
using tavrelin_updater_test::TestSigner;

// The error text expected for every range answer that is not an exact 206: ignored range, another
// total, compressed body, or an error status.
constexpr char kNotExact[] = "server does not support exact update byte ranges";

// Turns bytes into a string, the form passed to the atomic writer.
std::string as_text(std::vector<std::uint8_t> const& bytes) { return {bytes.begin(), bytes.end()}; }

class DeltaTest : public testing::Test {
protected:
    // The new installer is derived from 3 MiB (3,145,728 bytes) of old bytes. Flipping 200 bytes
    // at offset 1,000,000 and inserting 5,000 bytes at offset 2,000,000 leaves most blocks
    // reusable, while some must be fetched and everything after the insertion moves by 5,000.
    DeltaTest() {
        m_old = tavrelin_updater_test::xorshift_bytes(3 << 20, 21);
        m_new = m_old;
        for (std::size_t i = 0; i < 200; ++i) m_new[1'000'000 + i] ^= 0x5a;
        auto const inserted = tavrelin_updater_test::xorshift_bytes(5'000, 99);
        m_new.insert(m_new.begin() + 2'000'000, inserted.begin(), inserted.end());

        // The server offers the new installer's block map and the installer itself, and the map's
        // digest goes into the reference that the download checks the map against.
        m_map = make_block_map(m_new);
        m_map_json = block_map_json(m_map);
        m_server.serve("/map.json", m_map_json);
        m_server.serve("/installer.bin", m_new);
        m_cache = m_temp.path() / "cache" / "updater" / "bundle";
        // The cache starts out holding the old installer.
        write_cache(m_old);
        m_reference = {m_server.url("/map.json"), digest(m_map_json)};
        // The signature covers the new installer, which the rebuilt bytes must match.
        m_signature = m_signer.signature_text(m_new);
        m_client = CurlHttpClient::create({std::chrono::seconds(30), {}, {}}).value();
    }

    void write_cache(std::vector<std::uint8_t> const& bytes) {
        // Removing first clears whatever a case left at the cache path, be it a folder, a link or
        // a FIFO.
        std::filesystem::remove_all(m_cache);
        std::filesystem::create_directories(m_cache.parent_path());
        ASSERT_TRUE(tavrelin_core::atomic_replace(m_cache, as_text(bytes)).has_value());
    }

    // Runs one download whose progress callback appends each (received, total) pair to m_progress.
    tavrelin_core::Result<std::vector<std::uint8_t>> run(std::string const& signature) {
        return download_delta(*m_client, m_server.url("/installer.bin"), m_reference,
                              [this](std::uint64_t received, std::uint64_t total) { m_progress.emplace_back(received, total); },
                              m_cache, signature, m_signer.key_text());
    }
    tavrelin_core::Result<std::vector<std::uint8_t>> run() { return run(m_signature); }

    // Only the installer requests, as their Range header texts, in the order the server recorded
    // them.
    std::vector<std::string> ranges_requested() const {
        std::vector<std::string> ranges;
        for (auto const& request : m_server.requests()) {
            if (request.path == "/installer.bin") ranges.push_back(request.range);
        }
        return ranges;
    }

    TempDir m_temp;
    RangeServer m_server;
    TestSigner m_signer;
    std::vector<std::uint8_t> m_old;
    std::vector<std::uint8_t> m_new;
    BlockMap m_map;
    std::string m_map_json;
    std::filesystem::path m_cache;
    // A folder beside the cache that links point at; the tests that need it create it.
    std::filesystem::path m_outside = m_temp.path() / "outside";
    BlockMapReference m_reference;
    std::string m_signature;
    std::unique_ptr<CurlHttpClient> m_client;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> m_progress;
};

TEST_F(DeltaTest, FetchesOnlyThePlannedRangesAndRebuildsTheInstaller) {
    // The plan is computed separately to predict exactly which ranges the download asks for.
    auto const expected_plan = plan(m_map, m_old);
    ASSERT_TRUE(expected_plan.has_value()) << expected_plan.error();
    ASSERT_FALSE(expected_plan->missing_ranges.empty());
    // The bytes to fetch must be under a quarter of the installer, so the test exercises real
    // reuse.
    ASSERT_LT(expected_plan->fetch_bytes * 4, m_new.size());

    auto const installer = run();
    ASSERT_TRUE(installer.has_value()) << installer.error();
    EXPECT_TRUE(*installer == m_new);
    // Put together in an unnamed spool beside the cache: nothing is left there but the cache.
    std::vector<std::string> beside;
    for (auto const& entry : std::filesystem::directory_iterator(m_cache.parent_path()))
        beside.push_back(entry.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"bundle"});

    auto const requests = m_server.requests();
    // One map request plus one request per missing range in the plan, with no merging or
    // splitting.
    ASSERT_EQ(requests.size(), 1 + expected_plan->missing_ranges.size());
    EXPECT_EQ(requests[0].path, "/map.json");
    EXPECT_EQ(requests[0].range, "");
    std::vector<std::string> expected_ranges;
    // After the opening (0, total), each expected pair holds that range's own length, not a
    // running sum, next to the total to fetch.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> expected_progress{{0, expected_plan->fetch_bytes}};
    for (auto const& range : expected_plan->missing_ranges) {
        // Plan ranges end exclusively, while HTTP ranges end inclusively, so start 100 and end 200
        // is requested as bytes=100-199.
        expected_ranges.push_back("bytes=" + std::to_string(range.start) + "-" + std::to_string(range.end - 1));
        expected_progress.emplace_back(range.end - range.start, expected_plan->fetch_bytes);
    }
    EXPECT_EQ(ranges_requested(), expected_ranges);
    for (auto const& request : requests) {
        EXPECT_EQ(request.method, "GET");
        // Every request, the map request included, is a GET asking for identity encoding.
        EXPECT_EQ(request.accept_encoding, "identity");
    }
    EXPECT_EQ(m_progress, expected_progress);
}

TEST_F(DeltaTest, RangeAnswersThatAreNotExactEndTheAttempt) {
    struct Case {
        char const* name;
        RangeFault fault;
        int status;
        std::string error;
        std::size_t range_requests;
    };
    // The number of ranges the plan needs, expected when every range is fetched before the failure
    // shows.
    auto const ranges = plan(m_map, m_old)->missing_ranges.size();
    // range_requests counts installer requests: 1 when the first answer already ends the attempt,
    // and every range for a corrupted block, whose damage only shows in the rebuilt installer's
    // digest.
    Case const cases[] = {
        {"range ignored: 200 with the whole file", RangeFault::IgnoreRange, 200, kNotExact, 1},
        {"Content-Range with another total", RangeFault::WrongTotal, 200, kNotExact, 1},
        {"compressed body", RangeFault::GzipEncoding, 200, kNotExact, 1},
        {"not found", RangeFault::None, 404, kNotExact, 1},
        {"short body", RangeFault::ShortBody, 200, "truncated update range", 1},
        {"corrupted block", RangeFault::CorruptBody, 200, "reconstructed installer digest mismatch", ranges},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The installer is served again at the start of each case, before that case's fault and
        // status are set.
        m_server.serve("/installer.bin", m_new);
        m_server.set_fault("/installer.bin", c.fault);
        if (c.status != 200) m_server.set_status("/installer.bin", c.status);
        m_server.clear_requests();
        auto const result = run();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(ranges_requested().size(), c.range_requests);
    }
}

// Only a 206 answer carries the range: a server that sends 200 with the whole file is refused even
// when its Content-Range names exactly the range asked for, and none of its bytes are used.
TEST_F(DeltaTest, AWholeFileAnswerToARangeRequestIsRefusedWhateverItsContentRange) {
    auto const expected_plan = plan(m_map, m_old);
    ASSERT_TRUE(expected_plan.has_value()) << expected_plan.error();
    m_server.set_fault("/installer.bin", RangeFault::WholeBodyWithRange);
    auto const result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), kNotExact);

    std::vector<tavrelin_test::ServedRequest> ranged;
    for (auto const& request : m_server.requests())
        if (request.path == "/installer.bin") ranged.push_back(request);
    ASSERT_EQ(ranged.size(), 1u);
    EXPECT_FALSE(ranged[0].range.empty());
    // The server did send the whole file with status 200, yet progress never moved past (0,
    // total), so none of those bytes were counted.
    EXPECT_EQ(ranged[0].status, 200);
    EXPECT_EQ(ranged[0].body_bytes, m_new.size());
    EXPECT_EQ(m_progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, expected_plan->fetch_bytes}}));
}

TEST_F(DeltaTest, ConnectionClosedMidRangeGivesTheClientText) {
    m_server.set_fault("/installer.bin", RangeFault::CloseEarly);
    auto const result = run();
    ASSERT_FALSE(result.has_value());
    // The error carries the client's own text about the closed connection.
    EXPECT_NE(result.error().find("closed"), std::string::npos) << result.error();
    EXPECT_EQ(ranges_requested().size(), 1u);
}

TEST_F(DeltaTest, BlockMapProblemsEndTheAttemptBeforeAnyRange) {
    // A document one byte over kMaxBlockMapDocument.
    std::string const oversize(kMaxBlockMapDocument + 1, ' ');
    struct Case {
        char const* name;
        std::string document;
        int status;
        bool declare_length;
        std::string reference_digest;  // empty: the document's own digest
        std::string error;             // empty: any text
    };
    Case const cases[] = {
        {"not found", m_map_json, 404, true, "", http_status_error(404)},
        {"server error", m_map_json, 500, true, "", http_status_error(500)},
        {"digest differs", m_map_json, 200, true, digest(std::string_view("other")), "update block map digest mismatch"},
        {"digest in upper case", m_map_json, 200, true, "upper", "update block map digest mismatch"},
        {"oversize, declared", oversize, 200, true, "", "update response exceeds expected size"},
        {"oversize, undeclared", oversize, 200, false, "", "update response exceeds expected size"},
        {"not a block map", R"({"schema_version":1})", 200, true, "", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        m_server.serve("/map.json", c.document);
        // With declare_length false the server sends no length, and the oversize document is still
        // refused.
        m_server.set_declare_length("/map.json", c.declare_length);
        if (c.status != 200) m_server.set_status("/map.json", c.status);
        // The reference digest defaults to the digest of the served document, so only the chosen
        // cases fail on it.
        m_reference.sha256 = digest(c.document);
        if (c.reference_digest == "upper") {
            // Upper-casing a to f keeps the same hexadecimal value, yet it is refused, so the
            // digest is compared as exact lower-case text.
            std::ranges::transform(m_reference.sha256, m_reference.sha256.begin(), [](char ch) { return ch >= 'a' && ch <= 'f' ? ch - 32 : ch; });
        } else if (!c.reference_digest.empty()) {
            m_reference.sha256 = c.reference_digest;
        }
        m_server.clear_requests();
        auto const result = run();
        ASSERT_FALSE(result.has_value());
        if (!c.error.empty()) {
            EXPECT_EQ(result.error(), c.error);
        }
        EXPECT_FALSE(result.error().empty());
        EXPECT_TRUE(ranges_requested().empty());
        // No progress is reported either, so reporting begins only after the map is accepted.
        EXPECT_TRUE(m_progress.empty());
    }
}

TEST_F(DeltaTest, UnusableCacheFailsBeforeAnyRequest) {
    struct Case {
        char const* name;
        std::function<void()> prepare;
        std::string error;
    };
    // Each case breaks the cache path in one way, and the error text names the path and the
    // reason.
    Case const cases[] = {
        {"missing", [&] { std::filesystem::remove_all(m_cache); }, "No such file or directory (os error 2)"},
        {"empty", [&] { write_cache({}); }, "no reusable installer cache"},
        {"a folder", [&] { std::filesystem::remove_all(m_cache); std::filesystem::create_directory(m_cache); },
         "no reusable installer cache"},
        {"a symbolic link to the installer elsewhere",
         [&] {
             std::filesystem::remove_all(m_cache);
             // The link target holds the old installer, so following the link would yield reusable
             // bytes.
             std::filesystem::create_symlink(m_outside / "installer", m_cache);
         },
         m_cache.string() + " is a symbolic link and is not followed"},
        {"a hard link to the installer elsewhere",
         [&] {
             std::filesystem::remove_all(m_cache);
             // The hard link shares its inode with the outside installer.
             std::filesystem::create_hard_link(m_outside / "installer", m_cache);
         },
         m_cache.string() + " has more than one link and is not used"},
        {"a FIFO nobody writes",
         [&] {
             std::filesystem::remove_all(m_cache);
             // With no writer, a FIFO gives no data; the expected result is a refusal naming it as
             // not a regular file.
             ASSERT_EQ(::mkfifo(m_cache.c_str(), 0600), 0);
         },
         m_cache.string() + " is not a regular file"},
        {"its folder linked to a folder elsewhere",
         [&] {
             std::filesystem::remove_all(m_cache.parent_path());
             // The cache's folder becomes a link to m_outside, which has a file named installer
             // but none named bundle.
             std::filesystem::create_directory_symlink(m_outside, m_cache.parent_path());
         },
         m_cache.parent_path().string() + " is a symbolic link and is not followed"},
    };
    // The outside installer is created before any case runs, because the link cases need it as
    // their target.
    std::filesystem::create_directories(m_outside);
    ASSERT_TRUE(tavrelin_core::atomic_replace(m_outside / "installer", as_text(m_old)).has_value());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        auto const result = run();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        // No request at all was made, not even for the block map, so the cache is checked first.
        EXPECT_TRUE(m_server.requests().empty());
    }
}

TEST_F(DeltaTest, FullyCachedInstallerNeedsNoRangeButIsStillChecked) {
    write_cache(m_new);
    auto const installer = run();
    ASSERT_TRUE(installer.has_value()) << installer.error();
    EXPECT_TRUE(*installer == m_new);
    EXPECT_TRUE(ranges_requested().empty());
    // With nothing to fetch, progress is reported once as (0, 0).
    EXPECT_EQ(m_progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));

    TestSigner const other;
    // A signature from another key is refused even though no range was fetched.
    auto const forged = run(other.signature_text(m_new));
    ASSERT_FALSE(forged.has_value());
    EXPECT_EQ(forged.error(), "the signature was made by a different key");
}

TEST_F(DeltaTest, BadSignatureFailsAfterTheRebuild) {
    auto wrong = m_new;
    wrong[0] ^= 1;
    // The rebuilt bytes match the block map but not what was signed.
    auto const result = run(m_signer.signature_text(wrong));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "signature verification failed");
}

TEST_F(DeltaTest, UnrelatedCacheIsRefusedAfterOnlyTheMapRequest) {
    // A different seed gives 3 MiB of unrelated bytes.
    write_cache(tavrelin_updater_test::xorshift_bytes(3 << 20, 1234));
    auto const result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "insufficient reusable installer blocks");
    // Only the map request was made, so the shortage of reusable blocks is found before any range
    // is asked for.
    EXPECT_EQ(m_server.requests().size(), 1u);
}

}  // namespace
}  // namespace tavrelin_updater
