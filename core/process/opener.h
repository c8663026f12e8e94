// The system opener: opens a file, a folder or a link with the desktop's default application, or
// shows a file in the file browser.
//
// Opening runs "gio open -- {target}" from an argument vector, never through a shell, with its
// standard streams on the null device; gio returns as soon as the application is launched. Where
// gio is not installed, "xdg-open {target}" runs instead (it takes no "--", so a target beginning
// with "-" is refused; on some desktops it runs the application in the foreground). An opener is
// the desktop's program: it is waited on for its answer only a while, then left to run (a thread
// collects it), and the program's quit never kills it.
// Revealing asks the desktop's file manager over D-Bus (org.freedesktop.FileManager1.ShowItems,
// through "gdbus call"). When the call fails (gdbus missing, no session bus, no file manager on
// it), the file's folder is opened instead, as above. A file manager that takes the call but does
// not answer is waited for like any opener: a caller with a limit (wait_bounded) kills it there and
// the reveal fails; no folder is opened then. The programs are found along the PATH of the
// opener's environment. Each child leads its own process group, so a kill reaches all of it.
//
//   TRY(open_and_wait(opener, {.target = path, .reveal = false}));   // left to run after 3 s
//   auto process = TRY(opener.start({.target = path, .reveal = false}));
//   auto outcome = wait_bounded(*process, clock, 10s, 100ms);   // kills it at the limit
//
// Tests give code a FakeOpener (tests/support) in place of system_opener().
// Threads: an opener may be used from any thread; a process by one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/base/result.h"
#include "core/process/child_process.h"
#include "core/runtime/clock.h"
#include "core/runtime/quit.h"

namespace tavrelin_core {

struct OpenRequest {
    std::string target;   // a path, or a link for opening
    bool reveal = false;  // show the file in the file browser instead of opening it
};

// One run of the opener, collected once it ends (a kill included).
class OpenerProcess {
public:
    virtual ~OpenerProcess() = default;
    // None while it runs; its outcome once ended: success, or the text of its failure.
    [[nodiscard]] virtual Result<std::optional<Result<void>>> try_wait() = 0;
    // Waits until it ends; its outcome.
    [[nodiscard]] virtual Result<void> wait() = 0;
    // Ends it (and anything it started in its group) and collects it.
    virtual void kill() = 0;
    // Leaves it running: no longer waited on here; a thread of its own collects it once it ends.
    virtual void leave() = 0;
};

class Opener {
public:
    virtual ~Opener() = default;
    // Starts the opener; the system's text when it cannot be started.
    [[nodiscard]] virtual Result<std::unique_ptr<OpenerProcess>> start(OpenRequest const& request) = 0;
};

// The opener of the desktop, with the environment the program started with.
[[nodiscard]] Opener& system_opener();
// The same with another environment for its programs (tests give it a PATH of their own).
[[nodiscard]] std::unique_ptr<Opener> make_system_opener(child_process::Environment environment);

// How long open_and_wait waits for the opener's answer.
inline constexpr std::chrono::seconds kOpenerAnswerLimit{3};

// Starts `request` and waits for its end: its outcome, or the text of why it could not start. An
// opener still running after `limit` has handed over to the application it runs in the foreground:
// it is left running and the answer is success. A stop requested on `cancel` (the program's quit)
// leaves it running too, answering kQuitting.
[[nodiscard]] Result<void> open_and_wait(Opener& opener, OpenRequest const& request,
                                         Clock::duration limit = kOpenerAnswerLimit,
                                         std::stop_token cancel = quit_token());

enum class BoundedOutcome {
    Succeeded,
    Failed,      // could not start, ended with a failure, or could not be asked
    TimedOut,    // still running at the limit: killed
};

// Asks at once and then every `poll` whether `process` has ended; kills it once `limit` has passed
// since the call (measured on `clock`). A stop requested on `cancel` (the program's quit) ends the
// wait with Failed and leaves the process running.
[[nodiscard]] BoundedOutcome wait_bounded(OpenerProcess& process, Clock& clock, Clock::duration limit,
                                          Clock::duration poll, std::stop_token cancel = quit_token());

}  // namespace tavrelin_core
