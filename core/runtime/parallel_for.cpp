/*
 * Splits [0, count) into equal runs, starts a jthread for each run but the first, runs here the
 * first and every run whose thread failed to start, then rethrows the lowest-index exception.
 */
#include "core/runtime/parallel_for.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace tavrelin_core {

void parallel_for(std::size_t count, std::size_t pieces, RunBody const& body) {
    if (count == 0) return;
    pieces = std::clamp<std::size_t>(pieces, 1, count);
    std::size_t const step = (count + pieces - 1) / pieces;
    // Step rounds up, so runs can be fewer than pieces: count 10, pieces 6 gives step 2 and 5
    // runs.
    std::size_t const runs = (count + step - 1) / step;
    std::vector<std::exception_ptr> thrown(runs);
    auto run = [&](std::size_t index) {
        try {
            body(index * step, std::min(count, (index + 1) * step));
        } catch (...) {
            thrown[index] = std::current_exception();
        }
    };
    std::vector<std::size_t> left;  // runs that found no thread
    {
        std::vector<std::jthread> helpers;
        helpers.reserve(runs - 1);
        left.reserve(runs - 1);
        for (std::size_t index = 1; index < runs; ++index) {
            try {
                helpers.emplace_back(run, index);
            } catch (std::system_error const&) {
                left.push_back(index);
            }
        }
        run(0);
        for (auto index : left) run(index);
    }  // the helpers are joined here
    // Runs only after the helpers were joined, so no run still writes to thrown.
    for (auto const& exception : thrown)
        if (exception) std::rethrow_exception(exception);
}

}  // namespace tavrelin_core
