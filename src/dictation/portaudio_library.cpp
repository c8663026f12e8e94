// PortAudio, opened when dictation first records rather than at start-up: with it come ALSA and
// JACK, mapped and relocated before the window for a feature most starts never use. Each function
// below has PortAudio's name and signature and forwards to PortAudio's own; when the library
// cannot be loaded, each answers the error its callers already handle.
#include <portaudio.h>

#include "core/base/lazy_library.h"

namespace {

constinit tavrelin_core::LazyLibrary library("libportaudio.so.2");

}  // namespace

extern "C" {

#define FORWARD(result, name, failure, params, args) \
    TAVRELIN_LAZY_FORWARD(library, result, name, failure, params, args)

FORWARD(PaError, Pa_Initialize, paNotInitialized, (), ())
FORWARD(PaError, Pa_Terminate, paNotInitialized, (), ())
FORWARD(char const*, Pa_GetErrorText, "the audio library (PortAudio) could not be loaded", (PaError error), (error))
FORWARD(PaHostErrorInfo const*, Pa_GetLastHostErrorInfo, nullptr, (), ())
FORWARD(PaDeviceIndex, Pa_GetDefaultInputDevice, paNoDevice, (), ())
FORWARD(PaDeviceInfo const*, Pa_GetDeviceInfo, nullptr, (PaDeviceIndex device), (device))
FORWARD(PaError, Pa_OpenStream, paNotInitialized,
        (PaStream** stream, PaStreamParameters const* input, PaStreamParameters const* output, double sample_rate,
         unsigned long frames_per_buffer, PaStreamFlags flags, PaStreamCallback* callback, void* user_data),
        (stream, input, output, sample_rate, frames_per_buffer, flags, callback, user_data))
FORWARD(PaError, Pa_SetStreamFinishedCallback, paNotInitialized,
        (PaStream* stream, PaStreamFinishedCallback* callback), (stream, callback))
FORWARD(PaError, Pa_StartStream, paNotInitialized, (PaStream* stream), (stream))
FORWARD(PaError, Pa_AbortStream, paNotInitialized, (PaStream* stream), (stream))
FORWARD(PaError, Pa_CloseStream, paNotInitialized, (PaStream* stream), (stream))

#undef FORWARD

}  // extern "C"
