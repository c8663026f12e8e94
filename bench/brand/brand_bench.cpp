// Brand figures: loading the brand file with the largest logo it may carry (read, parse, validate
// with one full decode), decoding that logo alone, loading the packaged brand as a file, loading
// a brand whose 512 x 512 logo inflates to about 5 GB (refused, as start-up meets it), and the
// application icon's 512 render (Lanczos3) and PNG encoding of the packaged logo and of a 512 logo.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "src/brand/desktop_brand.h"
#include "tests/brand/png_fixture.h"
#include "tests/support/test_env.h"

namespace {

using png_fixture::PngShape;

// The longest data URL whose base64 text has a whole number of groups: 6,999,998 bytes.
constexpr std::size_t kLargestUrl = desktop_brand::kLogoPrefix.size() +
                                    (desktop_brand::kMaxLogoUrlBytes - desktop_brand::kLogoPrefix.size()) / 4 * 4;

// A 512 x 512 logo of noise (about 1 MB of PNG that does not compress), padded with private
// chunks to the largest data URL.
std::string largest_logo() {
    PngShape shape{512, 512};
    std::vector<std::uint8_t> pixels(512 * 512 * 4);
    std::uint64_t state = 0x9E3779B97F4A7C15;
    for (auto& byte : pixels) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        byte = static_cast<std::uint8_t>(state);
    }
    return png_fixture::data_url(png_fixture::padded_to_url_size(png_fixture::encode(shape, pixels), kLargestUrl));
}

desktop_brand::StartupBrand brand_with(std::string logo) {
    return {std::string(desktop_brand::kEnterpriseServiceUrl), {1, "Pinuva 企业版", std::move(logo), std::nullopt}};
}

void load_from(benchmark::State& state, desktop_brand::StartupBrand const& brand) {
    test_env::TempDir folder;
    if (!desktop_brand::save(folder.path(), brand)) return state.SkipWithError("save failed");
    auto const bytes = std::filesystem::file_size(folder / std::string(desktop_brand::kFileName));
    for (auto _ : state) {
        auto loaded = desktop_brand::load(folder.path(), desktop_brand::kEnterpriseServiceUrl);
        if (!loaded) return state.SkipWithError("the brand did not load");
        benchmark::DoNotOptimize(loaded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["file_bytes"] = static_cast<double>(bytes);
}

void BM_LoadLargestBrand(benchmark::State& state) { load_from(state, brand_with(largest_logo())); }

void BM_DecodeLargestLogo(benchmark::State& state) {
    auto const logo = largest_logo();
    for (auto _ : state) {
        auto image = desktop_brand::logo_image(logo);
        if (!image || !*image) return state.SkipWithError("the logo did not decode");
        benchmark::DoNotOptimize(image);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * logo.size()));
    state.counters["url_bytes"] = static_cast<double>(logo.size());
}

void BM_LoadPackagedBrand(benchmark::State& state) { load_from(state, desktop_brand::packaged_brand()); }

// A 512 x 512 logo whose image data inflates to 5,000 MiB, about as much as the largest data URL
// can carry: the rows need 1 MiB of it.
std::string inflating_logo() {
    return png_fixture::data_url(png_fixture::inflating(512, 512, std::uint64_t{5000} << 20));
}

// Its decode alone, refused once the data passes the rows.
void BM_DecodeInflatingLogo(benchmark::State& state) {
    auto const logo = inflating_logo();
    for (auto _ : state) {
        auto image = desktop_brand::logo_image(logo);
        if (image) return state.SkipWithError("the inflating logo was accepted");
        benchmark::DoNotOptimize(image);
    }
}

// Start-up with that brand stored: read, parse and validate, which refuses the logo.
void BM_LoadInflatingBrand(benchmark::State& state) {
    auto const logo = inflating_logo();
    if (logo.size() > desktop_brand::kMaxLogoUrlBytes) return state.SkipWithError("the logo's data URL is too long");
    test_env::TempDir folder;
    if (!desktop_brand::save(folder.path(), brand_with(logo))) return state.SkipWithError("save failed");
    for (auto _ : state) {
        auto loaded = desktop_brand::load(folder.path(), desktop_brand::kEnterpriseServiceUrl);
        if (loaded) return state.SkipWithError("the inflating logo was accepted");
        benchmark::DoNotOptimize(loaded);
    }
    state.counters["url_bytes"] = static_cast<double>(logo.size());
}

shell::Image decoded(std::string const& url) { return **desktop_brand::logo_image(url); }

// The packaged logo (394 x 352) and a 512 x 512 noise logo, rendered onto the 512 canvas.
void render(benchmark::State& state, shell::Image const& logo) {
    for (auto _ : state) benchmark::DoNotOptimize(desktop_brand::render_icon_canvas(logo, 512));
}
void BM_Render512Packaged(benchmark::State& state) { render(state, decoded(desktop_brand::packaged_brand().brand.logo_data_url)); }
void BM_Render512Noise(benchmark::State& state) { render(state, decoded(largest_logo())); }

// The rendered canvas as PNG, as the application icon sends it.
void BM_EncodePng512(benchmark::State& state) {
    auto canvas = desktop_brand::render_icon_canvas(decoded(desktop_brand::packaged_brand().brand.logo_data_url), 512);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto png = desktop_brand::encode_png(canvas);
        bytes = png->size();
        benchmark::DoNotOptimize(png);
    }
    state.counters["png_bytes"] = static_cast<double>(bytes);
}

// Render and encode together: all the application icon does before its hop to the main thread.
void BM_RenderAndEncode512(benchmark::State& state) {
    auto logo = decoded(desktop_brand::packaged_brand().brand.logo_data_url);
    for (auto _ : state) benchmark::DoNotOptimize(desktop_brand::encode_png(desktop_brand::render_icon_canvas(logo, 512)));
}

BENCHMARK(BM_LoadLargestBrand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Render512Packaged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Render512Noise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodePng512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderAndEncode512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeLargestLogo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadPackagedBrand)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeInflatingLogo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadInflatingBrand)->Unit(benchmark::kMillisecond);

}  // namespace
