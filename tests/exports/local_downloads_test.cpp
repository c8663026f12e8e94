#include "src/exports/local_downloads.h"

#include <deque>
#include <functional>
#include <fstream>

#include "src/exports/exports.h"
#include "src/exports/knowledge_export.h"
#include "src/exports/media_artifact.h"
#include "src/service/sidecar_process.h"
#include "tests/exports/exports_harness.h"
#include "tests/support/fwh_service.h"
#include "tests/support/fake_opener.h"
#include "tests/support/test_env.h"

namespace exports_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrelin_test::FakeOpener;
using tavrelin_test::FwhService;
using tavrelin_test::OpenerScript;

constexpr char kUuid4[] = "3f2b8c1e-9a4d-4e6f-8b2a-1c3d5e7f9a0b";
constexpr char kUuid1[] = "6fa459ea-ee8a-11d0-a2e1-00c04fd430c8";  // version 1
constexpr char kVideoFailed[] = "Could not load this local video. Please reload the result.";
constexpr char kVideoTooLarge[] = "This result exceeds the selected file size limit.";

std::string expected_body(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
    return body;
}

struct DownloadHarness : Harness {
    explicit DownloadHarness(std::vector<std::pair<std::string, std::string>> switches = {},
                             std::chrono::milliseconds timeout = 60s)
        : service(std::move(switches)),
          services({.opener = &opener,
                    .knowledge_timeout = timeout,
                    .video_timeout = timeout,
                    .cache_dir = [this]() -> std::optional<fs::path> { return cache; }}) {
        app.state().manage(std::make_shared<sidecar_process::ServerProcess>(
            dir / "absent" / "fwh", dir / "service.log", FwhService::kToken, service.port(), sidecar_process::ServerLaunch{}));
    }

    shell::Reply knowledge(std::string const& name, bool open, std::string const& identity = "",
                           std::string const& kind = "personal", std::string const& id = "doc-42") {
        return call("export_knowledge_original",
                    Json{{"kind", kind}, {"id", id}, {"name", name}, {"identity", identity}, {"open", open}});
    }
    shell::Reply video(std::string const& path, Json max_bytes = nullptr, std::string const& identity = "") {
        Json args{{"path", path}, {"identity", identity}};
        if (!max_bytes.is_null()) args["maxBytes"] = max_bytes;
        return call("read_video_artifact", args);
    }
    // The same from the byte path: a streamed reply is read to its end here, giving its bytes or
    // the error it ended with.
    shell::Reply streamed_video(std::string const& path, Json max_bytes = nullptr) {
        Json args{{"path", path}, {"identity", ""}};
        if (!max_bytes.is_null()) args["maxBytes"] = max_bytes;
        return drained(call("read_video_artifact", args, "main", {}, true));
    }
    // A streamed reply read to its end; `pieces` counts what it came in.
    static shell::Reply drained(shell::Reply reply, std::size_t* pieces = nullptr) {
        if (reply.kind != shell::Reply::Kind::Bytes || !reply.stream) return reply;
        shell::Bytes all;
        while (true) {
            auto piece = reply.stream->next();
            if (!piece) return shell::Reply::error(piece.error());
            if (!*piece) return shell::Reply::raw(std::move(all));
            EXPECT_FALSE((*piece)->empty());
            if (pieces) ++*pieces;
            all.insert(all.end(), (*piece)->begin(), (*piece)->end());
        }
    }

    test_env::TempDir dir;
    std::optional<fs::path> cache = dir / "cache";
    FwhService service;
    FakeOpener opener;
    exports::ScopedExportServices services;
};

std::string video_path() { return std::string("/v1/media/artifacts/") + kUuid4 + "/output.mp4"; }

// ---- knowledge documents ----

