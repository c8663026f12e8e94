// Work split over threads: body(first, last) runs over [0, count) in up to `pieces` runs of equal
// length (the last may be shorter), the first on the calling thread and each other on a thread of
// its own, and parallel_for returns once every run has ended.
//
//     tavrelin_core::parallel_for(rows, 4, [&](std::size_t first, std::size_t last) {
//         for (auto y = first; y < last; ++y) render_row(y);
//     });
//
// A run whose thread cannot be started runs on the calling thread once the first has ended. What a
// run throws is thrown again here after every run has ended: the exception of the first run, in
// index order, that threw. Nothing runs for 0 items. For work that ends by itself (computing,
// short calls into the kernel), never for waiting on a peer; the runs take no turn in the pools.
//
// Threads: any thread that may wait for the runs; `body` is called on several threads at once.
#pragma once

#include <cstddef>
#include <functional>

namespace tavrelin_core {

using RunBody = std::function<void(std::size_t first, std::size_t last)>;

void parallel_for(std::size_t count, std::size_t pieces, RunBody const& body);

}  // namespace tavrelin_core
