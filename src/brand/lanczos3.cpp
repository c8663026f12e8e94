#include "src/brand/lanczos3.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <thread>
#include <vector>

#include "core/runtime/parallel_for.h"

namespace desktop_brand {
namespace {

constexpr double kLobes = 3.0;

double sinc(double x) {
    if (x == 0.0) return 1.0;
    double a = std::numbers::pi * x;
    return std::sin(a) / a;
}

double lanczos3(double x) { return std::abs(x) < kLobes ? sinc(x) * sinc(x / kLobes) : 0.0; }

// The source samples and weights of one output sample along one axis. The weights add up to 1,
// so a uniform run of samples stays exactly that value.
struct Taps {
    std::size_t first = 0;
    std::vector<double> weights;
};

std::vector<Taps> taps_for(std::uint32_t source, std::uint32_t target) {
    double const ratio = static_cast<double>(source) / target;
    // Shrinking widens the kernel by the ratio, so every source sample counts.
    double const stretch = std::max(ratio, 1.0);
    double const support = kLobes * stretch;
    std::vector<Taps> all(target);
    for (std::uint32_t i = 0; i < target; ++i) {
        double const centre = (i + 0.5) * ratio;  // in source coordinates, sample j at j + 0.5
        auto left = static_cast<std::int64_t>(std::floor(centre - support));
        auto right = static_cast<std::int64_t>(std::ceil(centre + support));
        left = std::max<std::int64_t>(left, 0);
        right = std::min<std::int64_t>(right, source);
        Taps taps{static_cast<std::size_t>(left), {}};
        double sum = 0;
        for (auto j = left; j < right; ++j) {
            double weight = lanczos3((static_cast<double>(j) + 0.5 - centre) / stretch);
            taps.weights.push_back(weight);
            sum += weight;
        }
        if (std::abs(sum) < 1e-12) {
            // No sample in reach carries weight: the nearest one alone.
            auto nearest = std::clamp<std::int64_t>(static_cast<std::int64_t>(centre), 0, source - 1);
            taps = {static_cast<std::size_t>(nearest), {1.0}};
        } else {
            for (auto& weight : taps.weights) weight /= sum;
        }
        all[i] = std::move(taps);
    }
    return all;
}

// Runs body(first, last) over [0, count) in bands on up to four threads: the render of a large logo
// runs during start-up, before the window exists. Every row is computed alone, in the same order of
// operations, so the bands change nothing in the result.
void for_each_band(std::uint32_t count, std::size_t work_per_item, tavrelin_core::RunBody const& body) {
    constexpr std::size_t kWorkPerThread = 1 << 16;
    std::size_t const wanted = std::size_t{count} * work_per_item / kWorkPerThread;
    std::size_t const threads =
        std::clamp<std::size_t>(std::min<std::size_t>(wanted, std::thread::hardware_concurrency()), 1, 4);
    tavrelin_core::parallel_for(count, threads, body);
}

// Resizes straight (not premultiplied) RGBA, each channel on its own: rows first, then columns.
}  // namespace

shell::Image lanczos3_resize(shell::Image const& image, std::uint32_t width, std::uint32_t height) {
    auto const columns = taps_for(image.width, width);
    auto const rows = taps_for(image.height, height);
    std::vector<double> wide(std::size_t{width} * image.height * 4);
    for_each_band(image.height, std::size_t{width} * columns.front().weights.size(), [&](std::size_t first, std::size_t last) {
        for (auto y = static_cast<std::uint32_t>(first); y < last; ++y) {
            std::uint8_t const* source_row = &image.rgba[std::size_t{y} * image.width * 4];
            for (std::uint32_t x = 0; x < width; ++x) {
                auto const& taps = columns[x];
                double* out = &wide[(std::size_t{y} * width + x) * 4];
                for (std::size_t k = 0; k < taps.weights.size(); ++k) {
                    std::uint8_t const* pixel = source_row + (taps.first + k) * 4;
                    for (int c = 0; c < 4; ++c) out[c] += taps.weights[k] * pixel[c];
                }
            }
        }
    });
    shell::Image resized{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    for_each_band(height, std::size_t{width} * rows.front().weights.size(), [&](std::size_t first, std::size_t last) {
        for (auto y = static_cast<std::uint32_t>(first); y < last; ++y) {
            auto const& taps = rows[y];
            for (std::uint32_t x = 0; x < width; ++x) {
                double sum[4] = {0, 0, 0, 0};
                for (std::size_t k = 0; k < taps.weights.size(); ++k) {
                    double const* pixel = &wide[((taps.first + k) * width + x) * 4];
                    for (int c = 0; c < 4; ++c) sum[c] += taps.weights[k] * pixel[c];
                }
                std::uint8_t* out = &resized.rgba[(std::size_t{y} * width + x) * 4];
                for (int c = 0; c < 4; ++c) out[c] = static_cast<std::uint8_t>(std::clamp(std::round(sum[c]), 0.0, 255.0));
            }
        }
    });
    return resized;
}

}  // namespace desktop_brand