TEST(KnowledgeExport, ValidatesKindIdAndNameBeforeAnything) {
    struct Case {
        std::string kind, id, name;
        bool accepted;
    };
    std::string const id160(160, 'a');
    std::vector<Case> const cases = {
        {"personal", id160, "a.pdf", true},
        {"enterprise", "A-b-9", "Report.PDF", true},
        {"personal", id160 + "a", "a.pdf", false},
        {"personal", "", "a.pdf", false},
        {"personal", "a_b", "a.pdf", false},
        {"personal", "a.b", "a.pdf", false},
        {"personal", "a/b", "a.pdf", false},
        {"Enterprise", "a", "a.pdf", false},
        {"personal", "a", "a.png", false},
        {"personal", "a", "a:b.pdf", false},
        {"personal", "a", "notes.md", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.kind + " " + c.id + " " + c.name);
        EXPECT_EQ(knowledge_export::validate(c.kind, c.id, c.name).has_value(), c.accepted);
    }
    DownloadHarness h;
    EXPECT_EQ(error_of(h.knowledge("a.png", false)), "原文件类型或名称无效。");
    EXPECT_EQ(error_of(h.knowledge("a.pdf", false, "", "personal", "a_b")), "原文件类型或名称无效。");
    EXPECT_EQ(error_of(h.knowledge("a.pdf", false, "", "Enterprise")), "原文件类型或名称无效。");
    EXPECT_EQ(error_of(h.call("export_knowledge_original",
                              Json{{"kind", "personal"}, {"id", "a"}, {"name", "a.pdf"}, {"identity", ""}, {"open", false}},
                              "contract-portal")),
              native_invoke::kRemoteRefused);
    EXPECT_TRUE(h.service.requests().empty());
    EXPECT_TRUE(h.dialogs.saved().empty());
}

TEST(KnowledgeExport, SavesWhereThePanelChoseWithTheHeadersExactly) {
    DownloadHarness h;
    h.dialogs.answer_save(shell::SavePath{h.dir / "saved.pdf"});
    EXPECT_EQ(value_of(h.knowledge("Report.PDF", false, "u%20x%E4%B8%AD")), nullptr);
    EXPECT_EQ(test_env::slurp(h.dir / "saved.pdf"), expected_body(1000));
    h.dialogs.answer_save(shell::SavePath{h.dir / "second.pdf"});
    EXPECT_EQ(value_of(h.knowledge("Report.PDF", false, "", "enterprise", "X-1")), nullptr);

    auto const requests = h.service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0],
              "GET /v1/knowledge/personal/documents/doc-42/download token=ok user=\"u%20x%E4%B8%AD\" "
              "headers=accept,host,x-tavrelin-token,x-tavrelin-user");
    EXPECT_EQ(requests[1],
              "GET /v1/knowledge/enterprise/documents/X-1/download token=ok user=absent "
              "headers=accept,host,x-tavrelin-token");
    auto const panel = h.dialogs.saved().at(0);
    EXPECT_EQ(panel.suggested_name, "Report.PDF");
    EXPECT_TRUE(panel.filters.empty());
    EXPECT_FALSE(panel.standalone);
}

TEST(KnowledgeExport, ACancelledPanelDownloadsNothing) {
    DownloadHarness h;
    h.dialogs.answer_save(shell::SavePath{});
    EXPECT_EQ(value_of(h.knowledge("a.pdf", false)), nullptr);
    h.dialogs.answer_save(shell::SavePath{"file://otherhost/x.pdf"});
    EXPECT_EQ(error_of(h.knowledge("a.pdf", false)), "无法保存原文件。");
    EXPECT_TRUE(h.service.requests().empty());
}

TEST(KnowledgeExport, TheSizeLimitIsExactAndNothingIsWrittenPastIt) {
    struct Case {
        std::string bytes;
        std::string fault;
        std::optional<std::string> error;
    };
    std::vector<Case> const cases = {
        {"52428800", "", std::nullopt},
        {"52428801", "", "原文件超过 50 MiB 上限。"},
        {"52428801", "no-length", "原文件超过 50 MiB 上限。"},
        {"0", "", std::nullopt},  // an empty document is a document
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.bytes + " " + c.fault);
        DownloadHarness h({{"FWH_TEST_KNOWLEDGE_BYTES", c.bytes}, {"FWH_TEST_DOWNLOAD_FAULT", c.fault}});
        h.dialogs.answer_save(shell::SavePath{h.dir / "doc.pdf"});
        auto reply = h.knowledge("doc.pdf", false);
        if (c.error) {
            EXPECT_EQ(error_of(reply), *c.error);
            EXPECT_FALSE(fs::exists(h.dir / "doc.pdf"));
        } else {
            EXPECT_EQ(value_of(reply), nullptr);
            EXPECT_EQ(fs::file_size(h.dir / "doc.pdf"), std::stoull(c.bytes));
        }
    }
}

