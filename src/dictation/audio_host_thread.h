// The audio host's own thread: every call into the capture facility runs there, one at a time,
// and the worker waits for each at most a bound. A host that stops answering (a sound server that
// went away mid-recording) then costs one request that bound instead of hanging the worker and
// everyone queued behind it; while a call is still stuck, later ones are not waited for at all. A
// call that ends after its bound cleans up after itself there (a late stream is destroyed).
//
// Threads: run_bounded from the dictation worker alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/runtime/clock.h"
#include "core/runtime/one_answer.h"

namespace dictation {

// While a call into the host is stuck: whether a new one is dropped (an open) or still queued
// behind it, unawaited (a close: a stream is only ever destroyed on the host's thread).
enum class WhenStuck { Drop, Queue };

class AudioHostThread {
public:
    explicit AudioHostThread(std::chrono::milliseconds bound);
    // The thread runs what is queued (a stream's destruction) and ends. It is joined unless a call
    // is still inside the capture facility past its bound: that call may never return (a sound
    // server that stopped answering), so its thread is left to end by itself once it does.
    ~AudioHostThread();
    AudioHostThread(AudioHostThread const&) = delete;
    AudioHostThread& operator=(AudioHostThread const&) = delete;

    // The call's result, or nothing when it did not end within the bound or an earlier call is
    // still stuck. `call` must own everything it touches.
    template <class T>
    std::optional<T> run_bounded(std::function<T()> call, WhenStuck when_stuck) {
        // A value that comes after the wait gave up is not taken: it is destroyed on the host's
        // thread, as the send drops it.
        tavrelin_core::OneAnswer<T> answer;
        Shared& shared = *m_shared;
        bool stuck;
        {
            std::lock_guard lock(shared.mutex);
            stuck = shared.busy;
            if (stuck && when_stuck == WhenStuck::Drop) return std::nullopt;
            shared.busy = true;
            shared.queue.push_back([to = answer.sender(), call = std::move(call), &shared] {
                T value = call();
                {
                    std::lock_guard done(shared.mutex);
                    shared.busy = false;
                }
                to.send(std::move(value));
            });
        }
        shared.ready.notify_one();
        if (stuck) return std::nullopt;
        auto& clock = *tavrelin_core::steady_clock();
        return answer.wait_until(clock, clock.now() + m_bound);
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::function<void()>> queue;
        bool busy = false;
        bool closed = false;
    };

    static void run(Shared& shared);

    std::chrono::milliseconds m_bound;
    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
};

}  // namespace dictation
