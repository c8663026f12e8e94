// Writes a JSON object of N members whose keys all have one value under this standard library's
// string hash (std::hash<std::string>), for the start-up benchmark's hostile state folder.
//
//     colliding_keys OUT N
//
// The keys are the tests' (tests/support/colliding_keys.h): 32 printable bytes each, written
// without escapes, so the file is about 37 bytes per member.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "tests/support/colliding_keys.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: colliding_keys OUT N\n");
        return 2;
    }
    auto const keys = test_support::colliding_keys(static_cast<std::size_t>(std::atol(argv[2])));
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << '{';
    bool first_member = true;
    for (auto const& key : keys) {
        out << (first_member ? "\"" : ",\"") << key << "\":0";
        first_member = false;
    }
    out << "}\n";
    return out ? 0 : 1;
}
