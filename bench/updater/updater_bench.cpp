// Block-map delta figures: chunking speed, chunking plus SHA-256 (the cost of a plan's chunk
// index), the time of a plan against a 1 GiB cached installer, and the share of a release archive
// that an incremental download fetches (synthetic trees, and two real release archives of this
// program given by release_delta.sh).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/fs/atomic_file.h"
#include "native/updater/block_map.h"
#include "native/updater/chunker.h"
#include "native/updater/digest.h"
#include "native/updater/plan.h"

namespace {

namespace fs = std::filesystem;
using namespace tavrelin_updater;

// A fixed-seed generator, so every run builds the same bytes; a state of zero would stay zero, and
// each seed used here is nonzero.
struct XorShift {
    std::uint64_t state;
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

// Each generator step gives eight bytes, low byte first; the inner bound handles sizes that are
// not a multiple of 8, e.g. size 10 uses two words but only two bytes of the second.
std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint64_t seed) {
    std::vector<std::uint8_t> out(size);
    XorShift rng{seed};
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t const word = rng.next();
        for (std::size_t b = 0; b < 8 && i + b < size; ++b) out[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
    return out;
}

std::vector<std::uint8_t> const& sample() {
    // The 256 MiB sample is built once at the first call and shared by both chunking benchmarks,
    // so building it is never timed.
    static auto const s_data = random_bytes(256u << 20, 88172645463325252ULL);
    return s_data;
}

// Plans `new_archive` against `old_archive` as the cache, once per iteration, and reports what an
// incremental update would fetch.
void plan_and_report(benchmark::State& state, std::vector<std::uint8_t> const& old_archive,
                     std::vector<std::uint8_t> const& new_archive) {
    // The map is made before the loop, so only plan() is timed.
    BlockMap const map = make_block_map(new_archive);
    // This starts at the whole archive, so if plan() fails the counters report the whole archive
    // fetched (fraction 1).
    std::uint64_t fetch_bytes = map.size;
    std::size_t ranges = 0;
    bool accepted = false;
    for (auto _ : state) {
        auto const result = plan(map, old_archive);
        // accepted and the figures below come from the last iteration.
        accepted = result.has_value();
        if (result) {
            fetch_bytes = result->fetch_bytes;
            ranges = result->missing_ranges.size();
        }
    }
    state.counters["archive_MB"] = static_cast<double>(new_archive.size()) / 1e6;
    state.counters["fetched_MB"] = static_cast<double>(fetch_bytes) / 1e6;
    // Share of the new archive that must be downloaded: 3 MB fetched of 150 MB gives 0.02.
    state.counters["fetched_fraction"] = static_cast<double>(fetch_bytes) / static_cast<double>(map.size);
    state.counters["ranges"] = static_cast<double>(ranges);
    state.counters["accepted"] = accepted ? 1 : 0;
}

void BM_Chunking(benchmark::State& state) {
    auto const& data = sample();
    for (auto _ : state) {
        FastCdc chunker(data);
        std::size_t count = 0;
        while (auto chunk = chunker.next()) ++count;
        // Keeps the chunk-counting loop from being optimised away.
        benchmark::DoNotOptimize(count);
    }
    // Each iteration scans the whole sample, so this turns time into bytes per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Chunking)->Unit(benchmark::kMillisecond);

void BM_ChunkingAndSha256(benchmark::State& state) {
    auto const& data = sample();
    for (auto _ : state) {
        FastCdc chunker(data);
        while (auto chunk = chunker.next()) {
            // Hashes each chunk's own slice of the sample; the gap to BM_Chunking is the cost of
            // hashing.
            benchmark::DoNotOptimize(digest(std::span(data).subspan(chunk->offset, chunk->length)));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ChunkingAndSha256)->Unit(benchmark::kMillisecond);

// --- a release archive, before and after a small change ---------------------------------------

constexpr char const* kWords[] = {"update", "window", "service", "export", "folder", "media", "render",
                                  "signal", "buffer", "thread", "config", "module", "return", "const",
                                  "function", "import", "default", "element", "style", "value"};

std::string text_file(std::size_t size, std::uint64_t seed) {
    XorShift rng{seed};
    std::string out;
    // The loop can run past size by one word and a separator, hence the extra room.
    out.reserve(size + 64);
    while (out.size() < size) {
        std::uint64_t const r = rng.next();
        // The low bits of r pick one of the 20 words, and the top half picks the separator: a
        // newline when divisible by 11, otherwise a space.
        out += kWords[r % std::size(kWords)];
        out += (r >> 32) % 11 == 0 ? '\n' : ' ';
    }
    return out;
}

void write(fs::path const& path, std::span<const std::uint8_t> bytes) {
    // Parent folders are created first, so callers can name deep paths directly.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}
void write(fs::path const& path, std::string const& text) {
    write(path, std::span(reinterpret_cast<std::uint8_t const*>(text.data()), text.size()));
}

// The application folder: binaries as incompressible bytes, web resources as text.
void make_tree(fs::path const& root, bool changed) {
    // Same seed in both trees, so the unchanged executable matches byte for byte.
    auto executable = random_bytes(12u << 20, 1);
    if (changed) {
        XorShift rng{77};
        for (int spot = 0; spot < 50; ++spot) {  // patched call sites and constants
            // The bound of size minus 8 keeps each eight-byte patch inside the buffer.
            std::size_t const at = rng.next() % (executable.size() - 8);
            for (std::size_t i = 0; i < 8; ++i) executable[at + i] ^= 0xa5;
        }
        auto const added = random_bytes(4096, 78);  // one new function
        // Inserting at 6 MiB moves every later byte by 4096, so offsets in the two versions no
        // longer line up past this point.
        executable.insert(executable.begin() + (6 << 20), added.begin(), added.end());
    }
    write(root / "bin" / "pinuva", executable);
    // These files use the same seeds in both trees, so they are identical; only the executable,
    // module7.js and version.txt differ.
    write(root / "sidecar" / "fwh", random_bytes(40u << 20, 2));
    write(root / "sidecar" / "ffmpeg", random_bytes(30u << 20, 3));
    write(root / "sidecar" / "ffprobe", random_bytes(20u << 20, 4));
    write(root / "resources" / "assets.pak", random_bytes(10u << 20, 5));
    for (int i = 0; i < 30; ++i) {
        std::string text = text_file(1u << 20, 100 + static_cast<std::uint64_t>(i));
        if (changed && i == 7) text.insert(text.size() / 2, "\nconst releaseNote = \"fixed the export folder\";\n");
        write(root / "resources" / "web" / ("module" + std::to_string(i) + ".js"), text);
    }
    write(root / "resources" / "version.txt", std::string(changed ? "1.4.1\n" : "1.4.0\n"));
}

std::vector<std::uint8_t> archive(fs::path const& root, fs::path const& out, bool compress) {
    // Sorted names, a zero mtime and numeric owner 0 make equal trees archive to equal bytes; gzip
    // -n leaves out name and time, and --rsyncable restarts compression regularly so a local
    // change does not alter all later output.
    std::string const command = "tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -C '" + root.string() +
                                "' -cf - . " + (compress ? "| gzip -n --rsyncable " : "") + "> '" + out.string() + "'";
    // An empty vector is how failure is reported; report_delta checks for it.
    if (std::system(command.c_str()) != 0) return {};
    auto const text = tavrelin_core::read_file(out);
    if (!text) return {};
    return {text->begin(), text->end()};
}

void report_delta(benchmark::State& state, bool compress) {
    std::string pattern = (fs::temp_directory_path() / "tavrelin-bench-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, which is why the writable string buffer is passed.
    if (::mkdtemp(pattern.data()) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    fs::path const temp = pattern;
    make_tree(temp / "v1", false);
    make_tree(temp / "v2", true);
    auto const old_archive = archive(temp / "v1", temp / "v1.tar.gz", compress);
    auto const new_archive = archive(temp / "v2", temp / "v2.tar.gz", compress);
    // Both archives are already in memory, so the folder can go before planning.
    fs::remove_all(temp);
    if (old_archive.empty() || new_archive.empty()) {
        state.SkipWithError("tar or gzip failed");
        return;
    }

    plan_and_report(state, old_archive, new_archive);
}

void BM_DeltaRsyncableGzip(benchmark::State& state) { report_delta(state, true); }
// The trees and archives are built outside the timed loop; one iteration is enough because the
// counters, not the time, are the result.
BENCHMARK(BM_DeltaRsyncableGzip)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DeltaPlainTar(benchmark::State& state) { report_delta(state, false); }
BENCHMARK(BM_DeltaPlainTar)->Iterations(1)->Unit(benchmark::kMillisecond);

// A plan against a 1 GiB cached installer whose successor differs in a few places: the chunking and
// hashing of the whole cache, the index, and the copy of every reused block.
void BM_PlanOneGiBCache(benchmark::State& state) {
    // Two 1 GiB buffers: the cache, and a copy that becomes the next release.
    auto const cached = random_bytes(std::size_t{1} << 30, 5);
    auto next = cached;
    XorShift rng{6};
    for (int spot = 0; spot < 20; ++spot) {
        // Twenty 64-byte patches placed by seed 6, with no insertion, so both buffers keep the
        // same size.
        std::size_t const at = rng.next() % (next.size() - 64);
        for (std::size_t i = 0; i < 64; ++i) next[at + i] ^= 0x3c;
    }
    BlockMap const map = make_block_map(next);
    std::uint64_t fetch_bytes = 0;
    for (auto _ : state) {
        auto const result = plan(map, cached);
        if (!result) {
            // A plan failure ends the benchmark with plan's own error text.
            state.SkipWithError(result.error().c_str());
            return;
        }
        fetch_bytes = result->fetch_bytes;
        // Touches the reused list so the plan is not optimised away.
        benchmark::DoNotOptimize(result->reused.data());
    }
    state.counters["cache_MiB"] = 1024;
    state.counters["fetched_MB"] = static_cast<double>(fetch_bytes) / 1e6;
    // Throughput is the cache scanned per iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * cached.size()));
}
BENCHMARK(BM_PlanOneGiBCache)->Iterations(3)->Unit(benchmark::kMillisecond);

// Two release archives named by TAVRELIN_BENCH_OLD_ARCHIVE and TAVRELIN_BENCH_NEW_ARCHIVE
// (release_delta.sh makes them); skipped without them.
void BM_DeltaReleaseArchives(benchmark::State& state) {
    char const* old_path = std::getenv("TAVRELIN_BENCH_OLD_ARCHIVE");
    char const* new_path = std::getenv("TAVRELIN_BENCH_NEW_ARCHIVE");
    // Both paths are needed; with either one missing the benchmark is skipped.
    if (!old_path || !new_path) {
        state.SkipWithError("set TAVRELIN_BENCH_OLD_ARCHIVE and TAVRELIN_BENCH_NEW_ARCHIVE (bench/updater/release_delta.sh)");
        return;
    }
    auto const old_text = tavrelin_core::read_file(old_path);
    auto const new_text = tavrelin_core::read_file(new_path);
    if (!old_text || !new_text) {
        state.SkipWithError("cannot read the archives");
        return;
    }
    // plan_and_report takes bytes, so each read result is copied into a byte vector.
    std::vector<std::uint8_t> const old_archive(old_text->begin(), old_text->end());
    std::vector<std::uint8_t> const new_archive(new_text->begin(), new_text->end());
    plan_and_report(state, old_archive, new_archive);
}
BENCHMARK(BM_DeltaReleaseArchives)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
