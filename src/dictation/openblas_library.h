// OpenBLAS, which whisper.cpp's matrix products call, opened when a voice model is first loaded
// rather than at start-up (openblas_library.cpp).
#pragma once

namespace dictation {

// Opens OpenBLAS if it is not open yet; false when it cannot be loaded (said once on standard
// error), in which case no model may be run.
[[nodiscard]] bool openblas_available();

}  // namespace dictation
