// The asset catalogue: request paths resolved against a small catalogue made here (always the
// entry page at worst), and the input taken as a brotli stream.
#include <brotli/encode.h>

#include "src/catalogue/asset_catalogue.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// Brotli-compresses a text with default quality and window, aborting the run if the encoder fails.
std::vector<std::uint8_t> compressed(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
    std::size_t out_size = out.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                               reinterpret_cast<std::uint8_t const*>(text.data()), &out_size, out.data()))
        std::abort();
    out.resize(out_size);
    return out;
}

// Built on first call; the compressed bodies and the entry array are function statics too, so they
// live as long as the catalogue made from them.
asset_catalogue::Catalogue const& catalogue() {
    static auto const index = compressed("<!doctype html><title>x</title>");
    static auto const script = compressed("console.log(1)");
    static auto const page = compressed("<p>about</p>");
    static asset_catalogue::Entry const entries[] = {
        {"/about/index.html", page}, {"/assets/app.js", script}, {"/index.html", index}};
    static asset_catalogue::Catalogue const built(entries);
    return built;
}

}  // namespace

// Any request path must resolve to a key the catalogue finds; the raw bytes also go to
// content_type and decompress, whose results are discarded.
TAVRELIN_FUZZ_TARGET {
    auto input = fuzz_check::text(data, size);
    auto served = asset_catalogue::resolve(catalogue(), input);
    FUZZ_EXPECT(served.has_value());
    FUZZ_EXPECT(catalogue().find(served->key) != nullptr);
    (void)asset_catalogue::content_type(input);
    (void)asset_catalogue::decompress(std::span(data, size));
    return 0;
}
