// What checking a web data store costs before its window comes up (web_store::prepare_or_set_aside,
// the main window's store at start-up): a store as WebKit makes it for the application's own page,
// and stores of many files, spread over folders as WebKit's disk cache spreads its records. The
// files are in the page cache (a repeated start); a cold start adds a directory read per folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "src/browser/web_store.h"

namespace {

namespace fs = std::filesystem;

struct Store {
    fs::path root;
    explicit Store(std::int64_t files) {
        std::string pattern = (fs::temp_directory_path() / "pinuva-store-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root = pattern;
        auto const store = root / "webkit";
        // The store of a fresh start: 13 entries.
        for (auto const* folder : {"cache/WebKitCache/Version 17/Blobs", "cache/CacheStorage", "mediakeys/v1", "storage"})
            fs::create_directories(store / folder);
        for (auto const* file : {"cache/hsts-storage.sqlite", "cache/WebKitCache/Version 17/salt", "cache/CacheStorage/salt",
                                 "mediakeys/v1/salt", "storage/salt"})
            std::ofstream(store / file) << "x";
        // Records in 100 partitions.
        auto const records = store / "cache/WebKitCache/Version 17/Records";
        for (std::int64_t i = 0; i < files; ++i) {
            auto const folder = records / std::to_string(i % 100) / "Resource";
            if (i < 100) fs::create_directories(folder);
            std::ofstream(folder / std::to_string(i)) << "record";
        }
    }
    ~Store() { fs::remove_all(root); }
};

void BM_PrepareWindowStore(benchmark::State& state) {
    Store store(state.range(0));
    for (auto _ : state) {
        auto prepared = web_store::prepare_or_set_aside(store.root, "webkit", web_store::kWindowStoreMaxEntries);
        if (!prepared.notice.empty()) state.SkipWithError(prepared.notice.c_str());
        benchmark::DoNotOptimize(prepared);
    }
}
BENCHMARK(BM_PrepareWindowStore)->Arg(0)->Arg(1'000)->Arg(19'000)->Unit(benchmark::kMicrosecond);

}  // namespace
