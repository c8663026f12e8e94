// Serves one file over HTTPS on the loopback interface with a certificate authority made for this
// run, for the end-to-end voice input test (which drives the program from Python):
//
//   voice_model_server FILE [--trickle]
//
// prints "url {https URL of the file}" and "ca {CA file the client must trust}", one a line, then
// serves until its standard input closes; the CA's folder goes with it. With --trickle the file is
// sent at 16 KiB a second, as a slow connection would.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/range_server.h"
#include "tests/support/test_ca.h"

int main(int argc, char** argv) {
    bool const trickle = argc == 3 && std::string(argv[2]) == "--trickle";
    if (argc != 2 && !trickle) {
        std::fprintf(stderr, "usage: voice_model_server FILE [--trickle]\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<std::uint8_t> body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.eof() && in.fail()) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    tavrelin_test::TestCa ca;
    tavrelin_test::RangeServer server(ca);
    server.serve("/models/ggml-base.en.bin", std::move(body));
    if (trickle) server.set_fault("/models/ggml-base.en.bin", tavrelin_test::RangeFault::Trickle);
    std::cout << "url " << server.url("/models/ggml-base.en.bin") << "\nca " << ca.ca_file().string() << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
    }
    return 0;
}