TEST(KnowledgeExport, FaultsOfTheServiceGiveTheirMessagesAndLeaveNothing) {
    struct Case {
        std::string fault;
        std::string error;
    };
    std::vector<Case> const cases = {
        {"redirect", "原文件不可访问，权限可能已变化或文件已删除。"},
        {"not-found", "原文件不可访问，权限可能已变化或文件已删除。"},
        {"short", "原文件读取中断，请重试。"},
        {"stall", "原文件暂不可访问，请刷新后重试。"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.fault);
        DownloadHarness h({{"FWH_TEST_DOWNLOAD_FAULT", c.fault}, {"FWH_TEST_KNOWLEDGE_BYTES", "200000"}}, 500ms);
        h.dialogs.answer_save(shell::SavePath{h.dir / "doc.pdf"});
        EXPECT_EQ(error_of(h.knowledge("doc.pdf", false)), c.error);
        EXPECT_FALSE(fs::exists(h.dir / "doc.pdf"));
        EXPECT_EQ(h.service.requests().size(), 1u) << "a redirect is not followed";
    }
}

TEST(KnowledgeExport, AnIdentityWithAControlCharacterIsRefusedBeforeConnecting) {
    DownloadHarness h;
    for (std::string identity : {std::string("u\r\nX-Evil: 1"), std::string("u\n"), std::string("u\x7f")}) {
        h.dialogs.answer_save(shell::SavePath{h.dir / "doc.pdf"});
        EXPECT_EQ(error_of(h.knowledge("doc.pdf", false, identity)), "原文件暂不可访问，请刷新后重试。");
    }
    EXPECT_TRUE(h.service.requests().empty());
    EXPECT_FALSE(fs::exists(h.dir / "doc.pdf"));
}

TEST(KnowledgeExport, ProxyVariablesAreIgnored) {
    std::deque<test_env::ScopedEnv> proxies;
    for (char const* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        proxies.emplace_back(name, "http://127.0.0.1:9");
    DownloadHarness h;
    h.dialogs.answer_save(shell::SavePath{h.dir / "doc.pdf"});
    EXPECT_EQ(value_of(h.knowledge("doc.pdf", false)), nullptr);
    EXPECT_EQ(h.service.requests().size(), 1u);
}

TEST(KnowledgeExport, OpenedCopiesGoToFoldersOfTheirOwnAndStayWhenTheOpenerFails) {
    DownloadHarness h;
    EXPECT_EQ(value_of(h.knowledge("Plan.docx", true)), nullptr);
    h.opener.script(OpenerScript::Fail);
    EXPECT_EQ(error_of(h.knowledge("Plan.docx", true)), "文件已保存，但无法打开本机应用。");
    EXPECT_TRUE(h.dialogs.saved().empty()) << "no panel when opening";

    auto const folders = test_env::TempDir::names_in(*h.cache / "knowledge-open");
    ASSERT_EQ(folders.size(), 2u);
    for (auto const& folder : folders) {
        EXPECT_TRUE(media_artifact::canonical_uuid(folder)) << folder;
        EXPECT_EQ(test_env::slurp(*h.cache / "knowledge-open" / folder / "Plan.docx"), expected_body(1000));
    }
    auto const requests = h.opener.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].target, requests[1].target);
    EXPECT_TRUE(requests[0].target.ends_with("/Plan.docx"));
    EXPECT_FALSE(requests[0].reveal);

    h.cache.reset();
    EXPECT_EQ(error_of(h.knowledge("Plan.docx", true)), "无法创建原文件副本。");
    h.cache = h.dir / "file-in-the-way";
    std::ofstream(*h.cache) << "x";
    EXPECT_EQ(error_of(h.knowledge("Plan.docx", true)), "无法保存原文件副本。");
}

TEST(KnowledgeExport, OpenedCopiesLandOnlyInOurOwnPrivateFolders) {
    struct Case {
        char const* what;
        std::function<void(fs::path const& cache, fs::path const& outside)> setup;
        bool written;
    };
    std::vector<Case> const cases = {
        {"the copies' folder linked outside",
         [](auto const& cache, auto const& outside) {
             fs::create_directories(cache);
             fs::create_directory_symlink(outside, cache / "knowledge-open");
         },
         false},
        {"the cache folder linked outside",
         [](auto const& cache, auto const& outside) { fs::create_directory_symlink(outside, cache); }, false},
        {"both found open to everyone",
         [](auto const& cache, auto const&) {
             fs::create_directories(cache / "knowledge-open");
             fs::permissions(cache, fs::perms(0777));
             fs::permissions(cache / "knowledge-open", fs::perms(0777));
         },
         true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        DownloadHarness h;
        auto const outside = h.dir / "outside";
        fs::create_directories(outside);
        c.setup(*h.cache, outside);
        auto const reply = h.knowledge("Plan.docx", true);
        EXPECT_TRUE(fs::is_empty(outside));
        if (!c.written) {
            EXPECT_EQ(error_of(reply), "无法保存原文件副本。");
            EXPECT_TRUE(h.opener.requests().empty());
            continue;
        }
        EXPECT_EQ(value_of(reply), nullptr);
        for (auto const& folder : {*h.cache, *h.cache / "knowledge-open"})
            EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700)) << folder;
        auto const folders = test_env::TempDir::names_in(*h.cache / "knowledge-open");
        ASSERT_EQ(folders.size(), 1u);
        EXPECT_EQ(fs::status(*h.cache / "knowledge-open" / folders[0]).permissions(), fs::perms(0700));
        EXPECT_EQ(test_env::slurp(*h.cache / "knowledge-open" / folders[0] / "Plan.docx"), expected_body(1000));
    }
}

