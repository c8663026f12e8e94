// A certificate authority made for one test run with the openssl tool: a CA certificate, and a
// server certificate it signed for 127.0.0.1 and localhost with its key. Clients trust the CA file
// only through the option a test passes them; nothing is installed anywhere.
//
//   tavrelin_test::TestCa ca;                          // throws when openssl fails
//   tavrelin_test::RangeServer server(ca);             // HTTPS on 127.0.0.1
//   client_options.trust_anchor = ca.ca_file();
#pragma once

#include <filesystem>

#include "tests/support/test_env.h"

namespace tavrelin_test {

class TestCa {
public:
    TestCa();

    [[nodiscard]] std::filesystem::path ca_file() const { return m_folder / "ca.pem"; }
    [[nodiscard]] std::filesystem::path certificate_file() const { return m_folder / "server.pem"; }
    [[nodiscard]] std::filesystem::path key_file() const { return m_folder / "server.key"; }

    // A second, unrelated authority's CA file: a client trusting it must refuse this server.
    [[nodiscard]] std::filesystem::path stranger_ca_file() const { return m_folder / "stranger.pem"; }

private:
    test_env::TempDir m_folder;
};

}  // namespace tavrelin_test
