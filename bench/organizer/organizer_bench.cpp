// File organizer figures: the preview (and the preview with its JSON answer), the run and the undo
// of 1,000 and 10,000 files, beside the floor: the same moves done by a bare renameat(2) loop over
// folder handles. The run is measured with renameat2 (where the file system offers it), with the
// link-and-unlink fallback, and as the command runs it: with its journal written before the first
// move and after the last. The history is measured over 100 journals of 10,000 moves (~4 MB
// each): its first opening (nothing known yet: from the journals' summaries, checked against each
// file's head and end, the newest read in full; and with every journal changed, so the newest 20
// read in full), an opening once what it read is kept, and, as the floor of the old
// history, reading every journal in full. The journal's text is measured as our
// writer makes it beside the general JSON writer's tree and pretty text of the same journal, and the
// preview's answer as the command builds it (the JSON value, then its compact text) apart from the
// engine's preview. BM_RunCommand is the run as the page calls it: dispatched through the command
// table on a headless shell, with its answer's envelope text. The folders lie under TMPDIR (default
// /tmp); its file system decides the figures.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/runtime/one_answer.h"
#include "core/runtime/runtime.h"
#include "shell/bridge_message.h"
#include "shell/fake_app.h"
#include "src/app/command_table.h"
#include "src/organizer/file_organizer.h"
#include "src/organizer/journal_format.h"
#include "src/organizer/organizer_commands.h"

