// The native dialogs service: file and folder pickers, the save panel and message boxes.
//
// Every call may come from any thread. The dialog is shown on the main thread (modal to the main
// window when there is one) and `done` is called there once the user answered. Code on the
// blocking pool (a Blocking command's body) may instead wait for the answer with the *_and_wait
// forms; those refuse to run on the main thread, which must never wait for a dialog, and a worker
// never waits either.
//
//   app.executor().spawn_blocking([&app] {
//       auto folder = app.dialogs()->open_and_wait({.title = "Choose a folder", .folders = true});
//       if (folder && *folder) use((**folder).front());   // an error, a cancel, or the chosen paths
//   });
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/runtime/one_answer.h"
#include "core/runtime/runtime.h"

namespace shell {

struct FileFilter {
    std::string name;                     // shown to the user
    std::vector<std::string> extensions;  // without the dot: "png"
};

struct OpenDialogOptions {
    std::string title;  // empty: a default title for the kind of dialog
    // A folder to start in, or a file to preselect; empty: the desktop's choice.
    std::filesystem::path start;
    std::vector<FileFilter> filters;
    bool folders = false;   // pick folders instead of files
    bool multiple = false;  // more than one may be chosen
    bool standalone = false;  // true: attached to no window; false: modal to the main window
};

struct SaveDialogOptions {
    std::string title;
    std::filesystem::path folder;  // where the panel starts; empty: the desktop's choice
    std::string suggested_name;    // the file name filled in
    std::vector<FileFilter> filters;
    bool standalone = false;  // true: attached to no window; false: modal to the main window
};

enum class MessageKind { Info, Warning, Error };

struct MessageDialogOptions {
    std::string title;
    std::string message;
    MessageKind kind = MessageKind::Info;
};

// A choice is a local path (absolute). One the desktop can give only as a URL (a remote file, a
// file URL of another host) comes as that URL's text in place of the path; callers that need a
// local file turn a "file:" URL into a path themselves and refuse anything else.
// The chosen paths (one unless `multiple`); none when the user cancelled.
using PickedPaths = std::optional<std::vector<std::filesystem::path>>;
// The path to save to; none when the user cancelled.
using SavePath = std::optional<std::filesystem::path>;

inline constexpr std::string_view kDialogOnMainThread = "a dialog cannot be waited for on the main thread";
inline constexpr std::string_view kDialogOnWorker = "a dialog cannot be waited for on a worker";
inline constexpr std::string_view kDialogUnavailable = "the dialog could not be shown: the application is ending";

class Dialogs {
public:
    template <class T>
    using Done = std::function<void(tavrelin_core::Result<T>)>;

    virtual ~Dialogs() = default;

    virtual void open(OpenDialogOptions options, Done<PickedPaths> done) = 0;
    virtual void save(SaveDialogOptions options, Done<SavePath> done) = 0;
    // Answers true when the user acknowledged the message with its button.
    virtual void message(MessageDialogOptions options, Done<bool> done) = 0;

    tavrelin_core::Result<PickedPaths> open_and_wait(OpenDialogOptions options) {
        return wait<PickedPaths>([&](Done<PickedPaths> done) { open(std::move(options), std::move(done)); });
    }
    tavrelin_core::Result<SavePath> save_and_wait(SaveDialogOptions options) {
        return wait<SavePath>([&](Done<SavePath> done) { save(std::move(options), std::move(done)); });
    }
    tavrelin_core::Result<bool> message_and_wait(MessageDialogOptions options) {
        return wait<bool>([&](Done<bool> done) { message(std::move(options), std::move(done)); });
    }

protected:
    [[nodiscard]] virtual bool on_main_thread() const = 0;

private:
    // A `done` that is dropped unanswered (the event loop ended first) answers kDialogUnavailable
    // instead of waiting for ever.
    template <class T, class Start>
    tavrelin_core::Result<T> wait(Start start) {
        if (on_main_thread()) return tavrelin_core::fail(std::string(kDialogOnMainThread));
        if (tavrelin_core::on_worker_thread()) return tavrelin_core::fail(std::string(kDialogOnWorker));
        tavrelin_core::OneAnswer<tavrelin_core::Result<T>> answer;
        start([to = answer.sender()](tavrelin_core::Result<T> chosen) { to.send(std::move(chosen)); });
        return answer.wait().value_or(tavrelin_core::fail(std::string(kDialogUnavailable)));
    }
};

}  // namespace shell
