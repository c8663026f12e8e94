/*
 * Two commands fetch from the local sidecar service, using the port and API token of the
 * ServerProcess in the context. export_knowledge_original either saves a knowledge document's
 * original where the user chooses, or writes a copy into a fresh private cache folder and opens
 * it. read_video_artifact answers a video whole as bytes, or as a VideoStream for a caller on the
 * byte path. Each blocking step runs inside exports::or_failed, so a throw becomes the command's
 * general message. Each fetch reports a Fetch outcome that the command maps to its own error text.
 */
#include "src/exports/local_downloads.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/base/random.h"
#include "core/base/unique_fd.h"
#include "core/fs/file_io.h"
#include "core/net/local_service.h"
#include "src/exports/exports.h"
#include "src/exports/knowledge_export.h"
#include "src/exports/media_artifact.h"
#include "src/service/sidecar_process.h"

namespace local_downloads {
namespace {

using commands::CommandContext;
using commands::CommandResult;
using commands::error_answer;
using tavrelin_core::Json;
namespace net = tavrelin_core::net;


// A folder of its own for an opened copy, {cache}/knowledge-open/{random}: the first two are ours,
// made private through handles (tavrelin_core::open_private_folders), the last is new.
struct CopyFolder {
    tavrelin_core::UniqueFd handle;
    std::filesystem::path path;
};
// The leaf folder is made with mkdirat, which fails on a name that already exists, so an existing
// folder is never reused. It is then opened without following a link. The write goes through the
// handle; the path only names the file for the opener.
std::optional<CopyFolder> copy_folder(std::filesystem::path const& cache) {
    auto copies = tavrelin_core::open_private_folders(cache / "knowledge-open", 2);
    if (!copies) return std::nullopt;
    auto const name = tavrelin_core::uuid_hyphenated(tavrelin_core::uuid_v4());
    if (::mkdirat(copies->get(), name.c_str(), 0700) != 0) return std::nullopt;
    auto folder = tavrelin_core::open_folder_no_follow(copies->get(), name);
    if (!folder) return std::nullopt;
    return CopyFolder{std::move(*folder), cache / "knowledge-open" / name};
}

// Records where a fetch stopped. Each value other than Ok selects one error text in
// export_knowledge_original, while read_video_artifact folds every one but TooLarge into kFailed.
enum class Fetch { Ok, Unavailable, NotSent, Status, TooLarge, Read };

// On Ok, either `body` holds the whole response or `stream` carries it; a failing outcome leaves
// both empty.
struct Fetched {
    Fetch outcome = Fetch::Ok;
    std::vector<std::uint8_t> body;
    std::shared_ptr<shell::ByteStream> stream;  // instead of `body`, for a caller on the byte path
};

// An MP4 file starts with its "ftyp" box.
bool starts_as_mp4(std::span<const std::uint8_t> head) {
    // Twelve bytes are required, although only bytes 4 to 7 are compared: the box size, then
    // "ftyp", then a four-byte brand. An 8-byte head ending in "ftyp" is refused.
    return head.size() >= 12 && std::string_view(reinterpret_cast<char const*>(head.data()) + 4, 4) == "ftyp";
}

// The rest of a video's body, read from the service as the page takes it, with the same limit and
// failures as a whole read: the bytes past the limit answer kTooLarge, a broken read kFailed.
class VideoStream final : public shell::ByteStream {
public:
    // m_taken starts at the head's size, so the head counts against the limit before any later
    // frame does.
    VideoStream(net::LocalServiceClient client, std::unique_ptr<net::HttpResponse> response,
                std::vector<std::uint8_t> head, std::uint64_t limit)
        : m_client(std::move(client)), m_response(std::move(response)), m_head(std::move(head)), m_limit(limit),
          m_taken(m_head.size()) {}

    // The declared length of the whole body, head included, or none when the response declares
    // none.
    std::optional<std::uint64_t> size() const override { return m_response->content_length(); }