namespace {

namespace fs = std::filesystem;
namespace engine = tavrelin_core::file_organizer;

// A folder of `count` small files over several categories, made once per size and removed at exit.
class Folder {
public:
    explicit Folder(int count) {
        std::string pattern = (fs::temp_directory_path() / "organizer-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_root = fs::canonical(pattern);
        static constexpr char const* kExtensions[] = {"txt", "png", "pdf", "mp3", "zip", "csv", "cpp", "mov", "bin"};
        static constexpr char const* kCategories[] = {"Documents", "Images", "PDFs", "Audio", "Archives",
                                                      "Spreadsheets", "Code", "Video", "Other"};
        for (int i = 0; i < count; ++i) {
            auto which = static_cast<std::size_t>(i) % std::size(kExtensions);
            auto name = "file-" + std::to_string(i) + "." + kExtensions[which];
            int fd = ::open((m_root / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0 || ::write(fd, "content", 7) != 7) throw std::runtime_error("could not make a file");
            ::close(fd);
            m_moves.push_back({m_root / name, m_root / kCategories[which] / name});
        }
        for (auto const* category : kCategories) m_categories.push_back(m_root / category);
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }
    Folder(Folder const&) = delete;
    Folder& operator=(Folder const&) = delete;

    [[nodiscard]] fs::path const& root() const { return m_root; }
    // (top-level path, organized path) of every file.
    [[nodiscard]] std::vector<std::pair<fs::path, fs::path>> const& moves() const { return m_moves; }

    // Runs leave their (empty) category folders behind; every measured pass starts without them,
    // so 10,000 files stay within the preview's limit of 10,000 entries.
    void make_categories() const {
        for (auto const& category : m_categories) fs::create_directory(category);
    }
    void remove_categories() const {
        for (auto const& category : m_categories) ::rmdir(category.c_str());
    }

private:
    fs::path m_root;
    std::vector<fs::path> m_categories;
    std::vector<std::pair<fs::path, fs::path>> m_moves;
};

Folder& folder(int count) {
    static std::map<int, std::unique_ptr<Folder>> s_folders;
    auto& slot = s_folders[count];
    if (!slot) slot = std::make_unique<Folder>(count);
    return *slot;
}

engine::OrganizationPlan preview(Folder const& f) {
    auto plan = engine::plan_file_organization(f.root().native());
    if (!plan) throw std::runtime_error(plan.error().text());
    return std::move(plan).value();
}

// The real calls, except that renameat2 is not offered: every move links and unlinks.
class LinkOnlyCalls final : public engine::DirectoryCalls {
public:
    int rename_no_replace(int, char const*, int, char const*) override { return EINVAL; }
};

engine::OrganizationJournal run(engine::OrganizationPlan plan,
                                engine::DirectoryCalls& calls = engine::system_directory_calls()) {
    auto journal = engine::execute_file_organization(std::move(plan), "00000000-0000-4000-8000-000000000000", calls);
    if (!journal) throw std::runtime_error(journal.error().text());
    return std::move(journal).value();
}

// A private state folder for the journals of BM_RunWithJournal, removed at exit.
class StateFolder {
public:
    StateFolder() {
        std::string pattern = (fs::temp_directory_path() / "organizer-bench-state-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
        ::setenv("TAVRELIN_STATE_DIR", m_path.c_str(), 1);
    }
    ~StateFolder() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    StateFolder(StateFolder const&) = delete;
    StateFolder& operator=(StateFolder const&) = delete;

private:
    fs::path m_path;
};

void undo(engine::OrganizationJournal const& journal) {
    if (auto undone = engine::undo_file_organization(journal); !undone) throw std::runtime_error(undone.error().text());
}

void BM_Preview(benchmark::State& state) {
    auto& f = folder(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(preview(f));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The preview as the command answers it: the plan and its compact JSON text.
void BM_PreviewWithJson(benchmark::State& state) {
    auto& f = folder(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto text = tavrelin_core::to_json_text(engine::to_json(preview(f)));
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Run(benchmark::State& state) {
    auto& f = folder(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        auto plan = preview(f);
        state.ResumeTiming();
        auto journal = run(std::move(plan));
        state.PauseTiming();
        undo(journal);
        f.remove_categories();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_RunLinkAndUnlink(benchmark::State& state) {
    auto& f = folder(static_cast<int>(state.range(0)));
    LinkOnlyCalls calls;
    for (auto _ : state) {
        state.PauseTiming();
        auto plan = preview(f);
        state.ResumeTiming();
        auto journal = run(std::move(plan), calls);
        state.PauseTiming();
        undo(journal);
        f.remove_categories();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The run as the command makes it: the planned moves written (and flushed) before the first move,
// the journal written after the last.
void BM_RunWithJournal(benchmark::State& state) {
    static StateFolder s_state;
    auto& f = folder(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        auto plan = preview(f);
        state.ResumeTiming();
        auto journal = organizer_commands::run_with_journal(std::move(plan));
        state.PauseTiming();
        if (!journal) throw std::runtime_error(journal.error());
        undo(*journal);
        f.remove_categories();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The program's commands on a headless shell, as the page calls them: each call dispatched
// through the command table on the program's own runtime (its blocking row runs on the blocking
// pool, and what a command hands to that pool runs there too), its answer written as the bridge's
// envelope text, the text the page receives.
class CommandCaller {
public:
    CommandCaller() : m_app(std::make_unique<tavrelin_core::Runtime>()) {
        m_app.state().manage(std::make_shared<organizer_commands::OrganizerPlans>());
    }

    // The answer's value; throws when the command answers an error.
    tavrelin_core::Json value(std::string name, tavrelin_core::Json args) {
        auto text = envelope(std::move(name), std::move(args));
        auto answer = tavrelin_core::Json::parse(text);
        if (!answer["ok"].get<bool>()) throw std::runtime_error(text.substr(0, 300));
        return std::move(answer["value"]);
    }
    // The envelope text of the answer, once it came.
    std::string envelope(std::string name, tavrelin_core::Json args) {
        tavrelin_core::OneAnswer<std::string> answer;
        shell::Invocation call;
        call.name = std::move(name);
        call.args = std::move(args);
        call.caller = {"main", "tavrelin://localhost", "main"};
        call.app = &m_app;
        call.reply = shell::ReplyHandle(std::make_unique<Sink>(answer.sender()));
        if (!commands::dispatch_command(call)) throw std::runtime_error("not dispatched");
        auto clock = tavrelin_core::steady_clock();
        auto text = answer.wait_until(*clock, clock->now() + std::chrono::seconds(60));
        if (!text) throw std::runtime_error("no answer");
        return std::move(*text);
    }

private:
    class Sink final : public shell::ReplySink {
    public:
        explicit Sink(tavrelin_core::OneAnswer<std::string>::Sender to) : m_to(std::move(to)) {}
        void deliver(shell::Reply reply) override { m_to.send(shell::bridge_message::envelope(reply)); }

    private:
        tavrelin_core::OneAnswer<std::string>::Sender m_to;
    };

    shell::FakeApp m_app;
};

// The run through its command: the plan taken, pending journals settled, the run with its journals,
// and the answer's text.
void BM_RunCommand(benchmark::State& state) {
    static StateFolder s_state;
    static CommandCaller s_caller;
    auto& f = folder(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        auto plan_id = s_caller.value("plan_file_organization", {{"root", f.root().native()}})["plan_id"];
        state.ResumeTiming();
        auto answer = s_caller.envelope("execute_file_organization", {{"planId", plan_id}});
        state.PauseTiming();
        auto journal_id = tavrelin_core::Json::parse(answer)["value"]["journal_id"];
        s_caller.value("undo_file_organization", {{"journalId", journal_id}});
        f.remove_categories();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Undo(benchmark::State& state) {
    auto& f = folder(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        auto journal = run(preview(f));
        state.ResumeTiming();
        undo(journal);
        state.PauseTiming();
        f.remove_categories();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The floor: the same moves by renameat(2) alone over folder handles, with no checks and no
// protection against replacing. Between passes the files go back last first, as an undo puts them
// back before each pass of BM_Run: the order they went back in changes the folder's entries and
// the cost of the next pass's renames by ~10 % (ext4), so both start from the same folder.
void BM_RenameFloor(benchmark::State& state) {
    auto& f = folder(static_cast<int>(state.range(0)));
    auto open_folder = [](fs::path const& path) {
        int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("could not open " + path.string());
        return fd;
    };
    for (auto _ : state) {
        state.PauseTiming();
        f.make_categories();
        int root = open_folder(f.root());
        std::map<fs::path, int> categories;
        for (auto const& [top, organized] : f.moves())
            if (!categories.contains(organized.parent_path()))
                categories[organized.parent_path()] = open_folder(organized.parent_path());
        state.ResumeTiming();
        for (auto const& [top, organized] : f.moves()) {
            auto name = top.filename();
            if (::renameat(root, name.c_str(), categories.at(organized.parent_path()), name.c_str()) != 0)
                throw std::runtime_error("rename failed");
        }
        state.PauseTiming();
        for (auto back = f.moves().rbegin(); back != f.moves().rend(); ++back) {
            auto const& [top, organized] = *back;
            auto name = top.filename();
            if (::renameat(categories.at(organized.parent_path()), name.c_str(), root, name.c_str()) != 0)
                throw std::runtime_error("rename back failed");
        }
        for (auto const& [path, fd] : categories) ::close(fd);
        ::close(root);
        f.remove_categories();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A journal of `moves` moves with paths of a home folder, as the history's journals; with
// `chinese`, the folder's and the files' names are Chinese (three bytes a character).
engine::OrganizationJournal sample_journal(int moves, bool chinese = false) {
    engine::OrganizationJournal journal;
    journal.journal_id = "00000000-0000-4000-8000-000000000000";
    journal.root = chinese ? "/home/someone/\u4E0B\u8F7D/\u6574\u7406" : "/home/someone/Downloads/organizer";
    journal.completed_unix_ms = 1'700'000'000'000;
    for (int i = 0; i < moves; ++i) {
        auto name = (chinese ? "\u5047\u671F\u7167\u7247-" : "holiday-photo-") + std::to_string(i) + ".jpg";
        journal.moves.push_back({journal.root / name, journal.root / "Images" / name, "Images", 2'400'000,
                                 1'700'000'000'000, engine::OrganizationStatus::Ready, std::nullopt,
                                 1000u + static_cast<unsigned>(i)});
    }
    return journal;
}

// The journal's file text by our writer.
void journal_text(benchmark::State& state, bool chinese) {
    auto const journal = sample_journal(static_cast<int>(state.range(0)), chinese);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = engine::journal_file_text(journal);
        if (!text) throw std::runtime_error(text.error());
        bytes = text->size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
void BM_JournalText(benchmark::State& state) { journal_text(state, false); }
void BM_JournalTextChinese(benchmark::State& state) { journal_text(state, true); }

// The same text by the general JSON writer: the tree of the journal, then its pretty text.
void BM_JournalTextGeneral(benchmark::State& state) {
    auto const journal = sample_journal(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = engine::to_json(journal).dump(2, ' ', false, tavrelin_core::Json::error_handler_t::strict);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The preview command's answer for a plan already made: the JSON value (the plan identifier, then
// the plan's six keys), and with `text`, the compact text the page receives.
void preview_answer(benchmark::State& state, bool text) {
    auto const plan = preview(folder(static_cast<int>(state.range(0))));
    std::size_t bytes = 0;
    for (auto _ : state) {
        tavrelin_core::Json answer = tavrelin_core::Json::object();
        answer["plan_id"] = "00000000-0000-4000-8000-000000000000";
        auto fields = engine::to_json(plan);
        for (auto& [key, value] : fields.items()) answer[key] = std::move(value);
        if (text) {
            auto written = tavrelin_core::to_json_text(answer);
            bytes = written.size();
            benchmark::DoNotOptimize(written);
        }
        benchmark::DoNotOptimize(answer);
    }
    if (text) state.counters["answer_bytes"] = static_cast<double>(bytes);
}
void BM_PreviewAnswerValue(benchmark::State& state) { preview_answer(state, false); }
void BM_PreviewAnswerText(benchmark::State& state) { preview_answer(state, true); }

// A state folder holding 100 journals of 10,000 moves each, written as a run writes them, with
// completion times out of the listing's order. Each history benchmark points the state folder here.
class HistoryJournals {
public:
    static constexpr int kJournals = 100;
    static constexpr int kMoves = 10'000;

    HistoryJournals() {
        std::string pattern = (fs::temp_directory_path() / "organizer-bench-history-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
        use();
        engine::OrganizationJournal journal;
        journal.root = "/home/someone/Downloads/organizer";
        for (int i = 0; i < kMoves; ++i) {
            auto name = "holiday-photo-" + std::to_string(i) + ".jpg";
            journal.moves.push_back({journal.root / name, journal.root / "Images" / name, "Images", 2'400'000,
                                     1'700'000'000'000, engine::OrganizationStatus::Ready, std::nullopt, 1000u + i});
        }
        for (int n = 0; n < kJournals; ++n) {
            char id[37];
            std::snprintf(id, sizeof id, "%08d-0000-4000-8000-000000000000", n);
            journal.journal_id = id;
            journal.completed_unix_ms = 1'700'000'000'000 + static_cast<std::uint64_t>((n * 37) % kJournals) * 1000;
            if (auto saved = organizer_commands::persist_organizer_journal(journal); !saved)
                throw std::runtime_error(saved.error());
        }
    }
    ~HistoryJournals() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    HistoryJournals(HistoryJournals const&) = delete;
    HistoryJournals& operator=(HistoryJournals const&) = delete;

    void use() const { ::setenv("TAVRELIN_STATE_DIR", m_path.c_str(), 1); }
    // The same journals under a path the history has not seen, as a new process finds them.
    void move_aside() {
        auto next = m_path.string();
        next = next.substr(0, next.find("-moved-")) + "-moved-" + std::to_string(++m_moves);
        fs::rename(m_path, next);
        m_path = next;
        use();
    }
    // New modification times: every journal looks changed to the history, which then knows none.
    void touch_all() const {
        for (auto const& entry : fs::directory_iterator(m_path / "file-organizer"))
            ::utimensat(AT_FDCWD, entry.path().c_str(), nullptr, 0);
    }
    [[nodiscard]] std::size_t journal_bytes() const {
        return fs::file_size(m_path / "file-organizer" / "00000000-0000-4000-8000-000000000000.json");
    }

private:
    fs::path m_path;
    int m_moves = 0;
};

HistoryJournals& history_journals() {
    static HistoryJournals s_journals;
    s_journals.use();
    return s_journals;
}

void read_history() {
    auto rows = organizer_commands::organizer_history();
    if (!rows || rows->size() != 20) throw std::runtime_error("the history did not list 20 runs");
    benchmark::DoNotOptimize(rows);
}

// An opening that knows nothing yet, as the first after start-up: the journals are listed from
// the summaries kept beside them once each file's head and end agree, and the newest, the run the
// page offers to undo, is read in full.
void BM_HistoryFirstOpening(benchmark::State& state) {
    auto& journals = history_journals();
    for (auto _ : state) {
        state.PauseTiming();
        journals.move_aside();
        state.ResumeTiming();
        read_history();
    }
    state.counters["journal_bytes"] = static_cast<double>(journals.journal_bytes());
}

// The same when every journal changed since it was written (or older code wrote it, without a
// summary): the newest 20 are read in full.
void BM_HistoryFirstOpeningChanged(benchmark::State& state) {
    auto& journals = history_journals();
    for (auto _ : state) {
        state.PauseTiming();
        journals.touch_all();
        state.ResumeTiming();
        read_history();
    }
}

// Every later opening while no journal changed.
void BM_HistoryKnownOpening(benchmark::State& state) {
    history_journals();
    read_history();
    for (auto _ : state) read_history();
}

// The floor of the history before it kept anything: every journal read and decoded in full.
void BM_ReadEveryJournal(benchmark::State& state) {
    history_journals();
    for (auto _ : state)
        for (int n = 0; n < HistoryJournals::kJournals; ++n) {
            char id[37];
            std::snprintf(id, sizeof id, "%08d-0000-4000-8000-000000000000", n);
            auto journal = organizer_commands::load_organizer_journal(id);
            if (!journal) throw std::runtime_error(journal.error());
            benchmark::DoNotOptimize(journal);
        }
}

#define ORGANIZER_SIZES ->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(10)
BENCHMARK(BM_Preview) ORGANIZER_SIZES;
BENCHMARK(BM_PreviewWithJson) ORGANIZER_SIZES;
BENCHMARK(BM_Run) ORGANIZER_SIZES;
BENCHMARK(BM_RunLinkAndUnlink) ORGANIZER_SIZES;
BENCHMARK(BM_RunWithJournal) ORGANIZER_SIZES;
BENCHMARK(BM_RunCommand) ORGANIZER_SIZES;
BENCHMARK(BM_Undo) ORGANIZER_SIZES;
BENCHMARK(BM_RenameFloor) ORGANIZER_SIZES;
BENCHMARK(BM_JournalText) ORGANIZER_SIZES;
BENCHMARK(BM_JournalTextChinese) ORGANIZER_SIZES;
BENCHMARK(BM_JournalTextGeneral) ORGANIZER_SIZES;
BENCHMARK(BM_PreviewAnswerValue) ORGANIZER_SIZES;
BENCHMARK(BM_PreviewAnswerText) ORGANIZER_SIZES;
BENCHMARK(BM_HistoryFirstOpening)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_HistoryFirstOpeningChanged)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HistoryKnownOpening)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadEveryJournal)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
