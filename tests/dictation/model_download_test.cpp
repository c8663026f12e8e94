// The voice model's files: verification, the test marker, deletion, and the download and install
// over HTTPS from a loopback server with a certificate authority made for this run.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>

#include "core/net/curl_client.h"
#include "src/dictation/dictation.h"
#include "tests/dictation/fakes.h"
#include "tests/dictation/model_files.h"
#include "tests/support/range_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace dictation_test;
using namespace dictation;
using tavrelin_test::RangeFault;
using tavrelin_test::RangeServer;
using tavrelin_test::TestCa;

// Every failure gathered from the source list begins with this prefix. Each source's URL, ": " and
// its reason follow, with the sources joined by "; " in the order they were tried. Errors that end
// the install outright, such as a save error or a second concurrent install, carry other texts.
constexpr char kAnySource[] = "Could not download the local voice model from any source. ";

// A function-local static, so one authority is made on first use and shared by every test in the
// process. Each Rig's server presents a certificate from it, and its ca_file is the default trust
// anchor.
tavrelin_test::TestCa& ca() {
    static TestCa s_ca;
    return s_ca;
}

// A "model" of random bytes, about 2.3 MB so that progress is reported a few times, with its digest.
struct Body {
    // The model's content, generated once; Rig serves exactly these bytes at "/model.bin".
    std::vector<std::uint8_t> bytes;
    // Lowercase hex SHA-256 of bytes as sha256sum prints it, 64 characters, given to Dictation as
    // the expected digest.
    std::string digest;
};

// Writes the bytes to a scratch file, runs sha256sum on it through a pipe and takes the digest
// from the start of its output line; the scratch file is removed afterwards.
std::string sha256_hex(std::vector<std::uint8_t> const& bytes, fs::path const& scratch) {
    {
        // The inner block closes the stream, so every byte is flushed to disk before sha256sum
        // reads the file.
        std::ofstream out(scratch, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // The digest the program computes is checked against this independent one.
    std::string command = "sha256sum '" + scratch.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    // Only the first 64 characters of the line are used, so a path long enough to be cut off by
    // this buffer does not change the result.
    char line[128] = {};
    // Either no process could be started or it printed nothing; either way the body has no known
    // digest to compare against.
    if (pipe == nullptr || std::fgets(line, sizeof line, pipe) == nullptr) throw std::runtime_error("sha256sum failed");
    ::pclose(pipe);
    fs::remove(scratch);
    // sha256sum prints the digest, two spaces and the path; only the 64 hex digits are kept.
    return std::string(line, 64);
}

// Built on first call and kept for the process, so every test serves the same 2,300,017 bytes and
// the digest is computed once.
Body const& body() {
    static Body const s_body = [] {
        Body made;
        // A fixed seed gives identical bytes on every run, so digests and failure texts repeat
        // exactly.
        std::mt19937 random(7);
        made.bytes.resize(2'300'017);
        // Each byte is the low 8 bits of one generator output.
        for (auto& byte : made.bytes) byte = static_cast<std::uint8_t>(random());
        // The scratch directory exists only for the digest and is removed when the lambda returns.
        test_env::TempDir scratch;
        made.digest = sha256_hex(made.bytes, scratch / "body");
        return made;
    }();
    return s_body;
}

using test_env::slurp;

// The progress reports of one install, with a way to wait for the first that carries bytes.
struct Reports {
    // Guards list, which the install's thread appends to while the test thread reads it or waits
    // on it.
    std::mutex mutex;
    // Notified after each report so wait_for_bytes rechecks its condition.
    std::condition_variable changed;
    std::vector<DownloadProgress> list;

    // The callback captures this, so the Reports must outlive any install that calls it.
    download::ProgressCallback callback() {
        return [this](DownloadProgress progress) {
            std::lock_guard lock(mutex);
            list.push_back(progress);
            changed.notify_all();
        };
    }
    // Blocks until the latest report counts at least one byte, that is, until a download has begun
    // writing. The cancel and delete tests rely on this to act in the middle of the body.
    void wait_for_bytes() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !list.empty() && list.back().downloaded_bytes > 0; });
    }
    // Returns a copy taken under the lock, so the caller can inspect it without holding the mutex.
    std::vector<DownloadProgress> taken() {
        std::lock_guard lock(mutex);
        return list;
    }
};

// Everything one test needs: a temporary folder, an HTTPS range server using the shared authority,
// fake audio and speech hosts, and a Dictation whose models folder lies inside the temporary
// folder. Members are destroyed in reverse order, so the Dictation goes before the server and the
// folder goes last.
struct Rig {
    test_env::TempDir dir;
    RangeServer server{ca()};
    // Held here as well as by the fake host, so tests can ask the microphone how often it was
    // destroyed.
    std::shared_ptr<Microphone> mic = std::make_shared<Microphone>();
    std::shared_ptr<Recogniser> speech = std::make_shared<Recogniser>();
    // Built in the constructor, after the server has its port, because the source URLs depend on
    // it.
    std::unique_ptr<Dictation> dictation;

