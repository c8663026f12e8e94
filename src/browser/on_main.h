// Runs a function on the main thread and waits for its value: at once when already there, else
// posted. A function the shell drops unrun (the application is going) gives `dropped`.
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <utility>

#include "shell/app.h"

namespace browser_detail {

template <class T, class Fn>
T on_main(shell::App& app, Fn fn, T dropped) {
    if (app.is_main_thread()) return fn();
    auto promise = std::make_shared<std::promise<T>>();
    auto answer = promise->get_future();
    app.post([promise = std::move(promise), fn = std::move(fn)]() mutable { promise->set_value(fn()); });
    try {
        return answer.get();
    } catch (std::future_error const&) {
        return dropped;
    }
}

}  // namespace browser_detail
