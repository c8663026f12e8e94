// The audio worker: one thread that alone opens, holds and closes the microphone stream, serving
// start, stop and cancel strictly one at a time in arrival order; each call into the capture
// facility runs on the audio host's thread (audio_host_thread.h) and is waited for at most a bound.
//
// Threads: audio_worker_thread is the worker's body; set_recording and set_live from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "src/dictation/audio_host_thread.h"
#include "src/dictation/dictation.h"
#include "src/dictation/request_channel.h"

namespace dictation {

// What the worker alone holds while recording.
struct Recording {
    std::shared_ptr<std::unique_ptr<InputStream>> stream;
    std::shared_ptr<SampleBuffer> buffer;
    std::uint32_t sample_rate = 0;
};

struct WorkerState {
    std::shared_ptr<detail::Channel> requests;
    std::shared_ptr<AudioHost> audio;
    std::shared_ptr<Guarded<bool>> recording;
    std::shared_ptr<Guarded<std::optional<LiveRecording>>> live;
    std::unique_ptr<AudioHostThread> host;
    std::optional<Recording> open = {};
};

// Writes to the shared flags are skipped when their lock is poisoned.
void set_recording(Guarded<bool>& flag, bool value);
void set_live(Guarded<std::optional<LiveRecording>>& shared, std::optional<LiveRecording> value);

// Serves the requests until the channel closes, destroying an open recording first.
void audio_worker_thread(WorkerState worker);

}  // namespace dictation