    // Each entry in paths is either a path on this server or a full https URL used unchanged.
    // trust defaults to the shared authority's file; a test passes another file to make server
    // verification fail.
    explicit Rig(std::vector<std::string> paths = {"/model.bin"}, fs::path trust = ca().ca_file()) {
        // Only "/model.bin" gets the body; any other listed path answers only as the test
        // arranges.
        server.serve("/model.bin", body().bytes);
        std::vector<std::string> urls;
        for (auto const& path : paths) urls.push_back(path.starts_with("https://") ? path : server.url(path));
        // The download is checked against the body's exact size and digest, so any change of
        // content or length is caught.
        dictation = std::make_unique<Dictation>(Dictation::Options{
            dir / "state" / "models", std::make_shared<FakeAudioHost>(mic), std::make_shared<FakeSpeechEngine>(speech),
            ModelIdentity{body().bytes.size(), body().digest}, ModelSource{urls, std::move(trust)}});
    }
    fs::path models() const { return dir / "state" / "models"; }
    // Lists the names in the models folder, or nothing when the folder does not exist.
    std::vector<std::string> files() const {
        // The error_code overload of exists reports a failed check as false instead of throwing.
        std::error_code error;
        if (!fs::exists(models(), error)) return {};
        return test_env::TempDir::names_in(models());
    }
    Result<void> install(Reports& reports) { return dictation->install_default_model_with_progress(reports.callback()); }
    // Installs with a throwaway Reports, for tests that only look at the result.
    Result<void> install() {
        Reports reports;
        return install(reports);
    }
};

// 2,300,017, the total that every progress report carries.
std::uint64_t size() { return body().bytes.size(); }

