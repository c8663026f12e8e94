/*
 * Builds a throwaway certificate authority with the openssl command-line tool: two self-signed CA
 * certificates (the trusted one and a stranger), then a server key and signing request that the
 * first CA signs with extensions from a written file. Any failing step throws, and everything made
 * lives in the temporary folder.
 */
#include "tests/support/test_ca.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace tavrelin_test {
namespace {

void run(std::string const& command) {
    // Any nonzero status, including a shell that could not run, counts as failure; output is
    // discarded, so the error names only the command.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("openssl failed: " + command);
}

void make_ca(std::string const& folder, std::string const& name, std::string const& subject) {
    // Keys are written unencrypted (-nodes); every path is single-quoted for the shell.
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=" + subject +
        "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout '" +
        folder + "/" + name + ".key' -out '" + folder + "/" + name + ".pem'");
}

}  // namespace

TestCa::TestCa() {
    // The folder's name comes from mkdtemp: letters, digits, '-', '_' and '/', safe inside quotes.
    std::string const folder = m_folder.path().string();
    make_ca(folder, "ca", "Pinuva test CA");
    make_ca(folder, "stranger", "Pinuva stranger CA");
    // The temporary stream closes at the statement's end, so the file is complete before the
    // signing step reads it.
    std::ofstream(m_folder / "server.ext") << "basicConstraints=critical,CA:FALSE\n"
                                              "keyUsage=critical,digitalSignature\n"
                                              "extendedKeyUsage=serverAuth\n"
                                              "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=127.0.0.1' -keyout '" + folder +
        "/server.key' -out '" + folder + "/server.csr'");
    // -CAcreateserial creates the CA's serial file on first signing.
    run("openssl x509 -req -days 2 -in '" + folder + "/server.csr' -CA '" + folder + "/ca.pem' -CAkey '" + folder +
        "/ca.key' -CAcreateserial -extfile '" + folder + "/server.ext' -out '" + folder + "/server.pem'");
}

}  // namespace tavrelin_test
