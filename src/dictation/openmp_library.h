// GCC's OpenMP runtime, which whisper.cpp's ggml runs its threads on, opened when a voice model is
// first loaded rather than at start-up (openmp_library.cpp).
#pragma once

namespace dictation {

// Opens libgomp if it is not open yet; false when it cannot be loaded (said once on standard
// error), in which case no model may be run.
[[nodiscard]] bool openmp_available();

}  // namespace dictation
