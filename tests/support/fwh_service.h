// The stand-in local service `fwh` run as a real process on loopback, with its test switches, and
// the log of the download requests it received. It listens on a port of the system's choosing and
// names it, so no other process can take the port first; the constructor returns once it is ready
// and throws, saying why, when it ends or stays silent instead.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/process/child_process.h"
#include "tests/support/test_env.h"

namespace tavrelin_test {

class FwhService {
public:
    static constexpr char kToken[] = "5f0c2a9e8d7b6a5f4e3d2c1b0a9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b2a19";
    // Environment variables (its test switches) set for it: name, value.
    using Switches = std::vector<std::pair<std::string, std::string>>;

    explicit FwhService(Switches const& switches = {}) {
        child_process::Environment environment;
        if (auto path = child_process::startup_environment().get("PATH")) environment.set("PATH", *path);
        environment.set("TAVRELIN_API_TOKEN", kToken);
        environment.set("FWH_DESKTOP_PARENT_STDIN", "1");
        environment.set("FWH_TEST_REQUEST_LOG", log_path().string());
        for (auto const& [name, value] : switches) environment.set(name, value);
        auto input = child_process::make_pipe().value();
        auto output = child_process::make_pipe().value();
        m_child.emplace(child_process::spawn({.program = TAVRELIN_FWH_STANDIN,
                                              .args = {"--profile", "tavrelin", "--no-open", "--host", "127.0.0.1",
                                                       "--port", "0"},
                                              .environment = &environment,
                                              .stdin_fd = input.read.get(),
                                              .stdout_fd = output.write.get(),
                                              .stderr_fd = -1,
                                              .new_process_group = child_process::NewProcessGroup::Yes,
                                              .search_path = child_process::SearchPath::No})
                            .value());
        m_input = std::move(input.write);
        output.write = tavrelin_core::UniqueFd();
        if (auto problem = await_ready(output.read.get())) {
            stop();
            throw std::runtime_error(*problem);
        }
    }

    ~FwhService() { stop(); }
    FwhService(FwhService const&) = delete;
    FwhService& operator=(FwhService const&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    [[nodiscard]] std::filesystem::path log_path() const { return m_dir / "requests.log"; }
    // One line per download request, in order.
    [[nodiscard]] std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        std::ifstream in(log_path());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    // Reads its standard output until it names its port and says it is ready, within the tests'
    // wait bound: what went wrong otherwise.
    std::optional<std::string> await_ready(int output) {
        auto const deadline = std::chrono::steady_clock::now() + test_env::kWaitBound;
        std::string said;
        while (said.find("fwh: service ready\n") == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{output, POLLIN, 0};
            int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
            if (polled < 0 && errno == EINTR) continue;
            if (polled <= 0)
                return "fwh was not ready within " + std::to_string(test_env::kWaitBound.count()) + " s; it said: " + said;
            char buffer[256];
            auto got = ::read(output, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return "fwh ended before it was ready; it said: " + said;
            said.append(buffer, static_cast<std::size_t>(got));
        }
        constexpr std::string_view kPort = "fwh: port ";
        auto at = said.find(kPort);
        auto end = at == std::string::npos ? at : said.find('\n', at);
        if (end == std::string::npos) return "fwh did not name its port; it said: " + said;
        char const* first = said.data() + at + kPort.size();
        char const* last = said.data() + end;
        unsigned port = 0;
        auto [read_to, error] = std::from_chars(first, last, port);
        if (error != std::errc{} || read_to != last || port == 0 || port > 65535)
            return "fwh named no valid port; it said: " + said;
        m_port = static_cast<std::uint16_t>(port);
        return std::nullopt;
    }

    // The end of its input ends it; a stand-in that outlives 10 s more is killed with its group.
    void stop() {
        m_input = tavrelin_core::UniqueFd();
        if (test_env::eventually([&] {
                auto ended = m_child->try_wait();
                return !ended || *ended;
            }, std::chrono::seconds(10), std::chrono::milliseconds(10)))
            return;
        (void)m_child->signal_group(SIGKILL);
        (void)m_child->wait();
    }

    test_env::TempDir m_dir;
    std::uint16_t m_port = 0;
    std::optional<child_process::Child> m_child;
    tavrelin_core::UniqueFd m_input;
};

}  // namespace tavrelin_test
