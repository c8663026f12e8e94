// The requests the dictation handle sends its audio worker, and the channel they go through: first
// in, first out, one sender (the handle) and one receiver (the worker). Each request carries the
// sender of its one answer; a request dropped unserved (the channel closed) answers none.
//
//     auto started = ask_worker<StartRequest, void>(channel);   // kWorkerGone once the worker is gone
//
// Threads: send() and close() from any thread; receive() from the worker alone.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/result.h"
#include "core/runtime/one_answer.h"
#include "src/dictation/dictation.h"

namespace dictation {

inline constexpr std::string_view kWorkerGone = "Dictation is unavailable because its audio worker stopped.";

struct StartRequest {
    tavrelin_core::OneAnswer<Result<void>>::Sender reply;
};
struct StopRequest {
    tavrelin_core::OneAnswer<Result<RecordedAudio>>::Sender reply;
};
struct CancelRequest {
    tavrelin_core::OneAnswer<bool>::Sender reply;  // true once the recording is gone
};
using Command = std::variant<StartRequest, StopRequest, CancelRequest>;

namespace detail {

// An unbounded first-in first-out channel with one sender (the handle) and one receiver (the
// worker). close() is the sender going away: the receiver drains nothing more and ends.
struct Channel {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::unique_ptr<Command>> queue;
    bool closed = false;

    bool send(Command command) {
        std::lock_guard lock(mutex);
        if (closed) return false;
        queue.push_back(std::make_unique<Command>(std::move(command)));
        ready.notify_one();
        return true;
    }
    // The next request, or null once the channel has closed.
    std::unique_ptr<Command> receive() {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return closed || !queue.empty(); });
        if (queue.empty()) return nullptr;
        std::unique_ptr<Command> command = std::move(queue.front());
        queue.pop_front();
        return command;
    }
    void close() {
        std::lock_guard lock(mutex);
        closed = true;
        queue.clear();   // their requesters get no answer
        ready.notify_one();
    }
};

}  // namespace detail

// Sends the worker a request that answers a Result and waits for it; a worker that has gone (or
// drops the request) answers kWorkerGone.
template <class Request, class T>
Result<T> ask_worker(detail::Channel& requests) {
    tavrelin_core::OneAnswer<Result<T>> answer;
    if (!requests.send(Request{answer.sender()})) return tavrelin_core::fail(std::string(kWorkerGone));
    return answer.wait().value_or(tavrelin_core::fail(std::string(kWorkerGone)));
}

}  // namespace dictation
