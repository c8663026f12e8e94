/*
 * Runs queued host calls one at a time, in order, on a dedicated thread. The shared state lives
 * behind a shared_ptr, so a detached thread and its queued calls keep it alive after the object is
 * gone.
 */
#include "src/dictation/audio_host_thread.h"

namespace dictation {

AudioHostThread::AudioHostThread(std::chrono::milliseconds bound)
    : m_bound(bound), m_shared(std::make_shared<Shared>()), m_thread([shared = m_shared] { run(*shared); }) {}

AudioHostThread::~AudioHostThread() {
    bool stuck = false;
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->closed = true;
        stuck = m_shared->busy;
        m_shared->ready.notify_one();
    }
    if (stuck) m_thread.detach();
    else m_thread.join();
}

void AudioHostThread::run(Shared& shared) {
    while (true) {
        std::function<void()> call;
        {
            std::unique_lock lock(shared.mutex);
            shared.ready.wait(lock, [&] { return shared.closed || !shared.queue.empty(); });
            // After closing, the thread still drains whatever is queued, such as a stream's
            // destruction, and returns only once the queue is empty.
            if (shared.queue.empty()) return;
            call = std::move(shared.queue.front());
            shared.queue.pop_front();
        }
        call();
    }
}

}  // namespace dictation