// lstat reads a symbolic link itself rather than its target. The mask keeps the permission,
// setuid, setgid and sticky bits, and a missing path gives 0.
mode_t mode_of(fs::path const& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// ---- A complete install -------------------------------------------------------------------------

TEST(ModelInstall, DownloadsChecksAndInstallsWithProgressInOrder) {
    Rig rig;
    fs::create_directories(rig.models());
    // The expected file list afterwards has no ".ready" file, so the install must remove this old
    // test result.
    write_text(rig.dictation->ready_path(), "ready");   // an old test result goes with the old model
    Reports reports;
    // Once its last byte is written the file gets a known modification time, so the marker, which
    // records the installed model's time, is a fixed text.
    auto const record = reports.callback();
    auto const partial = rig.dictation->partial_path();
    auto const installed = rig.dictation->install_default_model_with_progress([&](DownloadProgress progress) {
        // Only the report for the last written byte still finds the partial file. The final report
        // comes after the file is renamed, so the time is set once, before installation.
        if (progress.downloaded_bytes == progress.total_bytes && fs::exists(partial)) set_model_time(partial);
        record(progress);
    });
    ASSERT_TRUE(installed) << installed.error();

    auto const list = reports.taken();
    // At least the opening report, one in between and the two closing ones.
    ASSERT_GE(list.size(), 4u);
    // The first report comes before any byte, with the total already known.
    EXPECT_EQ(list.front(), (DownloadProgress{0, size()}));
    // Every step up to the last-byte report must advance by at least kProgressStep. The last-byte
    // report itself is left out because the remainder may be smaller than a step.
    for (std::size_t i = 1; i + 2 < list.size(); ++i) {
        EXPECT_GE(list[i].downloaded_bytes - list[i - 1].downloaded_bytes, download::kProgressStep) << i;
    }
    EXPECT_EQ(list[list.size() - 2], (DownloadProgress{size(), size()}));   // the last byte written
    EXPECT_EQ(list.back(), (DownloadProgress{size(), size()}));             // the installation
    for (auto const& report : list) EXPECT_EQ(report.total_bytes, size());

    // Only the model and its marker remain; no ".part" or ".ready" file is left.
    EXPECT_EQ(rig.files(), (std::vector<std::string>{"ggml-base.en.bin", "ggml-base.en.bin.verified"}));
    EXPECT_EQ(slurp(rig.dictation->model_path()), std::string(body().bytes.begin(), body().bytes.end()));
    // Because the model got kModelTime, its marker is the digest, a line feed, the time in
    // milliseconds and a line feed.
    EXPECT_EQ(slurp(rig.dictation->verified_path()), marker_text(body().digest));
    auto const status = rig.dictation->status();
    EXPECT_TRUE(status.model_installed && status.model_verified);
    // The test result went with the old model, and the download no longer counts as running.
    EXPECT_FALSE(status.test_passed || status.download_in_progress);
    EXPECT_EQ(status.model_bytes, size());
}

// A second install over a verified model makes no request and never calls the callback.
TEST(ModelInstall, OverAVerifiedModelNothingIsAskedOrReported) {
    Rig rig;
    ASSERT_TRUE(rig.install());
    // Forgets the first install's requests, so only the second install's would be counted.
    rig.server.clear_requests();
    Reports reports;
    ASSERT_TRUE(rig.install(reports));
    EXPECT_TRUE(reports.taken().empty());
    EXPECT_TRUE(rig.server.requests().empty());
}

TEST(ModelInstall, AnHttpsRedirectIsFollowed) {
    // The only source is "/moved", which answers with a 302 to the HTTPS "/model.bin" on the same
    // server.
    Rig rig({"/moved"});
    rig.server.set_redirect("/moved", 302, rig.server.url("/model.bin"));
    ASSERT_TRUE(rig.install());
    EXPECT_TRUE(rig.dictation->status().model_verified);
}

// ---- Failures: their texts, and nothing installed or left behind ---------------------------------

struct FailureCase {
    // Shown by SCOPED_TRACE when a case fails.
    std::string name;
    // Changes the fresh server before the install.
    std::function<void(RangeServer&)> arrange;
    std::string reason;   // after "{url}: "; a prefix when `prefix_only`
    bool prefix_only = false;
};

TEST(ModelInstall, EachFailedSourceGivesItsReasonAndInstallsNothing) {
    // ShortBody delivers half the body. With 2,300,017 bytes, integer division gives "1150008 of
    // 2300017 bytes".
    auto const incomplete = "The local voice model is incomplete (" + std::to_string(size() / 2) + " of " +
                            std::to_string(size()) + " bytes).";
    std::vector<FailureCase> const cases = {
        {"wrong digest", [](RangeServer& s) { s.set_fault("/model.bin", RangeFault::CorruptBody); },
         "The local voice model failed its checksum. Repair the download in Settings."},
        {"short file", [](RangeServer& s) { s.set_fault("/model.bin", RangeFault::ShortBody); }, incomplete},
        {"longer than expected",
         [](RangeServer& s) {
             // One zero byte appended makes 2,300,018 bytes, one more than the identity allows.
             auto longer = body().bytes;
             longer.push_back(0);
             s.serve("/model.bin", longer);
         },
         "The local voice model exceeds its expected size."},
        {"not found", [](RangeServer& s) { s.set_status("/model.bin", 404); },
         "Could not download the local voice model: HTTP status client error (404)"},
        {"server error", [](RangeServer& s) { s.set_status("/model.bin", 503); },
         "Could not download the local voice model: HTTP status server error (503)"},
        {"redirect to http",
         [](RangeServer& s) {
             // Points at the same port with plain http. Only the start of the refusal is checked,
             // since the transfer library's own words follow it.
             s.set_redirect("/model.bin", 302, "http://127.0.0.1:" + std::to_string(s.port()) + "/model.bin");
         },
         "Could not download the local voice model: ", true},
        {"connection closed early", [](RangeServer& s) { s.set_fault("/model.bin", RangeFault::CloseEarly); },
         "Could not download the local voice model: ", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig per case, so one case's server state or files cannot reach the next.
        Rig rig;
        // An earlier, unverified model stays when the new one fails.
        fs::create_directories(rig.models());
        // No marker is written, so this model is installed but unverified.
        write_text(rig.dictation->model_path(), "older model");
        c.arrange(rig.server);
        auto const result = rig.install();
        ASSERT_FALSE(result);
        // With a single source the text is the prefix, its URL, ": " and the reason, with no "; ".
        std::string const expected = kAnySource + rig.server.url("/model.bin") + ": " + c.reason;
        if (c.prefix_only) EXPECT_TRUE(result.error().starts_with(expected)) << result.error();
        else EXPECT_EQ(result.error(), expected);
        // The failed download leaves no partial file, and the older model is neither replaced nor
        // removed.
        EXPECT_EQ(rig.files(), (std::vector<std::string>{"ggml-base.en.bin"}));
        EXPECT_EQ(slurp(rig.dictation->model_path()), "older model");
        // Whatever the failure, the running flag is cleared.
        EXPECT_FALSE(rig.dictation->status().download_in_progress);
    }
}

TEST(ModelInstall, ARedirectToHttpIsNeverFollowed) {
    Rig rig;
    // Default-constructed, without the shared authority.
    RangeServer plain;   // would serve the model over plain HTTP
    plain.serve("/model.bin", body().bytes);
    rig.server.set_redirect("/model.bin", 302, plain.url("/model.bin"));
    EXPECT_FALSE(rig.install());
    // The plain server saw no request, so the redirect was refused before any connection was made
    // to it.
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_FALSE(rig.dictation->status().model_installed);
}

TEST(ModelInstall, AServerTheTrustAnchorDoesNotVouchForIsRefused) {
    // The server's certificate comes from the shared authority, but this rig trusts a different
    // one, so verifying the server fails.
    Rig rig({"/model.bin"}, ca().stranger_ca_file());
    auto const result = rig.install();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(kAnySource + rig.server.url("/model.bin") +
                                           ": Could not download the local voice model: "))
        << result.error();
    // The refused download leaves no file in the models folder.
    EXPECT_TRUE(rig.files().empty());
}

TEST(ModelInstall, SourcesAreTriedInTurnAndEveryReasonIsKept) {
    // The first source fails with 404 and the second succeeds, so one bad source does not stop the
    // install.
    Rig rig({"/gone", "/model.bin"});
    rig.server.set_status("/gone", 404);
    ASSERT_TRUE(rig.install());
    EXPECT_TRUE(rig.dictation->status().model_verified);

    // Both sources fail, so the error keeps both reasons in source order, joined by "; ".
    Rig failing({"/gone", "/also-gone"});
    failing.server.set_status("/gone", 404);
    failing.server.set_status("/also-gone", 410);
    EXPECT_EQ(failing.install().error(),
              kAnySource + failing.server.url("/gone") +
                  ": Could not download the local voice model: HTTP status client error (404); " +
                  failing.server.url("/also-gone") + ": Could not download the local voice model: HTTP status client error (410)");
}

TEST(ModelInstall, APartialFileThatIsAFolderIsAFatalSaveError) {
    // The same source is listed twice, so a second attempt would show up as a second request.
    Rig rig({"/model.bin", "/model.bin"});
    // A folder where the partial file goes makes saving fail after the first request.
    fs::create_directories(rig.dictation->partial_path());
    auto const result = rig.install();
    ASSERT_FALSE(result);
    // This error has no source prefix, because a save failure ends the install instead of moving
    // on to the next source.
    EXPECT_TRUE(result.error().starts_with("Could not save the local voice model: ")) << result.error();
    EXPECT_EQ(rig.server.requests().size(), 1u);   // fatal: the second source is not tried
}

// ---- Cancellation, concurrency and delete during a download -------------------------------------

TEST(ModelInstall, CancelMidDownloadLeavesNoModelAndTheNextDownloadWorks) {
    Rig rig;
    // Stall sends half the body and then nothing, so the install stays mid-download until it is
    // canceled.
    rig.server.set_fault("/model.bin", RangeFault::Stall);
    Reports reports;
    // Runs on another thread so this one can observe and cancel it.
    auto running = std::async(std::launch::async, [&] { return rig.install(reports); });
    // Waiting for bytes makes the cancel land during the body, not before the request.
    reports.wait_for_bytes();
    EXPECT_TRUE(rig.dictation->status().download_in_progress);
    // A second install while this one runs is refused at once and disturbs nothing.
    EXPECT_EQ(rig.install().error(), "The local voice model is already downloading.");
    rig.dictation->cancel_model_download();
    EXPECT_EQ(running.get().error(), "Voice model download canceled.");
    // The partial file is removed along with everything else.
    EXPECT_TRUE(rig.files().empty());
    EXPECT_FALSE(rig.dictation->status().download_in_progress);

    // With the stall gone the same rig must install, so a cancel does not carry over to later
    // downloads.
    rig.server.set_fault("/model.bin", RangeFault::None);
    ASSERT_TRUE(rig.install());
    EXPECT_TRUE(rig.dictation->status().model_verified);
}

TEST(ModelInstall, CancelWithNothingRunningLeavesTheNextDownloadAlone) {
    Rig rig;
    // A cancel with nothing running must not be saved up and hit the next download.
    rig.dictation->cancel_model_download();
    ASSERT_TRUE(rig.install());
    EXPECT_TRUE(rig.dictation->status().model_verified);
}

TEST(ModelInstall, DeleteDuringADownloadRemovesEverythingAndTheDownloadEndsCanceled) {
    Rig rig;
    fs::create_directories(rig.models());
    // An older, unverified model sits beside the coming download.
    write_text(rig.dictation->model_path(), "older model");
    rig.server.set_fault("/model.bin", RangeFault::Stall);
    Reports reports;
    auto running = std::async(std::launch::async, [&] { return rig.install(reports); });
    reports.wait_for_bytes();
    // Deleting succeeds while the download runs, and ends it.
    ASSERT_TRUE(rig.dictation->delete_default_model());
    EXPECT_EQ(running.get().error(), "Voice model download canceled.");
    // Both the older model and the partial download are gone.
    EXPECT_TRUE(rig.files().empty());
    auto const status = rig.dictation->status();
    EXPECT_FALSE(status.model_installed || status.download_in_progress);
}

// ---- Verify, the test marker, delete --------------------------------------------------------------

void write_bytes(fs::path const& path, std::vector<std::uint8_t> const& bytes) {
    // Creates the models folder when needed, as placing a file by hand would.
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(ModelVerify, AModelPutThereByHandIsVerifiedAndATimeChangeWithdrawsIt) {
    Rig rig;
    // The right bytes, placed without a marker.
    write_bytes(rig.dictation->model_path(), body().bytes);
    set_model_time(rig.dictation->model_path());
    // A model file counts as installed on its own, but as verified only with a matching marker.
    EXPECT_TRUE(rig.dictation->status().model_installed);
    EXPECT_FALSE(rig.dictation->status().model_verified);
    // Verification reads the file, checks its size and digest, and writes the marker.
    ASSERT_TRUE(rig.dictation->verify_default_model());
    EXPECT_TRUE(rig.dictation->status().model_verified);
    EXPECT_EQ(slurp(rig.dictation->verified_path()), marker_text(body().digest));
    // The access time is left alone and only the modification time moves away from kModelTime, so
    // the time recorded in the marker no longer matches.
    timespec const times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, rig.dictation->model_path().c_str(), times, 0), 0);
    EXPECT_FALSE(rig.dictation->status().model_verified);
}

