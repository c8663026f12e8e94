// The voice model's install from a loopback HTTPS server (per-run CA): a body of the real model's
// size (147,964,211 random bytes) downloaded into the partial file, checked (size and SHA-256),
// renamed and marked verified; beside the floor of the same GET read to the end and dropped with
// the same client settings, and the check alone. Run: build/release/bench/dictation/model_download_bench
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <random>

#include <openssl/evp.h>

#include "core/net/curl_client.h"
#include "src/dictation/dictation.h"
#include "tests/dictation/fakes.h"
#include "tests/support/range_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_env.h"

namespace {

using namespace dictation_test;
using namespace dictation;

// The ca member is declared before server because server is built from it. The body is kModelBytes
// of mt19937_64 output seeded with 3, so every run serves the same bytes, and digest is their
// SHA-256 in lowercase hex.
struct Served {
    tavrelin_test::TestCa ca;
    tavrelin_test::RangeServer server{ca};
    std::vector<std::uint8_t> body;
    std::string digest;
    Served() {
        body.resize(kModelBytes);
        std::mt19937_64 random(3);
        // The loop stops once fewer than 8 bytes remain, so a tail shorter than 8 bytes keeps the
        // zeros left by resize.
        for (std::size_t i = 0; i + 8 <= body.size(); i += 8) {
            std::uint64_t value = random();
            std::memcpy(body.data() + i, &value, 8);
        }
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        EVP_Digest(body.data(), body.size(), out, &length, EVP_sha256(), nullptr);
        static constexpr char kHex[] = "0123456789abcdef";
        // Each digest byte gives two hex digits, high nibble first: 0x3a becomes "3a".
        for (unsigned i = 0; i < length; ++i) digest += {kHex[out[i] >> 4], kHex[out[i] & 15]};
        server.serve("/ggml-base.en.bin", body);
    }
};
// This function-local static is built on the first call and shared by all three benchmarks, so the
// body and digest are made once per run.
Served& served() {
    static Served s;
    return s;
}

// The temporary folder and the Dictation with fake audio and speech parts are set up untimed. Only
// the install is timed, counting the progress reports it makes.
void BM_InstallOverLoopbackHttps(benchmark::State& state) {
    auto& s = served();
    for (auto _ : state) {
        state.PauseTiming();
        test_env::TempDir dir;
        Dictation dictation({dir / "models", std::make_shared<FakeAudioHost>(std::make_shared<Microphone>()),
                             std::make_shared<FakeSpeechEngine>(std::make_shared<Recogniser>()),
                             {kModelBytes, s.digest}, {{s.server.url("/ggml-base.en.bin")}, s.ca.ca_file()}});
        int reports = 0;
        state.ResumeTiming();
        if (!dictation.install_default_model_with_progress([&](DownloadProgress) { ++reports; }))
            state.SkipWithError("install failed");
        benchmark::DoNotOptimize(reports);
        state.PauseTiming();
        // The counter is overwritten on every pass, so it shows the reports of the last install.
        state.counters["reports"] = reports;
        state.ResumeTiming();
    }
}

// Each pass builds a new HTTPS-only client that trusts the test CA, then reads frames until none
// remain and sums their sizes. A total different from kModelBytes flags the run.
void BM_DownloadFloor(benchmark::State& state) {
    auto& s = served();
    for (auto _ : state) {
        tavrelin_core::net::CurlClientOptions options;
        options.schemes = tavrelin_core::net::Schemes::HttpsOnly;
        options.trust_anchor = s.ca.ca_file();
        auto client = tavrelin_core::net::CurlHttpClient::create(std::move(options)).value();
        auto response = client->get(s.server.url("/ggml-base.en.bin"), {}).value();
        std::uint64_t total = 0;
        while (auto frame = response->next_frame().value()) total += frame->size();
        if (total != kModelBytes) state.SkipWithError("short body");
    }
}

// The body is written to a file once, outside the loop. Each pass then checks that file against
// the expected digest and size.
void BM_VerifyModel(benchmark::State& state) {
    auto& s = served();
    test_env::TempDir dir;
    {
        std::ofstream out(dir / "model", std::ios::binary);
        out.write(reinterpret_cast<char const*>(s.body.data()), static_cast<std::streamsize>(s.body.size()));
    }
    download::ModelFile const model{s.digest, kModelBytes};
    for (auto _ : state)
        if (!model.verify(dir / "model")) state.SkipWithError("verify failed");
}

}  // namespace

// Three passes each, timed by wall clock.
BENCHMARK(BM_InstallOverLoopbackHttps)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DownloadFloor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_VerifyModel)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
