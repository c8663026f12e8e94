// Time from ServerProcess::stop to its return for a service that exits as soon as its standard
// input closes: the cost of the stop's snapshots and checks when no signal is needed.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "core/base/random.h"
#include "src/service/sidecar_process.h"

namespace {

namespace fs = std::filesystem;

void StopServiceThatExitsOnEof(benchmark::State& state) {
    std::string pattern = (fs::temp_directory_path() / "pinuva-sidecar-bench-XXXXXX").string();
    fs::path root = ::mkdtemp(pattern.data());
    auto options = sidecar_process::default_launch_options();
    options.state_dir = root;
    auto const log = root / "logs" / "farowend-harness.log";
    auto const token = tavrelin_core::api_token();
    // A port that was free a moment ago, so the stand-in serves as it would in use.
    std::uint16_t port = 0;
    {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        ::close(fd);
        port = ntohs(address.sin_port);
    }

    for (auto _ : state) {
        sidecar_process::ServerProcess server(TAVRELIN_FWH_STANDIN, log, token, port,
                             sidecar_process::spawn_server(TAVRELIN_FWH_STANDIN, log, port, token, options));
        auto started = std::chrono::steady_clock::now();
        auto stopped = server.stop();
        auto elapsed = std::chrono::steady_clock::now() - started;
        if (!stopped) {
            state.SkipWithError(stopped.error().c_str());
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
    fs::remove_all(root);
}
BENCHMARK(StopServiceThatExitsOnEof)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