TEST(ModelVerify, EachFailureHasItsText) {
    struct VerifyCase {
        std::string name;
        std::function<void(Rig&)> arrange;
        std::string expected;
        bool prefix_only = false;
    };
    std::vector<VerifyCase> const cases = {
        {"missing", [](Rig&) {}, "Could not read the local voice model: No such file or directory (os error 2)"},
        {"one byte short",
         [](Rig& r) {
             auto shorter = body().bytes;
             // 2,300,016 of 2,300,017 bytes, so the size check names both counts.
             shorter.pop_back();
             write_bytes(r.dictation->model_path(), shorter);
         },
         "The local voice model is incomplete (" + std::to_string(size() - 1) + " of " + std::to_string(size()) +
             " bytes)."},
        {"other content",
         [](Rig& r) {
             auto other = body().bytes;
             // Flipping the lowest bit of one byte keeps the size right, so only the digest can
             // catch the change.
             other[1000] ^= 1;
             write_bytes(r.dictation->model_path(), other);
         },
         "The local voice model failed its checksum. Repair the download in Settings."},
        {"a folder", [](Rig& r) { fs::create_directories(r.dictation->model_path()); },
         "Could not read the local voice model: ", true},   // the whole text: EachFileOfTheWrongKindIsNamedInTheAnswer
        {"marker is a link",
         [](Rig& r) {
             write_bytes(r.dictation->model_path(), body().bytes);
             write_text(r.dir / "elsewhere", "untouched");
             // The model is correct, so verification reaches the marker and finds a link at its
             // path.
             fs::create_symlink(r.dir / "elsewhere", r.dictation->verified_path());
         },
         "Could not record voice model verification: ", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.arrange(rig);
        auto const result = rig.dictation->verify_default_model();
        ASSERT_FALSE(result);
        if (c.prefix_only) EXPECT_TRUE(result.error().starts_with(c.expected)) << result.error();
        else EXPECT_EQ(result.error(), c.expected);
        // In no case does anything count as verified.
        EXPECT_FALSE(rig.dictation->status().model_verified);
        // Only the link case creates this file, and it must not have been written through the
        // link.
        if (fs::exists(rig.dir / "elsewhere")) {
            EXPECT_EQ(slurp(rig.dir / "elsewhere"), "untouched");
        }
    }
}

// ---- The models folder and files of the wrong kind ----------------------------------------------

// Each file's name and a hash of its content (a model is too large to print when they differ).
std::vector<std::pair<std::string, std::size_t>> contents_of(fs::path const& folder) {
    std::vector<std::pair<std::string, std::size_t>> found;
    for (auto const& name : test_env::TempDir::names_in(folder))
        found.emplace_back(name, std::hash<std::string>{}(slurp(folder / name)));
    return found;
}

TEST(ModelFolder, ALinkToAnOutsideFolderIsRefusedByEveryOperationAndNothingThereChanges) {
    Rig rig;
    fs::path const outside = rig.dir / "outside";
    fs::create_directories(outside);
    // A complete, valid set of files sits outside, so any operation that followed the link would
    // find a verified, tested model.
    write_bytes(outside / "ggml-base.en.bin", body().bytes);
    write_text(outside / "ggml-base.en.bin.part", "partial");
    write_text(outside / "ggml-base.en.bin.ready", "ready");
    // Set before the marker is written, so the marker matches the model.
    set_model_time(outside / "ggml-base.en.bin");
    write_text(outside / "ggml-base.en.bin.verified", marker_text(body().digest));
    // Snapshot of names and contents, compared after every operation.
    auto const before = contents_of(outside);
    fs::create_directories(rig.models().parent_path());
    // The models folder itself is a link to the outside folder.
    fs::create_symlink(outside, rig.models());
    std::string const refused = rig.models().string() + " is a symbolic link and is not followed";

    auto const status = rig.dictation->status();
    // Nothing is reported, though the files behind the link would pass every check.
    EXPECT_FALSE(status.model_installed || status.model_verified || status.test_passed);
    EXPECT_EQ(rig.dictation->verify_default_model().error(), "Could not read the local voice model: " + refused);
    // Marking the test as passed needs a verified model, so it fails on that first.
    EXPECT_EQ(rig.dictation->mark_test_passed().error(), "Verify the local voice model before testing it.");
    EXPECT_EQ(rig.dictation->start().error(), "Set up and verify Voice Input in Settings first.");
    // Installing is refused before any request is made, as the next check shows.
    EXPECT_EQ(rig.install().error(), "Could not create model directory: " + refused);
    EXPECT_TRUE(rig.server.requests().empty());
    // Deleting names the model path and removes nothing.
    EXPECT_EQ(rig.dictation->delete_default_model().error(),
              "Could not remove " + rig.dictation->model_path().string() + ": " + refused);

    EXPECT_EQ(contents_of(outside), before);
    // A hash of contents would not catch a new modification time, so the time is checked
    // separately.
    EXPECT_TRUE(has_model_time(outside / "ggml-base.en.bin"));
    EXPECT_TRUE(fs::is_symlink(rig.models()));
}

TEST(ModelFolder, IsMadePrivateWhenFoundOrMadeAndRefusedWhenAnotherUsersFolder) {
    struct Case {
        std::string name;
        std::function<void(fs::path const&)> arrange;  // given the models folder's path
        std::string refused;  // what every operation says of the folder, or empty when it is used
        // Mode bits of the models folder expected after the case.
        mode_t mode_after;
    };
    // Creates the folder and then opens it with mode 0777.
    auto open_to_everyone = [](fs::path const& folder) {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms(0777));
    };
    std::vector<Case> const cases = {
        {"missing", [](fs::path const&) {}, "", 0700},
        {"open to everyone", open_to_everyone, "", 0700},
        {"another user's",
         [&](fs::path const& folder) {
             open_to_everyone(folder);
             ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
         },
         " belongs to another user", 0777},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Non-root runs skip the refused case.
        if (!c.refused.empty() && ::geteuid() != 0) continue;  // only root can give a folder away
        Rig rig;
        c.arrange(rig.models());
        if (c.refused.empty()) {
            // A missing folder is created private, and a folder found open is tightened to 0700
            // before it is used.
            ASSERT_TRUE(rig.install());
            EXPECT_EQ(mode_of(rig.models()), c.mode_after);
            // Found open again later, any operation makes it private before it is used.
            fs::permissions(rig.models(), fs::perms(0777));
            EXPECT_TRUE(rig.dictation->status().model_verified);
        } else {
            std::string const refused = rig.models().string() + c.refused;
            // Each operation refuses the folder with its own leading text, and install makes no
            // request.
            EXPECT_EQ(rig.install().error(), "Could not create model directory: " + refused);
            EXPECT_TRUE(rig.server.requests().empty());
            EXPECT_EQ(rig.dictation->verify_default_model().error(), "Could not read the local voice model: " + refused);
            EXPECT_EQ(rig.dictation->delete_default_model().error(),
                      "Could not remove " + rig.dictation->model_path().string() + ": " + refused);
            EXPECT_FALSE(rig.dictation->status().model_installed);
            EXPECT_TRUE(rig.files().empty());
        }
        // 0700 for the used folders, even after a status call alone; the refused folder keeps its
        // 0777.
        EXPECT_EQ(mode_of(rig.models()), c.mode_after);
    }
}

