// OpenBLAS, opened when a voice model is first loaded rather than at start-up: with it come
// libgfortran and libquadmath, mapped and relocated before the window, and its 60 KiB of
// thread-local storage, which every thread of the program (WebKit's and GTK's too) would carry
// from its start. Opened later, only the threads that multiply matrices get it. The two functions
// whisper.cpp's BLAS backend calls have OpenBLAS's names and signatures and forward to its own.
// The OpenMP build is found through the program's run path (see cmake/whisper.cmake).
#include "src/dictation/openblas_library.h"

#include <cblas.h>

#include "core/base/lazy_library.h"

namespace {

constinit tavrelin_core::LazyLibrary library("libopenblas.so.0");

}  // namespace

namespace dictation {

bool openblas_available() { return library.symbol("cblas_sgemm") && library.symbol("openblas_set_num_threads"); }

}  // namespace dictation

extern "C" {

TAVRELIN_LAZY_FORWARD_VOID(library, openblas_set_num_threads, (int num_threads), (num_threads))

// A model is loaded only once openblas_available() holds, so `real` is there whenever a product
// is asked for.
TAVRELIN_LAZY_FORWARD_VOID(library, cblas_sgemm,
                           (OPENBLAS_CONST enum CBLAS_ORDER order, OPENBLAS_CONST enum CBLAS_TRANSPOSE transpose_a,
                            OPENBLAS_CONST enum CBLAS_TRANSPOSE transpose_b, OPENBLAS_CONST blasint m,
                            OPENBLAS_CONST blasint n, OPENBLAS_CONST blasint k, OPENBLAS_CONST float alpha,
                            OPENBLAS_CONST float* a, OPENBLAS_CONST blasint lda, OPENBLAS_CONST float* b,
                            OPENBLAS_CONST blasint ldb, OPENBLAS_CONST float beta, float* c,
                            OPENBLAS_CONST blasint ldc),
                           (order, transpose_a, transpose_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc))

}  // extern "C"
