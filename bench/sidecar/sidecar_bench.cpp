// A stop of a service that exits as soon as its standard input closes, beside the floor: the time
// from closing that input to the service's exit, with nothing else looked at. The difference is
// the cost of the stop's looks at the process table and its checks when no signal is needed.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/base/random.h"
#include "src/service/sidecar_process.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Waits until the service accepts connections, so each measurement starts from a serving service.
bool serving(std::uint16_t port) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (connected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

struct Setup {
    Setup() {
        std::string pattern = (fs::temp_directory_path() / "pinuva-sidecar-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        options = sidecar_process::default_launch_options();
        options.state_dir = root;
        options.synchronize_workflows = {};
        log = root / "logs" / "farowend-harness.log";
        token = tavrelin_core::api_token();
        port = test_env::free_loopback_port();  // the stand-in serves as it would in use
    }
    ~Setup() {
        std::error_code error;
        fs::remove_all(root, error);
    }
    fs::path root;
    fs::path log;
    sidecar_process::LaunchOptions options;
    std::string token;
    std::uint16_t port = 0;
};

void StopServiceThatExitsOnEof(benchmark::State& state) {
    Setup setup;
    for (auto _ : state) {
        sidecar_process::ServerProcess server(
            TAVRELIN_FWH_STANDIN, setup.log, setup.token, setup.port,
            sidecar_process::spawn_server(TAVRELIN_FWH_STANDIN, setup.log, setup.port, setup.token, setup.options));
        if (!serving(setup.port)) {
            state.SkipWithError("the service did not start serving");
            break;
        }
        auto started = Clock::now();
        auto stopped = server.stop();
        auto elapsed = Clock::now() - started;
        if (!stopped) {
            state.SkipWithError(stopped.error().c_str());
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
}
BENCHMARK(StopServiceThatExitsOnEof)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The same service started the same way, its input closed and its exit awaited directly.
void FloorServiceExitAfterEof(benchmark::State& state) {
    Setup setup;
    auto environment = sidecar_process::service_environment(setup.options.environment, TAVRELIN_FWH_STANDIN,
                                                            setup.root, setup.token);
    for (auto _ : state) {
        auto input = child_process::make_pipe();
        if (!input) {
            state.SkipWithError(input.error().c_str());
            break;
        }
        child_process::SpawnRequest request{
            .program = TAVRELIN_FWH_STANDIN,
            .args = sidecar_process::service_arguments(setup.port),
            .environment = &environment,
            .stdin_fd = input->read.get(),
            .new_process_group = child_process::NewProcessGroup::Yes,
        };
        auto child = child_process::spawn(request);
        input->read.reset();
        if (!child || !serving(setup.port)) {
            state.SkipWithError("the service did not start serving");
            break;
        }
        auto started = Clock::now();
        input->write.reset();
        auto status = child->wait();
        auto elapsed = Clock::now() - started;
        if (!status) {
            state.SkipWithError(status.error().c_str());
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
}
BENCHMARK(FloorServiceExitAfterEof)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
