// The cost of routing one command through the caller guard and the table: a trivial synchronous
// command answered within the dispatch, and an unknown name.
#include <benchmark/benchmark.h>

#include "shell/fake_app.h"
#include "src/app/command_table.h"
#include "src/bridge/native_invoke.h"

namespace {

// Counts each reply delivered to it by raising a count that lives in the caller's variable, so
// that variable must outlive every sink made from it.
class CountingSink final : public shell::ReplySink {
public:
    explicit CountingSink(std::size_t& count) : m_count(count) {}
    void deliver(shell::Reply reply) override {
        benchmark::DoNotOptimize(reply);
        ++m_count;
    }

private:
    std::size_t& m_count;
};

// Each pass builds a fresh invocation with empty-object arguments and the main window's caller
// triple, then runs the command dispatcher wrapped by main_only. The answered counter reports how
// many sinks got a reply before the loop ended.
void dispatch(benchmark::State& state, const char* name) {
    shell::FakeApp app;
    auto handler = native_invoke::main_only(commands::dispatch_command);
    std::size_t answered = 0;
    for (auto _ : state) {
        shell::Invocation invocation;
        invocation.name = name;
        invocation.args = shell::Json::object();
        invocation.caller = {"main", "tavrelin://localhost", "main"};
        invocation.app = &app;
        // A new sink per pass, because the reply handle takes ownership of it through the
        // unique_ptr.
        invocation.reply = shell::ReplyHandle(std::make_unique<CountingSink>(answered));
        benchmark::DoNotOptimize(handler(invocation));
    }
    state.counters["answered"] = static_cast<double>(answered);
}

void BM_DispatchTrivialSyncCommand(benchmark::State& state) { dispatch(state, "get_native_computer_permission_status"); }
void BM_DispatchLastRowOfTheTable(benchmark::State& state) { dispatch(state, "dictation_level"); }
void BM_DispatchUnknownName(benchmark::State& state) { dispatch(state, "no_such_command"); }

BENCHMARK(BM_DispatchTrivialSyncCommand);
BENCHMARK(BM_DispatchLastRowOfTheTable);
BENCHMARK(BM_DispatchUnknownName);

}  // namespace
