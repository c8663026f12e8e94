// The dialogs service of the recording shell: answers come from the test, on the main thread, and
// the waiting forms work from other threads only.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "shell/fake_app.h"

namespace {

using shell::PickedPaths;
using shell::SavePath;
using Journal = std::vector<std::string>;

// A bare FakeApp offers no dialogs service; one built with a Dialogs service entry does.
TEST(FakeDialogs, AreThereOnlyWhenTheServiceIsRegistered) {
    shell::FakeApp bare;
    EXPECT_EQ(bare.dialogs(), nullptr);

    shell::FakeAppBuilder builder;
    builder.add_service({.kind = shell::ServiceKind::Dialogs, .on_second_instance = {}, .autostart_name = {}});
    auto app = builder.build({});
    ASSERT_TRUE(app.has_value());
    EXPECT_NE((*app)->dialogs(), nullptr);
}

// Answers are queued per kind of dialog and used in the order the requests are shown. The second
// open takes the empty PickedPaths, which its callback reports as "cancel".
TEST(FakeDialogs, AnswerOnTheMainThreadWithTheQueuedAnswersInOrder) {
    shell::FakeApp app;
    auto& fake = app.use_fake_dialogs();
    ASSERT_EQ(app.dialogs(), &fake);
    fake.answer_open(PickedPaths{{"/a/one", "/a/two"}});
    fake.answer_open(PickedPaths{});
    fake.answer_save(SavePath{"/b/report.csv"});
    fake.answer_message(true);

    std::vector<std::string> answers;
    auto* dialogs = app.dialogs();
    dialogs->open({.title = "Pick files", .multiple = true}, [&](shell::Result<PickedPaths> answer) {
        answers.push_back(answer && *answer ? std::to_string((*answer)->size()) + " files" : "cancel");
    });
    dialogs->open({.title = "Pick a folder", .folders = true}, [&](shell::Result<PickedPaths> answer) {
        answers.push_back(answer && *answer ? "chosen" : answer ? "cancel" : answer.error());
    });
    dialogs->save({.title = "Export", .folder = "/b", .suggested_name = "report.csv"},
                  [&](shell::Result<SavePath> answer) {
                      answers.push_back(answer && *answer ? (*answer)->string() : "cancel");
                  });
    dialogs->message({.title = "Done", .message = "Exported"},
                     [&](shell::Result<bool> answer) { answers.push_back(answer.value_or(false) ? "ok" : "dismissed"); });
    // Requests are only posted at this point, so no callback has run and the journal is still
    // empty.
    EXPECT_TRUE(answers.empty()) << "nothing is shown before the main thread runs";
    EXPECT_TRUE(app.journal().empty());

    // run_pending shows the four posted dialogs in the order they were requested. Each takes its
    // queued answer, calls its callback and adds one "dialog_<kind>:<title or name>" entry to the
    // journal.
    app.run_pending();
    EXPECT_EQ(answers, (std::vector<std::string>{"2 files", "cancel", "/b/report.csv", "ok"}));
    EXPECT_EQ(app.journal(), (Journal{"dialog_open:Pick files", "dialog_open:Pick a folder",
                                      "dialog_save:report.csv", "dialog_message:Exported"}));
    // The fake keeps every request it was given, so a test can check the options that reached it.
    ASSERT_EQ(fake.opened().size(), 2u);
    EXPECT_TRUE(fake.opened()[0].multiple);
    EXPECT_TRUE(fake.opened()[1].folders);
    ASSERT_EQ(fake.saved().size(), 1u);
    EXPECT_EQ(fake.saved()[0].folder, "/b");
    ASSERT_EQ(fake.messages().size(), 1u);
    EXPECT_EQ(fake.messages()[0].title, "Done");
}

// The open has no answer queued and gets an error. The save has an answer queued, but the failure
// set for "dialog_save" wins, and its text comes back as the error.
TEST(FakeDialogs, AnswerAnErrorWithNothingQueuedOrWhenShowingFails) {
    shell::FakeApp app;
    auto& fake = app.use_fake_dialogs();
    fake.answer_save(SavePath{"/never"});
    app.fail("dialog_save", "no display");
    std::optional<shell::Result<PickedPaths>> opened;
    std::optional<shell::Result<SavePath>> saved;
    app.dialogs()->open({}, [&](shell::Result<PickedPaths> answer) { opened = std::move(answer); });
    app.dialogs()->save({}, [&](shell::Result<SavePath> answer) { saved = std::move(answer); });
    app.run_pending();
    ASSERT_TRUE(opened.has_value());
    EXPECT_FALSE(opened->has_value());
    ASSERT_TRUE(saved.has_value());
    ASSERT_FALSE(saved->has_value());
    EXPECT_EQ(saved->error(), "no display");
}

// open_and_wait posts the request and blocks the worker until the main thread answers it.
TEST(FakeDialogs, AWorkerWaitsForTheAnswerThatTheMainThreadGives) {
    shell::FakeApp app;
    auto& fake = app.use_fake_dialogs();
    fake.answer_open(PickedPaths{{"/picked/folder"}});
    auto waited = std::async(std::launch::async, [&app] {
        return app.dialogs()->open_and_wait({.title = "Folder", .folders = true});
    });
    // The worker's request arrives on the main thread's queue; the main thread shows and answers it.
    while (app.run_pending() == 0) std::this_thread::yield();
    auto answer = waited.get();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ(**answer, (std::vector<std::filesystem::path>{"/picked/folder"}));
}

// Uses a runtime with two worker threads, so a spawned task runs on a worker rather than on the
// main thread.
TEST(FakeDialogs, WaitingOnTheMainThreadOrOnAWorkerIsRefusedAtOnce) {
    shell::FakeApp app(std::make_unique<tavrelin_core::Runtime>(2));
    app.use_fake_dialogs().answer_message(true);
    // On the main thread a wait could never be answered, so the call is refused at once and
    // nothing is queued.
    auto answer = app.dialogs()->message_and_wait({.message = "hello"});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), shell::kDialogOnMainThread);
    // A worker task must not wait for the main thread either.
    std::promise<shell::Result<bool>> on_worker;
    app.executor().spawn([&] { on_worker.set_value(app.dialogs()->message_and_wait({.message = "hello"})); });
    auto future = on_worker.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    answer = future.get();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), shell::kDialogOnWorker);
    // Neither refused wait posted a request, so the main thread finds nothing to run.
    EXPECT_EQ(app.run_pending(), 0u) << "nothing was posted";
}

// The FakeApp goes out of scope with the request still queued. Its end answers the waiting worker,
// so waited.get() does not block forever.
TEST(FakeDialogs, AWaiterWhoseDialogIsDroppedUnshownGetsAnError) {
    std::future<shell::Result<SavePath>> waited;
    {
        shell::FakeApp app;
        app.use_fake_dialogs();
        waited = std::async(std::launch::async,
                            [&app] { return app.dialogs()->save_and_wait({.suggested_name = "x.txt"}); });
        // The request is queued; the app goes (as at exit) before the main thread runs it.
        while (app.queued() == 0) std::this_thread::yield();
    }
    auto answer = waited.get();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), shell::kDialogUnavailable);
}

}  // namespace