TEST(ModelFiles, AMarkerHardLinkedToAFileElsewhereIsNeitherTrustedNorWritten) {
    Rig rig;
    ASSERT_TRUE(rig.install());
    fs::path const outside = rig.dir / "outside.verified";
    // A copy of the valid marker, outside the models folder.
    fs::copy_file(rig.dictation->verified_path(), outside);
    auto const content = slurp(outside);
    fs::remove(rig.dictation->verified_path());
    // The marker path becomes a hard link to that copy, so its content still matches the model.
    fs::create_hard_link(outside, rig.dictation->verified_path());

    // The matching content is not trusted, because the file has more than one link.
    EXPECT_FALSE(rig.dictation->status().model_verified);
    EXPECT_EQ(rig.dictation->verify_default_model().error(),
              "Could not record voice model verification: " + rig.dictation->verified_path().string() +
                  " has more than one link and is not used");
    // Verification refused to write the marker, so the outside file is unchanged.
    EXPECT_EQ(slurp(outside), content);
    // Neither name was removed or replaced.
    EXPECT_EQ(fs::hard_link_count(outside), 2u);
}

TEST(ModelFiles, EachFileOfTheWrongKindIsNamedInTheAnswer) {
    enum class Operation { Install, Verify };
    struct WrongKind {
        std::string name;
        std::function<void(Rig&)> arrange;
        Operation operation;
        // Built from the rig, because the texts contain its temporary paths.
        std::function<std::string(Rig&)> expected;
        // No extra checks unless the case supplies some.
        std::function<void(Rig&)> afterwards = [](Rig&) {};
    };
    auto model = [](Rig& r) { return r.dictation->model_path().string(); };
    auto partial = [](Rig& r) { return r.dictation->partial_path().string(); };
    // Makes an arrange step that puts a folder at the path the getter gives for the rig.
    auto folder_at = [](auto path_of) {
        return [path_of](Rig& r) { fs::create_directories(path_of(r)); };
    };
    // Makes an arrange step that puts a FIFO at that path; the models folder is made first, since
    // mkfifo does not create parent folders.
    auto fifo_at = [](auto path_of) {
        return [path_of](Rig& r) {
            fs::create_directories(r.models());
            ASSERT_EQ(::mkfifo(path_of(r).c_str(), 0600), 0);
        };
    };
    std::vector<WrongKind> const cases = {
        {"a FIFO at the partial file", fifo_at(partial), Operation::Install,
         [&](Rig& r) { return "Could not save the local voice model: " + partial(r) + " is not a regular file"; },
         [&](Rig& r) { EXPECT_FALSE(fs::exists(fs::symlink_status(partial(r)))); }},
        {"a folder at the partial file", folder_at(partial), Operation::Install,
         [&](Rig& r) { return "Could not save the local voice model: " + partial(r) + " is not a regular file"; },
         [&](Rig& r) { EXPECT_TRUE(fs::is_directory(partial(r))); }},
        {"a link at the partial file",
         [&](Rig& r) {
             // A link at the partial path that points at a file outside the models folder; saving
             // must not write through it.
             fs::create_directories(r.models());
             write_text(r.dir / "elsewhere", "untouched");
             fs::create_symlink(r.dir / "elsewhere", partial(r));
         },
         Operation::Install,
         [&](Rig& r) {
             return "Could not save the local voice model: " + partial(r) + " is a symbolic link and is not followed";
         },
         [&](Rig& r) { EXPECT_EQ(slurp(r.dir / "elsewhere"), "untouched"); }},
        {"a folder at the model", folder_at(model), Operation::Verify,
         [&](Rig& r) { return "Could not read the local voice model: " + model(r) + " is not a regular file"; }},
        {"a FIFO at the model", fifo_at(model), Operation::Verify,
         [&](Rig& r) { return "Could not read the local voice model: " + model(r) + " is not a regular file"; }},
        {"a folder at the model, downloaded over", folder_at(model), Operation::Install,
         [&](Rig& r) { return "Could not replace the local voice model: " + model(r) + " is not a regular file"; },
         [&](Rig& r) {
             // Downloading over a folder at the model path leaves the folder in place and the
             // partial download removed.
             EXPECT_TRUE(fs::is_directory(model(r)));
             EXPECT_FALSE(fs::exists(partial(r)));
         }},
        {"a file at the models folder",
         [](Rig& r) {
             // A regular file stands where the models folder belongs.
             fs::create_directories(r.models().parent_path());
             write_text(r.models(), "not a folder");
         },
         Operation::Verify,
         [](Rig& r) { return "Could not read the local voice model: " + r.models().string() + " is not a folder"; }},
        {"a file at the models folder, downloaded into",
         [](Rig& r) {
             fs::create_directories(r.models().parent_path());
             write_text(r.models(), "not a folder");
         },
         Operation::Install,
         [](Rig& r) { return "Could not create model directory: " + r.models().string() + " is not a folder"; },
         [](Rig& r) {
             // The file is unchanged and no request was made, so the folder is checked before
             // downloading.
             EXPECT_EQ(slurp(r.models()), "not a folder");
             EXPECT_TRUE(r.server.requests().empty());
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.arrange(rig);
        auto const result = c.operation == Operation::Install ? rig.install() : rig.dictation->verify_default_model();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected(rig));
        // No failure leaves the download marked as running.
        EXPECT_FALSE(rig.dictation->status().download_in_progress);
        // Runs the case's own checks on what was left behind.
        c.afterwards(rig);
    }
}

TEST(ModelTestMarker, NeedsAVerifiedModelAndIsReadyWithoutALineFeed) {
    Rig rig;
    // Before any install there is no verified model, so marking fails and writes no ".ready" file.
    EXPECT_EQ(rig.dictation->mark_test_passed().error(), "Verify the local voice model before testing it.");
    EXPECT_FALSE(fs::exists(rig.dictation->ready_path()));
    ASSERT_TRUE(rig.install());
    ASSERT_TRUE(rig.dictation->mark_test_passed());
    // The marker is exactly "ready", with no line feed.
    EXPECT_EQ(slurp(rig.dictation->ready_path()), "ready");
    EXPECT_TRUE(rig.dictation->status().test_passed);
    // Verifying again keeps the test result.
    ASSERT_TRUE(rig.dictation->verify_default_model());
    EXPECT_TRUE(rig.dictation->status().test_passed);
}

TEST(ModelDelete, RemovesTheFourFilesAndSucceedsWithNone) {
    Rig rig;
    // Deleting when nothing is there succeeds.
    EXPECT_TRUE(rig.dictation->delete_default_model());
    ASSERT_TRUE(rig.install());
    ASSERT_TRUE(rig.dictation->mark_test_passed());
    // A leftover partial file joins the model, marker and test result.
    write_text(rig.dictation->partial_path(), "partial");
    // A file with another name in the same folder.
    write_text(rig.dir / "state" / "models" / "other-file", "kept");
    ASSERT_TRUE(rig.dictation->delete_default_model());
    // Only this model's four files are removed; other files stay.
    EXPECT_EQ(rig.files(), (std::vector<std::string>{"other-file"}));
    auto const status = rig.dictation->status();
    EXPECT_FALSE(status.model_installed || status.model_verified || status.test_passed);
}

TEST(ModelDelete, AFailedRemovalNamesThePathAndLeavesTheLaterFiles) {
    Rig rig;
    ASSERT_TRUE(rig.install());
    ASSERT_TRUE(rig.dictation->mark_test_passed());
    fs::create_directories(rig.dictation->partial_path());   // a folder cannot be unlinked
    auto const result = rig.dictation->delete_default_model();
    ASSERT_FALSE(result);
    // The error names the path, followed by the system's text and number.
    EXPECT_EQ(result.error(), "Could not remove " + rig.dictation->partial_path().string() + ": Is a directory (os error 21)");
    // The model, removed before the partial path, is gone. Removal stops at the failure, so the
    // partial folder and the files after it stay.
    EXPECT_EQ(rig.files(), (std::vector<std::string>{"ggml-base.en.bin.part", "ggml-base.en.bin.ready",
                                                     "ggml-base.en.bin.verified"}));
}

TEST(ModelDelete, DiscardsAnOpenRecording) {
    Rig rig;
    ASSERT_TRUE(rig.install());
    // Recording needs a verified model, which the install provided.
    ASSERT_TRUE(rig.dictation->start());
    EXPECT_TRUE(rig.dictation->status().recording);
    // Deleting discards the open recording.
    ASSERT_TRUE(rig.dictation->delete_default_model());
    EXPECT_FALSE(rig.dictation->status().recording);
    // The fake microphone was destroyed exactly once.
    EXPECT_EQ(rig.mic->destroyed(), 1);
    EXPECT_EQ(rig.dictation->stop_and_transcribe().error(), "Dictation is not recording.");
}

TEST(ModelDownload, AStalledBodyEndsWithAnErrorOnceTheStallTimeOutRunsOut) {
    // Uses the HTTP client directly, without Dictation, to time a stall.
    RangeServer server(ca());
    server.serve("/model.bin", body().bytes);
    server.set_fault("/model.bin", RangeFault::Stall);
    tavrelin_core::net::CurlClientOptions options;
    // Only https is allowed, as for the model download.
    options.schemes = tavrelin_core::net::Schemes::HttpsOnly;
    options.trust_anchor = ca().ca_file();
    options.stall_timeout = std::chrono::seconds(1);   // the program's is 30 s
    // value() assumes the client can be created with these options.
    auto client = tavrelin_core::net::CurlHttpClient::create(std::move(options)).value();
    auto response = client->get(server.url("/model.bin"), {});
    // The response itself arrives; the stall comes later, in the body.
    ASSERT_TRUE(response) << response.error();
    std::uint64_t received = 0;
    while (true) {
        auto frame = (*response)->next_frame();
        // An error frame ends the loop, because the stall timeout fired.
        if (!frame) break;   // the stall ended the transfer
        // An empty frame would mean the body ended normally, which the stall should prevent.
        ASSERT_TRUE(frame->has_value()) << "the body ended normally";
        received += (*frame)->size();
    }
    // Exactly the half the server sent before stalling: 1,150,008 bytes.
    EXPECT_EQ(received, size() / 2);
}

TEST(ModelDownload, TheExitsCancellationEndsADownloadInFlightAtOnce) {
    // In a child process of its own: the cancellation is for good, as the program's exit wants.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The rig (its temporary folder) goes before the child exits: std::exit does not unwind.
    auto const child = [] {
        // Inside the child: a rig whose stalled download runs on another thread.
        Rig rig;
        rig.server.set_fault("/model.bin", RangeFault::Stall);   // half the body, then silence for a minute
        Reports reports;
        auto running = std::async(std::launch::async, [&] { return rig.install(reports); });
        // The cancel comes only once bytes flow, so the transfer is really in flight.
        reports.wait_for_bytes();
        auto const begun = std::chrono::steady_clock::now();
        // Cancels every transfer in the process for good, which is why this runs in a child
        // process.
        tavrelin_core::net::cancel_all_transfers();
        auto const result = running.get();
        // The stall would last a minute, so ending within five seconds shows the cancel acted at
        // once.
        bool const prompt = std::chrono::steady_clock::now() - begun < std::chrono::seconds(5);
        bool const said = !result && result.error().ends_with("the transfer was cancelled because the program is exiting");
        // A new request is refused before it connects.
        bool const refused = !rig.install() && rig.server.requests().size() == 1;
        // The canceled download left nothing in the models folder.
        bool const clean = rig.files().empty();
        // Prints which checks failed to the child's stderr. The empty pattern below matches any
        // output, so only the exit code decides the test.
        if (!(prompt && said && refused && clean))
            std::fprintf(stderr, "prompt %d, refused %d, clean %d: %s\n", prompt, refused, clean,
                         result ? "installed" : result.error().c_str());
        return prompt && said && refused && clean ? 0 : 1;
    };
    // The child's result becomes its exit code, and the test passes only on 0.
    EXPECT_EXIT(std::exit(child()), testing::ExitedWithCode(0), "");
}

TEST(ModelDownload, ProgressJsonHasItsKeysInOrder) {
    // The downloaded count comes before the total in the text.
    EXPECT_EQ(download::progress_json_text({524288, 147964211}), R"({"downloaded_bytes":524288,"total_bytes":147964211})");
    // The canceled error's text matches what the cancel and delete tests expect.
    EXPECT_EQ(download::DownloadError::canceled().text(), "Voice model download canceled.");
}

}  // namespace