// ---- video artifacts ----

TEST(MediaArtifact, AcceptsExactlyTheNineShapes) {
    std::string const key(64, 'a');
    std::string const u = kUuid4;
    struct Case {
        std::string path;
        bool accepted;
    };
    std::vector<Case> const cases = {
        {"/v1/drama/assets/" + u, true},
        {"/v1/drama/productions/" + u + "/media", true},
        {"/v1/drama/local-compositions/" + u + "/content", true},
        {"/v1/talking/assets/" + u + "/content", true},
        {"/v1/drama/cloud/assets/" + u + "/content", true},
        {"/v1/drama/cloud/assets/" + u + "/playback-content", true},
        {"/v1/drama/cloud/library/asset/" + key + "/" + u + "/content", true},
        {"/v1/drama/cloud/library/subject/" + key + "/" + u + "/assets/" + u + "/content", true},
        {"/v1/media/artifacts/" + u + "/output.mp4", true},
        {std::string("/v1/drama/assets/") + kUuid1, true},               // any version in shape 1
        {std::string("/v1/media/artifacts/") + kUuid1 + "/output.mp4", false},  // version 4 only in shape 9
        {"/v1/media/artifacts/3f2b8c1e-9a4d-4e6f-cb2a-1c3d5e7f9a0b/output.mp4", false},  // not the RFC variant
        {"/v1/drama/assets/3F2B8C1E-9A4D-4E6F-8B2A-1C3D5E7F9A0B", false},
        {"/v1/drama/assets/{" + u + "}", false},
        {"/v1/drama/assets/urn:uuid:" + u, false},
        {"/v1/drama/assets/3f2b8c1e9a4d4e6f8b2a1c3d5e7f9a0b", false},
        {"/v1/drama/assets/" + u + "/", false},
        {"/v1/drama/assets/" + u + "?q", false},
        {"/v1/drama/assets/" + u + "#f", false},
        {"/v1//drama/assets/" + u, false},
        {"//v1/drama/assets/" + u, false},
        {"/v1/Drama/assets/" + u, false},
        {"/v1/drama/cloud/library/asset/" + std::string(63, 'a') + "/" + u + "/content", false},
        {"/v1/drama/cloud/library/asset/" + std::string(65, 'a') + "/" + u + "/content", false},
        {"/v1/drama/cloud/library/asset/" + std::string(64, 'A') + "/" + u + "/content", false},
        {"/v1/media/artifacts/" + u + "/output.MP4", false},
        {"v1/drama/assets/" + u, false},
        {"", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(media_artifact::validate_path(c.path).has_value(), c.accepted);
    }
}

TEST(MediaArtifact, AnswersTheVideosBytes) {
    DownloadHarness h;
    auto reply = h.video(video_path(), nullptr, "someone");
    ASSERT_EQ(reply.kind, shell::Reply::Kind::Bytes) << reply.value.dump();
    ASSERT_EQ(reply.bytes.size(), 4096u);
    EXPECT_EQ(std::string(reply.bytes.begin() + 4, reply.bytes.begin() + 8), "ftyp");
    EXPECT_EQ(h.service.requests().at(0),
              "GET " + video_path() + " token=ok user=\"someone\" headers=accept,host,x-tavrelin-token,x-tavrelin-user");

    EXPECT_EQ(error_of(h.video("/v1/drama/assets/" + std::string(kUuid4) + "/")), kVideoFailed);
    EXPECT_EQ(error_of(h.call("read_video_artifact", Json{{"path", video_path()}, {"identity", ""}}, "other")),
              native_invoke::kRemoteRefused);
    EXPECT_EQ(h.service.requests().size(), 1u) << "nothing is asked for a refused path or caller";
}

TEST(MediaArtifact, ChecksTypeLengthAndBoxOfTheAnswer) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> switches;
        Json max_bytes;
        std::string expected;  // an error, or "" for the bytes
    };
    std::vector<Case> const cases = {
        {"parameters after the type", {{"FWH_TEST_DOWNLOAD_FAULT", "type-params"}}, nullptr, kVideoFailed},
        {"another video type", {{"FWH_TEST_DOWNLOAD_FAULT", "wrong-type"}}, nullptr, kVideoFailed},
        {"no ftyp box", {{"FWH_TEST_DOWNLOAD_FAULT", "no-ftyp"}}, nullptr, kVideoFailed},
        {"11 bytes", {{"FWH_TEST_VIDEO_BYTES", "11"}}, nullptr, kVideoFailed},
        {"12 bytes", {{"FWH_TEST_VIDEO_BYTES", "12"}}, nullptr, ""},
        {"a redirect", {{"FWH_TEST_DOWNLOAD_FAULT", "redirect"}}, nullptr, kVideoFailed},
        {"a short body", {{"FWH_TEST_DOWNLOAD_FAULT", "short"}, {"FWH_TEST_VIDEO_BYTES", "200000"}}, nullptr, kVideoFailed},
        {"declared one over the limit", {{"FWH_TEST_VIDEO_BYTES", "1001"}}, 1000, kVideoTooLarge},
        {"declared exactly the limit", {{"FWH_TEST_VIDEO_BYTES", "1000"}}, 1000, ""},
        {"streamed past the limit", {{"FWH_TEST_VIDEO_BYTES", "1001"}, {"FWH_TEST_DOWNLOAD_FAULT", "no-length"}}, 1000,
         kVideoTooLarge},
        {"streamed up to the limit", {{"FWH_TEST_VIDEO_BYTES", "1000"}, {"FWH_TEST_DOWNLOAD_FAULT", "no-length"}}, 1000, ""},
        {"a zero limit", {}, 0, kVideoTooLarge},
        {"a limit above 512 MiB", {}, Json(std::uint64_t{1} << 40), ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadHarness h(c.switches);
        auto reply = h.video(video_path(), c.max_bytes);
        // A caller on the byte path gets the same answer, its bytes streamed.
        auto streamed = h.streamed_video(video_path(), c.max_bytes);
        if (c.expected.empty()) {
            EXPECT_EQ(reply.kind, shell::Reply::Kind::Bytes) << reply.value.dump();
            EXPECT_EQ(streamed.kind, shell::Reply::Kind::Bytes) << streamed.value.dump();
            EXPECT_EQ(streamed.bytes, reply.bytes);
        } else {
            EXPECT_EQ(error_of(reply), c.expected);
            EXPECT_EQ(error_of(streamed), c.expected);
        }
    }
}

