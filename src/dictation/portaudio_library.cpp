// PortAudio, opened when dictation first records rather than at start-up: with it come ALSA and
// JACK, mapped and relocated before the window for a feature most starts never use. Each function
// below has PortAudio's name and signature and forwards to PortAudio's own; when the library
// cannot be loaded, each answers the error its callers already handle.
#include <portaudio.h>

#include "core/base/lazy_library.h"

namespace {

tavrelin_core::LazyLibrary& library() {
    static tavrelin_core::LazyLibrary portaudio("libportaudio.so.2");
    return portaudio;
}

}  // namespace

extern "C" {

PaError Pa_Initialize() {
    TAVRELIN_LAZY_FUNCTION(library(), Pa_Initialize);
    return real ? real() : paNotInitialized;
}

PaError Pa_Terminate() {
    TAVRELIN_LAZY_FUNCTION(library(), Pa_Terminate);
    return real ? real() : paNotInitialized;
}

char const* Pa_GetErrorText(PaError error) {
    TAVRELIN_LAZY_FUNCTION(library(), Pa_GetErrorText);
    return real ? real(error) : "the audio library (PortAudio) could not be loaded";
}

PaHostErrorInfo const* Pa_GetLastHostErrorInfo() {
    TAVRELIN_LAZY_FUNCTION(library(), Pa_GetLastHostErrorInfo);
    return real ? real() : nullptr;
}

PaDeviceIndex Pa_GetDefaultInputDevice() {
    TAVRELIN_LAZY_FUNCTION(library(), Pa_GetDefaultInputDevice);
    return real ? real() : paNoDevice;
}

PaDeviceInfo const* Pa_GetDeviceInfo(PaDeviceIndex device) {
    TAVRELIN_LAZY_FUNCTION(library(), Pa_GetDeviceInfo);
    return real ? real(device) : nullptr;
}

PaError Pa_OpenStream(PaStream** stream, PaStreamParameters const* input, PaStreamParameters const* output,
                      double sample_rate, unsigned long frames_per_buffer, PaStreamFlags flags,
                      PaStreamCallback* callback, void* user_data) {
    TAVRELIN_LAZY_FUNCTION(library(), Pa_OpenStream);
    return real ? real(stream, input, output, sample_rate, frames_per_buffer, flags, callback, user_data)
                : paNotInitialized;
}

PaError Pa_SetStreamFinishedCallback(PaStream* stream, PaStreamFinishedCallback* callback) {
    TAVRELIN_LAZY_FUNCTION(library(), Pa_SetStreamFinishedCallback);
    return real ? real(stream, callback) : paNotInitialized;
}

PaError Pa_StartStream(PaStream* stream) {
    TAVRELIN_LAZY_FUNCTION(library(), Pa_StartStream);
    return real ? real(stream) : paNotInitialized;
}

PaError Pa_AbortStream(PaStream* stream) {
    TAVRELIN_LAZY_FUNCTION(library(), Pa_AbortStream);
    return real ? real(stream) : paNotInitialized;
}

PaError Pa_CloseStream(PaStream* stream) {
    TAVRELIN_LAZY_FUNCTION(library(), Pa_CloseStream);
    return real ? real(stream) : paNotInitialized;
}

}  // extern "C"