    std::expected<std::optional<shell::Bytes>, Json> next() override {
        // The first call hands out the checked head as one piece. exchange leaves m_head empty, so
        // every later call reads frames.
        if (!m_head.empty()) return std::exchange(m_head, {});
        auto frame = m_response->next_frame();
        if (!frame) return error_answer(media_artifact::kFailed);
        if (!*frame) return std::nullopt;
        // Compared as a remainder, so m_taken plus the frame size never overflows. With a limit of
        // 100 and 90 taken, a 20-byte frame gives kTooLarge and none of it is passed on.
        if ((*frame)->size() > m_limit - m_taken) return error_answer(media_artifact::kTooLarge);
        m_taken += (*frame)->size();
        return std::move(*frame);
    }

private:
    // The client moves in together with its response and lives as long as the stream.
    net::LocalServiceClient m_client;
    std::unique_ptr<net::HttpResponse> m_response;
    std::vector<std::uint8_t> m_head;  // the first pieces, read to check the file's start
    std::uint64_t m_limit;
    std::uint64_t m_taken;
};

}  // namespace

// With `open` true no panel is shown: the document goes to a cache copy, which is then launched.
// With it false, the document is only written to the chosen place.
CommandResult export_knowledge_original(CommandContext& context) {
    auto const& kind = context.text("kind");
    auto const& id = context.text("id");
    auto const& name = context.text("name");
    auto const& identity = context.text("identity");
    bool const open = context.boolean("open");
    if (auto valid = knowledge_export::validate(kind, id, name); !valid) return error_answer(valid.error());
    auto* server = TRY(context.require<sidecar_process::ServerProcess>());
    constexpr std::string_view kUnfinished = "原文件操作未完成。";

    // Saving asks where first: a cancelled panel downloads nothing.
    std::optional<std::filesystem::path> target;
    if (!open) {
        auto* dialogs = context.app().dialogs();
        auto chosen = exports::or_failed(
            [&]() -> tavrelin_core::Result<shell::SavePath> {
                return exports::ask_save(dialogs, {.title = {}, .folder = {}, .suggested_name = name, .filters = {},
                                                   .standalone = false});
            },
            kUnfinished);
        if (!chosen) return error_answer(kUnfinished);
        // An empty SavePath means the panel was cancelled, which answers null rather than an
        // error.
        if (!*chosen) return Json(nullptr);
        // A location that is neither an absolute path nor a local file URL ends the command with
        // its own message, still before any download.
        target = exports::chosen_path(**chosen);
        if (!target) return error_answer("无法保存原文件。");
    }

    auto const services = exports::services();
    auto fetched = exports::or_failed(
        [&]() -> tavrelin_core::Result<Fetched> {
            auto client = net::LocalServiceClient::create(server->port, server->api_token, services.knowledge_timeout);
            if (!client) return Fetched{Fetch::Unavailable, {}};
            auto response = client->get("/v1/knowledge/" + kind + "/documents/" + id + "/download",
                                        net::user_header_unless_empty(identity));
            if (!response) return Fetched{Fetch::NotSent, {}};
            // A truthy check_head result means a problem with the head. Only status 200 is
            // required here, and any other answer becomes Status.
            if (net::check_head(**response, {.status = 200})) return Fetched{Fetch::Status, {}};
            auto body = net::read_body(**response, knowledge_export::kMaxBytes);
            // read_body stops at kMaxBytes (52,428,800 bytes, which is 50 MiB). A longer body
            // gives TooLarge; any other body problem gives Read.
            if (!body) return Fetched{body.error() == net::BodyProblem::TooLarge ? Fetch::TooLarge : Fetch::Read, {}};
            return Fetched{Fetch::Ok, std::move(*body)};
        },
        kUnfinished);
    if (!fetched) return error_answer(kUnfinished);
    // Every Fetch value has a case here, so after the switch `body` holds the document.
    switch (fetched->outcome) {
        case Fetch::Ok: break;
        case Fetch::Unavailable: return error_answer("原文件服务暂不可用。");
        case Fetch::NotSent: return error_answer("原文件暂不可访问，请刷新后重试。");
        case Fetch::Status: return error_answer("原文件不可访问，权限可能已变化或文件已删除。");
        case Fetch::TooLarge: return error_answer("原文件超过 50 MiB 上限。");
        case Fetch::Read: return error_answer("原文件读取中断，请重试。");
    }

    // Failures returned from this lambda reach the page with their own text; only a throw becomes
    // kUnfinished.
    auto written = exports::or_failed(
        [&]() -> tavrelin_core::Result<bool> {
            auto path = target;
            std::optional<CopyFolder> copy;
            if (open) {
                // A missing cache_dir function and a cache directory that cannot be had both end
                // here with the copy error.
                auto cache = services.cache_dir ? services.cache_dir() : std::nullopt;
                if (!cache) return tavrelin_core::fail("无法创建原文件副本。");
                copy = copy_folder(*cache);
                if (!copy) return tavrelin_core::fail("无法保存原文件副本。");
                // `name` passed the knowledge name rule, so it holds no "/" and is never "." or
                // "..". The file therefore lands directly in the new folder.
                path = copy->path / name;
            }
            // A copy is written through the folder's handle, never through a link. A save is
            // written to the chosen path as given.
            bool const written = copy ? exports::write_in_place(copy->handle.get(), name, fetched->body)
                                      : exports::write_in_place(*path, fetched->body);
            if (!written) return tavrelin_core::fail("无法保存原文件，请检查目标目录。");
            // A launch failure comes only after the file is written, so its message says the file
            // was saved. The copy stays in the cache.
            if (open && !tavrelin_core::open_and_wait(*services.opener, {.target = path->string(), .reveal = false}))
                return tavrelin_core::fail("文件已保存，但无法打开本机应用。");
            return true;
        },
        kUnfinished);
    if (!written) return error_answer(written.error());
    return Json(nullptr);
}

CommandResult read_video_artifact(CommandContext& context) {
    using media_artifact::kFailed;
    auto const& path = context.text("path");
    auto const& identity = context.text("identity");
    auto const max_bytes = context.optional_u64("maxBytes");
    if (!media_artifact::validate_path(path)) return error_answer(kFailed);
    auto* server = TRY(context.require<sidecar_process::ServerProcess>());
    // maxBytes can only lower the cap. When absent or above media_artifact::kMaxBytes the limit is
    // kMaxBytes; a request of 1000 gives 1000.
    std::uint64_t const limit = std::min(max_bytes.value_or(media_artifact::kMaxBytes), media_artifact::kMaxBytes);
    auto const services = exports::services();
    // A caller on the byte path takes the bytes as a stream, so the video is never held whole.
    bool const streamed = context.caller().byte_path;
    auto fetched = exports::or_failed(
        [&]() -> tavrelin_core::Result<Fetched> {
            auto client = net::LocalServiceClient::create(server->port, server->api_token, services.video_timeout);
            if (!client) return Fetched{Fetch::Unavailable, {}};
            auto response = client->get(path, net::user_header_unless_empty(identity));
            if (!response) return Fetched{Fetch::NotSent, {}};
            auto problem = net::check_head(**response,
                                           {.status = 200, .content_type = "video/mp4", .max_declared_length = limit});
            // A declared length above the limit is refused before any body is read. Any other head
            // problem, such as a non-200 status or a type other than video/mp4, becomes Status and
            // so kFailed.
            if (problem == net::HeadProblem::DeclaredTooLarge) return Fetched{Fetch::TooLarge, {}};
            if (problem) return Fetched{Fetch::Status, {}};
            if (streamed) {
                // Only the start is read here, to check it; the page takes the rest as it comes.
                std::vector<std::uint8_t> head;
                // Frames are gathered until at least 12 bytes are in hand. A body that ends first
                // leaves a short head, which the MP4 check then refuses.
                while (head.size() < 12) {
                    auto frame = (*response)->next_frame();
                    if (!frame) return Fetched{Fetch::Read, {}};
                    if (!*frame) break;
                    // This is the same remainder test as in VideoStream::next. With a limit of 8,
                    // a first frame of 16 bytes gives TooLarge.
                    if ((*frame)->size() > limit - head.size()) return Fetched{Fetch::TooLarge, {}};
                    head.insert(head.end(), (*frame)->begin(), (*frame)->end());
                }
                if (!starts_as_mp4(head)) return Fetched{Fetch::Read, {}};
                // The client and the response move into the stream, which keeps reading after this
                // command has answered.
                return Fetched{Fetch::Ok, {},
                               std::make_shared<VideoStream>(std::move(*client), std::move(*response), std::move(head),
                                                             limit)};
            }
            auto body = net::read_body(**response, limit);
            if (!body) return Fetched{body.error() == net::BodyProblem::TooLarge ? Fetch::TooLarge : Fetch::Read, {}};
            return Fetched{Fetch::Ok, std::move(*body)};
        },
        kFailed);
    if (!fetched) return error_answer(kFailed);
    if (fetched->outcome == Fetch::TooLarge) return error_answer(media_artifact::kTooLarge);
    if (fetched->outcome != Fetch::Ok) return error_answer(kFailed);
    // A streamed answer had its start checked inside the fetch; only a whole body still needs the
    // MP4 test.
    if (fetched->stream) return commands::Success::stream(std::move(fetched->stream));
    // A 200 response typed video/mp4 whose body is empty or lacks "ftyp" still fails here.
    if (!starts_as_mp4(fetched->body)) return error_answer(kFailed);
    return commands::Success::bytes(std::move(fetched->body));
}

}  // namespace local_downloads