TEST(MediaArtifact, AByteCallerTakesALargeVideoAsAStreamOfPieces) {
    constexpr std::size_t kSize = 8 << 20;
    DownloadHarness h({{"FWH_TEST_VIDEO_BYTES", std::to_string(kSize)}});
    auto reply = h.call("read_video_artifact", Json{{"path", video_path()}, {"identity", ""}}, "main", {}, true);
    ASSERT_EQ(reply.kind, shell::Reply::Kind::Bytes) << reply.value.dump();
    ASSERT_TRUE(reply.stream) << "the video is not held whole";
    EXPECT_TRUE(reply.bytes.empty());
    EXPECT_EQ(reply.stream->size(), kSize) << "the declared length is known before the first piece";
    std::size_t pieces = 0;
    auto read = DownloadHarness::drained(std::move(reply), &pieces);
    ASSERT_EQ(read.kind, shell::Reply::Kind::Bytes) << read.value.dump();
    auto expected = expected_body(kSize);
    expected.replace(0, 12, std::string("\0\0\0\x18", 4) + "ftypisom");
    EXPECT_EQ(std::string(read.bytes.begin(), read.bytes.end()), expected);
    EXPECT_GT(pieces, 2u);
}

TEST(MediaArtifact, AStalledServiceEndsAtTheTimeOut) {
    DownloadHarness h({{"FWH_TEST_DOWNLOAD_FAULT", "stall"}}, 300ms);
    EXPECT_EQ(error_of(h.video(video_path())), kVideoFailed);
}

}  // namespace
}  // namespace exports_test
