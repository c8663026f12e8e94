// libgomp, opened when a voice model is first loaded rather than at start-up, where it was mapped
// and relocated before the window for a feature most starts never use. OpenBLAS's OpenMP build
// brings the same library with it at that moment, so one runtime serves both. ggml is compiled with
// -fopenmp: its parallel regions call the runtime's entry points below, which carry libgomp's own
// names and signatures and forward to it; no public header declares them, so each definition is
// its declaration. They are the ones GCC emits for ggml's OpenMP code: a build of ggml that calls
// another fails to link, naming it.
#include "src/dictation/openmp_library.h"

#include "core/base/lazy_library.h"

namespace {

constinit tavrelin_core::LazyLibrary library("libgomp.so.1");

}  // namespace

namespace dictation {

bool openmp_available() {
    for (char const* name : {"GOMP_parallel", "GOMP_barrier", "GOMP_single_start", "GOMP_atomic_start",
                             "GOMP_atomic_end", "GOMP_loop_nonmonotonic_dynamic_start",
                             "GOMP_loop_nonmonotonic_dynamic_next", "GOMP_loop_end", "omp_get_num_threads",
                             "omp_get_thread_num"})
        if (!library.symbol(name)) return false;
    return true;
}

}  // namespace dictation

extern "C" {

// A model is loaded only once openmp_available() holds, so every `real` is there whenever ggml
// computes; the answers for a missing function are never given.
TAVRELIN_LAZY_FORWARD_VOID(library, GOMP_parallel,
                           (void (*fn)(void*), void* data, unsigned num_threads, unsigned flags),
                           (fn, data, num_threads, flags))
TAVRELIN_LAZY_FORWARD_VOID(library, GOMP_barrier, (), ())
TAVRELIN_LAZY_FORWARD(library, bool, GOMP_single_start, false, (), ())
TAVRELIN_LAZY_FORWARD_VOID(library, GOMP_atomic_start, (), ())
TAVRELIN_LAZY_FORWARD_VOID(library, GOMP_atomic_end, (), ())
TAVRELIN_LAZY_FORWARD(library, bool, GOMP_loop_nonmonotonic_dynamic_start, false,
                      (long start, long end, long incr, long chunk_size, long* istart, long* iend),
                      (start, end, incr, chunk_size, istart, iend))
TAVRELIN_LAZY_FORWARD(library, bool, GOMP_loop_nonmonotonic_dynamic_next, false, (long* istart, long* iend),
                      (istart, iend))
TAVRELIN_LAZY_FORWARD_VOID(library, GOMP_loop_end, (), ())
TAVRELIN_LAZY_FORWARD(library, int, omp_get_num_threads, 1, (), ())
TAVRELIN_LAZY_FORWARD(library, int, omp_get_thread_num, 0, (), ())

}  // extern "C"
