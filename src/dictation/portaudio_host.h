// Microphone capture through PortAudio (its ALSA host API, which reaches PulseAudio and PipeWire
// desktops through ALSA's default device).
//
// PortAudio learns the devices when it is initialised, so each default_input_device() call
// initialises it anew (a microphone plugged in since is found) and the device keeps it initialised
// until the device and its stream are gone. The default configuration is the device's default
// sample rate, up to two channels, and 32-bit float samples, which PortAudio converts to from
// whatever the hardware gives. PortAudio has no stream-error callback: a stream that stops by itself
// (its device went away) is reported to the error callback instead.
// Threads: only the audio host's own thread (AudioHostThread) calls it; callbacks run on PortAudio's.
#pragma once

#include "src/dictation/audio_host.h"

namespace dictation {

class PortAudioHost final : public AudioHost {
public:
    [[nodiscard]] std::unique_ptr<InputDevice> default_input_device() override;
};

}  // namespace dictation
