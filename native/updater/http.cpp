/*
 * Reads an HTTP response body frame by frame into one buffer, refusing to go past a given number
 * of bytes.
 */
#include "native/updater/http.h"

namespace tavrelin_updater {

tavrelin_core::Result<std::vector<std::uint8_t>> read_bounded(HttpResponse& response, std::uint64_t limit) {
    constexpr char kTooLarge[] = "update response exceeds expected size";
    auto const declared = response.content_length();
    if (declared && *declared > limit) return tavrelin_core::fail(kTooLarge);
    // Grown with what arrives: the declared length is only checked against the limit.
    std::vector<std::uint8_t> body;
    while (true) {
        auto frame = TRY(response.next_frame());
        if (!frame) return body;
        // body never exceeds limit, so limit - body.size() cannot wrap around.
        if (frame->size() > limit - body.size()) return tavrelin_core::fail(kTooLarge);
        // The first frame is moved in rather than copied.
        if (body.empty()) {
            body = std::move(*frame);
        } else {
            body.insert(body.end(), frame->begin(), frame->end());
        }
    }
}

}  // namespace tavrelin_updater
