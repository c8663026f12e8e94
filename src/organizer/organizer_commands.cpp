// The organizer's commands (this namespace) and the engine's functions of the same names (engine::).
#include "src/organizer/organizer_commands.h"

#include <algorithm>
#include <memory>
#include <type_traits>
#include <new>
#include <optional>
#include <thread>

#include "core/base/random.h"
#include "core/base/unique_fd.h"
#include "core/runtime/one_answer.h"
#include "core/runtime/runtime.h"
#include "core/runtime/thread.h"
#include "shell/app.h"
#include "core/text/json.h"
#include "core/text/text.h"

namespace organizer_commands {
namespace {

namespace fs = std::filesystem;
namespace engine = tavrelin_core::file_organizer;
using commands::CommandContext;
using commands::CommandResult;
using commands::error_answer;
using engine::OrganizationJournal;
using engine::OrganizationPlan;
using tavrelin_core::fail;
using tavrelin_core::Json;
using tavrelin_core::UniqueFd;
using tavrelin_core::Result;

// The planned journal that a run of `plan` records when no file changed since the preview: its
// ready items with the inodes the preview read, in the previewed folder.
OrganizationJournal foretold_journal(OrganizationPlan const& plan, std::string const& journal_id) {
    OrganizationJournal journal;
    journal.journal_id = journal_id;
    journal.root = plan.root;
    journal.moves.reserve(plan.ready_count);
    for (auto const& item : plan.items)
        if (item.status == engine::OrganizationStatus::Ready) journal.moves.push_back(item);
    return journal;
}

// Whether the planned journal `planned` is `foretold`, byte for byte in every path (comparing the
// paths' bytes, not their components, which is many times faster).
bool same_journal(OrganizationJournal const& planned, OrganizationJournal const& foretold) {
    auto same_item = [](engine::OrganizationItem const& a, engine::OrganizationItem const& b) {
        return a.source.native() == b.source.native() && a.destination.native() == b.destination.native() &&
               a.category == b.category && a.size_bytes == b.size_bytes && a.modified_unix_ms == b.modified_unix_ms &&
               a.status == b.status && a.reason == b.reason && a.inode == b.inode;
    };
    return planned.schema_version == foretold.schema_version && planned.journal_id == foretold.journal_id &&
           planned.root.native() == foretold.root.native() && planned.completed_unix_ms == foretold.completed_unix_ms &&
           std::equal(planned.moves.begin(), planned.moves.end(), foretold.moves.begin(), foretold.moves.end(), same_item);
}

// Frees `value` on `executor`'s blocking pool, or here without one: the records of a large run
// (20,000 paths and their parts) take milliseconds to free, which the answer need not wait for.
template <class T>
void free_on(tavrelin_core::Executor* executor, T&& value) {
    if (executor == nullptr) return;
    auto held = std::make_shared<std::decay_t<T>>(std::forward<T>(value));
    executor->spawn_blocking([held = std::move(held)]() mutable { held.reset(); });
}

// The planned journal's text ends with its completion time 0; the completed journal's differs only there.
constexpr std::string_view kPlannedEnd = "\"completed_unix_ms\": 0\n}";
// So does the answer's text, written without spaces.
constexpr std::string_view kAnswerEnd = "\"completed_unix_ms\":0}";

// What ends a text whose completion time was left out: the time, then `close`.
std::string completion_end(std::uint64_t completed_unix_ms, std::string_view close) {
    return std::to_string(completed_unix_ms).append(close);
}

}  // namespace

Result<OrganizationJournal> run_with_journal(OrganizationPlan plan, engine::DirectoryCalls& calls, std::string* answer,
                                             tavrelin_core::Executor* freeing) {
    auto journal_id = tavrelin_core::uuid_hyphenated(tavrelin_core::uuid_v4());
    // Both journal files are written as the plan foretells them, and the planned one flushed, on a
    // thread of their own while the engine checks the files; the planned journal is compared with
    // the foretold one before its file is used. The threads end before any of this leaves scope.
    auto foretold = foretold_journal(plan, journal_id);
    EarlyJournalFile early_pending, early_completed;
    // Answered once the planned file is flushed (or none comes): the first move waits for that
    // alone, and the completed file is written while the files move.
    tavrelin_core::OneAnswer<bool> pending_flushed;
    auto write_early = [&](tavrelin_core::OneAnswer<bool>::Sender const& flushed) {
        auto text = engine::journal_file_text(foretold);
        if (!text || text->size() > kJournalByteLimit - kCompletionTimeRoom || !text->ends_with(kPlannedEnd)) return;
        early_pending.write(*text);
        if (!early_pending.written()) return;
        early_pending.flush();
        flushed.send(true);
        early_completed.write(std::string_view(*text).substr(0, text->size() - 3));  // all but "0\n}"
    };
    // The answer's text as foretold, all but its time, on a thread of its own: it is needed only
    // once the files have moved.
    std::string foretold_answer;
    auto make_answer = [&] {
        try {
            auto text = tavrelin_core::to_json_text(engine::to_json(foretold));
            if (!text.ends_with(kAnswerEnd)) return;
            text.resize(text.size() - 2);  // all but "0}"
            foretold_answer = std::move(text);
        } catch (std::bad_alloc const&) {
            foretold_answer.clear();  // made at the end instead
        }
    };
    // The sender lives with the writer alone, so that a writer that ends without sending ends the wait.
    auto writer = tavrelin_core::start_thread_or_run_here(
        [&write_early, flushed = pending_flushed.sender()] { write_early(flushed); });
    std::jthread answerer;
    if (answer != nullptr) answerer = tavrelin_core::start_thread_or_run_here(make_answer);
    UniqueFd pending;
    bool as_foretold = false;
    auto record = [&](OrganizationJournal const& planned) -> engine::OrganizerResult<void> {
        auto no_change = [](std::string const& text) {
            return std::unexpected(engine::OrganizerError(text + "; no files were changed"));
        };
        (void)pending_flushed.wait();  // the writer's thread ends either way
        as_foretold = same_journal(planned, foretold);
        if (early_pending.written() && as_foretold) {
            if (auto named = early_pending.name(journal_id, pending_journal_name(journal_id), &pending)) {
                if (!*named) return no_change(named->error());
                return {};
            }
        }
        if (writer.joinable()) writer.join();  // done with the completed file too
        early_pending.drop();
        early_completed.drop();  // it holds the foretold moves, not these
        if (auto saved = write_pending_journal(planned, pending); !saved)
            return no_change(saved.error());
        return {};
    };
    auto journal = engine::execute_file_organization(std::move(plan), journal_id, calls, record);
    if (writer.joinable()) writer.join();
    if (answerer.joinable()) answerer.join();
    if (!journal) {
        early_pending.drop();
        early_completed.drop();
        // Rolled back as far as it went: what stayed moved is recorded, or the pending file goes.
        if (pending) settle_failed_run(journal_id);
        return fail(journal.error().text());
    }

    // The completed journal: the early file, finished with the time, when it holds these moves (the
    // engine completes the planned journal only with its time); else written whole.
    auto write_completed = [&]() -> Result<void> {
        if (!early_completed.written()) return persist_organizer_journal(*journal);
        auto const name = journal_id + ".json";
        TRY(early_completed.append(completion_end(journal->completed_unix_ms, "\n}"), journal_id, name));
        if (auto named = early_completed.name(journal_id, name, nullptr, &*journal)) return *named;
        return persist_organizer_journal(*journal);
    };
    auto saved = write_completed();
    if (!saved) {
        // No moved file may stay without a journal: take the run back at once. If that fails too,
        // the pending file stays and the run is settled and listed later.
        auto undone = engine::undo_file_organization(*journal, calls);
        if (!undone) return fail(saved.error() + "; automatic rollback also failed (" + undone.error().text() + ")");
        remove_pending_journal(journal_id, Flush::Yes);
        return fail(saved.error() + "; no files were changed");
    }
    remove_pending_journal(journal_id, Flush::No);
    if (answer != nullptr) {
        // The engine completes the planned journal only with its time.
        if (as_foretold && !foretold_answer.empty()) {
            *answer = std::move(foretold_answer);
            answer->append(completion_end(journal->completed_unix_ms, "}"));
        } else {
            *answer = tavrelin_core::to_json_text(engine::to_json(*journal));
        }
    }
    free_on(freeing, std::move(foretold));
    // Its file is gone: closing the last handle frees its blocks, which takes a few milliseconds.
    free_on(freeing, std::move(pending));
    return std::move(journal).value();
}

Result<std::uint64_t> undo_with_journal(std::string_view journal_id, engine::DirectoryCalls& calls) {
    auto journal = TRY(load_organizer_journal(journal_id));
    if (auto undone = engine::undo_file_organization(journal, calls); !undone) return fail(undone.error().text());
    mark_journal_restored(journal_id);
    return journal.moves.size();
}

Result<void> OrganizerPlans::remember(std::string plan_id, OrganizationPlan plan) {
    return m_plans.with_lock_or<Result<void>>(fail(std::string(kUnavailable)), [&](auto& plans) -> Result<void> {
        plans.clear();
        plans.emplace(std::move(plan_id), std::move(plan));
        return {};
    });
}

Result<std::optional<OrganizationPlan>> OrganizerPlans::take(std::string const& plan_id) {
    using Answer = Result<std::optional<OrganizationPlan>>;
    return m_plans.with_lock_or<Answer>(fail(std::string(kUnavailable)), [&](auto& plans) -> std::optional<OrganizationPlan> {
        auto node = plans.extract(plan_id);
        if (node.empty()) return std::nullopt;
        return std::move(node.mapped());
    });
}

CommandResult plan_file_organization(CommandContext& context) {
    auto root = tavrelin_core::trim_unicode(context.text("root"));
    auto plan = engine::plan_file_organization(root);
    if (!plan) return error_answer(plan.error().text());
    // The run's journal holds the folder's path as JSON text, which cannot carry bytes that are not
    // UTF-8: such a folder is refused now, with the text its run would end with.
    if (auto held = engine::journal_can_hold(plan->root.native()); !held) return error_answer(journal_encode_error(held.error()));
    auto plan_id = tavrelin_core::uuid_hyphenated(tavrelin_core::uuid_v4());

    auto* state = TRY(context.require<OrganizerPlans>());
    TRY(state->remember(plan_id, *plan));

    Json answer = Json::object();
    answer["plan_id"] = plan_id;
    auto fields = engine::to_json(*plan);
    for (auto& [key, value] : fields.items()) answer[key] = std::move(value);
    return answer;
}

CommandResult execute_file_organization(CommandContext& context) {
    auto* state = TRY(context.require<OrganizerPlans>());
    auto plan = TRY(state->take(context.text("planId")));
    if (!plan) return error_answer("This preview expired; create a new preview before moving files");

    settle_interrupted_runs();
    std::string answer;
    auto* freeing = &context.app().executor();
    auto journal = run_with_journal(std::move(*plan), engine::system_directory_calls(), &answer, freeing);
    if (!journal) return error_answer(journal.error());
    free_on(freeing, std::move(*journal));
    return commands::Success::written(std::move(answer));
}

CommandResult get_file_organizer_history(CommandContext&) {
    auto rows = organizer_history();
    if (!rows) return error_answer(rows.error());
    Json answer = Json::array();
    for (auto const& row : *rows) {
        Json entry = Json::object();
        entry["journal_id"] = row.journal_id;
        entry["root"] = row.root.native();
        entry["moved_count"] = row.moved_count;
        entry["completed_unix_ms"] = row.completed_unix_ms;
        answer.push_back(std::move(entry));
    }
    return answer;
}

CommandResult undo_file_organization(CommandContext& context) {
    auto const& journal_id = context.text("journalId");
    if (!valid_journal_id(journal_id)) return error_answer("Invalid organizer journal id");
    settle_interrupted_runs();
    auto restored = undo_with_journal(journal_id);
    if (!restored) return error_answer(restored.error());
    return Json(*restored);
}

}  // namespace organizer_commands
