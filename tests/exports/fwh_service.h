// The stand-in local service `fwh` run as a real process on a free loopback port, with its test
// switches, and the log of the download requests it received.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/process/child_process.h"
#include "tests/support/test_env.h"

namespace exports_test {

class FwhService {
public:
    static constexpr char kToken[] = "5f0c2a9e8d7b6a5f4e3d2c1b0a9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b2a19";

    explicit FwhService(std::vector<std::pair<std::string, std::string>> switches = {}) {
        m_port = test_env::free_loopback_port();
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
                                                       "--port", std::to_string(m_port)},
                                              .environment = &environment,
                                              .stdin_fd = input.read.get(),
                                              .stdout_fd = output.write.get(),
                                              .stderr_fd = -1,
                                              .new_process_group = child_process::NewProcessGroup::Yes,
                                              .search_path = child_process::SearchPath::No})
                            .value());
        m_input = std::move(input.write);
        output.write = tavrelin_core::UniqueFd();
        // Ready once it says so on standard output.
        std::string said;
        while (said.find("fwh: service ready\n") == std::string::npos) {
            pollfd ready{output.read.get(), POLLIN, 0};
            if (::poll(&ready, 1, 10'000) <= 0) throw std::runtime_error("fwh did not start");
            char buffer[256];
            auto got = ::read(output.read.get(), buffer, sizeof buffer);
            if (got <= 0) throw std::runtime_error("fwh ended before it was ready");
            said.append(buffer, static_cast<std::size_t>(got));
        }
    }

    ~FwhService() {
        m_input = tavrelin_core::UniqueFd();  // the end of its input ends it
        if (test_env::eventually([&] {
                auto ended = m_child->try_wait();
                return !ended || *ended;
            }, std::chrono::seconds(10), std::chrono::milliseconds(10)))
            return;
        (void)m_child->signal_group(SIGKILL);
        (void)m_child->wait();
    }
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
    test_env::TempDir m_dir;
    std::uint16_t m_port = 0;
    std::optional<child_process::Child> m_child;
    tavrelin_core::UniqueFd m_input;
};

}  // namespace exports_test
