/*
 * Checks the values the app computes at start-up. These are the script that sets the page's HTTP,
 * WebSocket, token and platform globals, the quoting used for its strings, and the choice of
 * loopback port, which falls back to 3080 when no free port is found. A probed port must also be
 * free to bind again at once.
 */
#include "src/app/startup_values.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/base/random.h"

TEST(StartupValues, GlobalsScriptTextAndLength) {
    const std::string token(64, 'a');
    EXPECT_EQ(startup_values::globals_script(3080, token),
              "window.__TAVRELIN_HTTP__=\"http://127.0.0.1:3080\";window.__TAVRELIN_WS__=\"ws://127.0.0.1:3080\";"
              "window.__TAVRELIN_API_TOKEN__=\"" + token + "\";window.__TAVRELIN_PLATFORM__=\"linux\";");
    struct Case {
        std::uint16_t port;
        std::size_t length;
    };
    // The port appears twice in the script. A 1-digit port therefore makes it 6 characters shorter
    // than the 228 for 3080, and a 5-digit port makes it 2 longer. These counts expect api_token()
    // to add as many characters as the 64-character token above.
    for (auto c : {Case{3080, 228}, Case{1, 222}, Case{65535, 230}, Case{10000, 230}}) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(startup_values::globals_script(c.port, tavrelin_core::api_token()).size(), c.length);
    }
}

TEST(StartupValues, QuotedEscapesQuotesBackslashesAndControlCharacters) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain:/.", "\"plain:/.\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""},
        {"line\nend", "\"line\\nend\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"\x1f", "\"\\u001f\""},
    };
    for (auto const& c : cases) EXPECT_EQ(startup_values::quoted(c.in), c.out);
}

TEST(StartupValues, PortFallsBackTo3080WhenNoLoopbackPortCanBeHad) {
    EXPECT_EQ(startup_values::choose_port([] { return std::optional<std::uint16_t>{}; }), 3080);
    EXPECT_EQ(startup_values::choose_port([] { return std::optional<std::uint16_t>{4321}; }), 4321);
}

TEST(StartupValues, ProbedPortIsFreeAgainAtOnce) {
    auto port = startup_values::probe_free_loopback_port();
    ASSERT_TRUE(port.has_value());
    EXPECT_NE(*port, 0);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(*port);
    // A zero result shows the probe released its socket rather than holding on to the port.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}
