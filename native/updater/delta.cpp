/*
 * Rebuilds a new installer from the cached one. It opens the cache, fetches and digest-checks the
 * block map, and lets plan split the work into blocks to copy from the cache and byte ranges to
 * fetch. Both go into a spool beside the cache. The result's size, digest and signature are then
 * checked before its bytes are returned. Each step stops at its first failure and returns that
 * failure's text.
 */
#include "native/updater/delta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/fs/file_io.h"
#include "core/fs/os_error.h"
#include "native/updater/cache.h"
#include "native/updater/digest.h"
#include "native/updater/minisign.h"
#include "native/updater/plan.h"
#include "native/updater/spool.h"

namespace tavrelin_updater {
namespace {

using tavrelin_core::fail;
using tavrelin_core::Result;

// Every way a range answer can differ from the exact bytes requested shares this text, whether the
// difference is in the status, the range header or the encoding.
constexpr char kNotExact[] = "server does not support exact update byte ranges";

// Admits only printable ASCII and tab, so a header holding a control or non-ASCII byte fails
// before the text comparison.
bool visible_ascii_or_tab(std::string_view text) {
    for (char c : text) {
        auto const u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
    }
    return true;
}

Result<std::vector<std::uint8_t>> fetch_block_map_document(HttpClient& client, BlockMapReference const& reference) {
    // Identity encoding makes the bytes read the ones the reference digest covers. Any 4xx or 5xx
    // status fails with its text; other answers are read up to kMaxBlockMapDocument bytes.
    auto response = TRY(client.get(reference.url, {{"Accept-Encoding", "identity"}}));
    if (response->status() >= 400 && response->status() <= 599) return fail(http_status_error(response->status()));
    return read_bounded(*response, kMaxBlockMapDocument);
}

// Fetches [range.start, range.end) of the installer into its place in `installer`.
Result<void> fetch_range(HttpClient& client, std::string const& installer_url, ByteRange const& range,
                         std::uint64_t installer_size, Spool& installer) {
    // HTTP ranges are inclusive, so the half-open range [4096, 8192) is requested as
    // bytes=4096-8191.
    std::string const first = std::to_string(range.start);
    std::string const last = std::to_string(range.end - 1);
    HttpHeaders const headers{{"Accept-Encoding", "identity"}, {"Range", "bytes=" + first + "-" + last}};
    auto response = TRY(client.get(installer_url, headers));

    auto const content_range = response->header("Content-Range");
    auto const content_encoding = response->header("Content-Encoding");
    // Only a 206 whose Content-Range is exactly "bytes 4096-8191/" followed by the installer size,
    // with an unencoded body, is accepted. A 200 carrying the whole file fails rather than being
    // sliced.
    bool const exact = response->status() == 206 && content_range && visible_ascii_or_tab(*content_range) &&
                       *content_range == "bytes " + first + "-" + last + "/" + std::to_string(installer_size) &&
                       (!content_encoding || *content_encoding == "identity");
    if (!exact) return fail(kNotExact);

    std::uint64_t const length = range.end - range.start;
    // The limit is the range length, so a longer body fails inside read_bounded and a shorter one
    // fails on the next line. The accepted bytes land at range.start in the spool.
    auto const body = TRY(read_bounded(*response, length));
    if (body.size() < length) return fail("truncated update range");
    return installer.write_at(range.start, body);
}

}  // namespace

Result<std::vector<std::uint8_t>> download_delta(HttpClient& client, std::string const& installer_url,
                                                 BlockMapReference const& reference,
                                                 ProgressCallback const& on_progress,
                                                 std::filesystem::path const& cache_path,
                                                 std::string_view signature_text, std::string_view key_text) {
    // Opened first, so no request is sent when there is no usable cache.
    auto const cache = TRY(open_cached(cache_path));

    auto const document = TRY(fetch_block_map_document(client, reference));
    // digest gives lower-case hex, and it is compared exactly against the reference's text.
    if (digest(document) != reference.sha256) return fail("update block map digest mismatch");
    BlockMap const map = TRY(parse_block_map(
        std::string_view(reinterpret_cast<char const*>(document.data()), document.size())));

    // Reads through the handle that open_cached already checked, rather than opening the path
    // again.
    auto cached = tavrelin_core::read_whole_bytes(cache.get(), {.max_bytes = kMaxInstallerSize});
    if (!cached && cached.error().kind == tavrelin_core::ReadError::Kind::TooLarge)
        return fail("cached installer exceeds size limit");
    if (!cached) return fail(tavrelin_core::os_error_text(cached.error().error_number));

    DeltaPlan delta = TRY(plan(map, *cached));
    // The new installer is put together in a spool beside the cache, so nothing is held by the
    // size the map declares: the reused blocks first, then each range as it arrives.
    Spool installer = TRY(Spool::create(cache_path.parent_path()));
    for (Reuse const& reuse : delta.reused)
        TRY(installer.write_at(reuse.to, std::span<const std::uint8_t>(*cached).subspan(reuse.from, reuse.length)));
    // Swapping with an empty vector frees the cached bytes before the downloads start.
    std::vector<std::uint8_t>().swap(*cached);
    if (on_progress) on_progress(0, delta.fetch_bytes);
    for (ByteRange const& range : delta.missing_ranges) {
        TRY(fetch_range(client, installer_url, range, map.size, installer));
        if (on_progress) on_progress(range.end - range.start, delta.fetch_bytes);
    }

    // Checked against the map's digest as it is read from the spool, before it is held whole.
    DigestStream whole;
    // A spool of any other length fails with the digest text without being hashed.
    if (installer.size() != map.size) return fail("reconstructed installer digest mismatch");
    TRY(installer.read_pieces([&](std::span<const std::uint8_t> piece) { whole.update(piece); }));
    if (whole.finish() != map.sha256) return fail("reconstructed installer digest mismatch");
    auto bytes = TRY(installer.read_all());
    // The signature is checked over the very bytes that are returned.
    TRY(verify(bytes, signature_text, key_text));
    return bytes;
}

}  // namespace tavrelin_updater
