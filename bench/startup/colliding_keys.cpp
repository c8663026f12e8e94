// Writes a JSON object of N members whose keys all have one value under this standard library's
// string hash (std::hash<std::string>), for the start-up benchmark's hostile state folder.
//
//     colliding_keys OUT N
//
// Each key is 16 ASCII characters (escaped where JSON asks), so the file is about 30 bytes per
// member. The hash reads the key in two 8-byte blocks, each mixed by an invertible step; the first
// block is counted through printable characters and the second is solved for the common value,
// until it comes out ASCII (about one try in 260). Every key is checked against std::hash before it is written, so a library
// with another string hash makes this say so instead of writing ordinary keys.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kMul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
constexpr std::uint64_t kSeed = 0xc70f6907;

std::uint64_t inverse(std::uint64_t odd) {
    std::uint64_t x = odd;  // Newton's iteration: each step doubles the correct low bits
    for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
    return x;
}

std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }  // its own inverse (47 * 2 >= 64)

std::uint64_t mix_block(std::uint64_t k) { return shift_mix(k * kMul) * kMul; }

// ASCII without NUL: one byte each in UTF-8, written escaped where JSON asks for it.
bool ascii(std::uint64_t block) {
    for (int i = 0; i < 8; ++i) {
        auto c = static_cast<unsigned char>(block >> (8 * i));
        if (c == 0 || c > 0x7f) return false;
    }
    return true;
}

std::string json_string(std::string const& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string bytes_of(std::uint64_t block) {
    std::string text(8, '\0');
    for (int i = 0; i < 8; ++i) text[i] = static_cast<char>(block >> (8 * i));
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: colliding_keys OUT N\n");
        return 2;
    }
    long const count = std::atol(argv[2]);
    std::uint64_t const mul_inverse = inverse(kMul);
    std::uint64_t const start = kSeed ^ (16 * kMul);  // the state before the first block of a 16-byte key
    std::uint64_t const state_after = 0x5eed5eed5eed5eedULL;  // the common state after the second block
    std::vector<std::string> keys;  // no hashed set: these keys would make it quadratic
    std::size_t common_hash = 0;
    // First blocks are counted through in base 95 over the printable characters, so no key repeats.
    for (std::uint64_t counter = 0; static_cast<long>(keys.size()) < count; ++counter) {
        std::uint64_t first = 0;
        for (std::uint64_t i = 0, rest = counter; i < 8; ++i, rest /= 95)
            first |= (0x20 + rest % 95) << (8 * i);
        std::uint64_t const after_first = (start ^ mix_block(first)) * kMul;
        // (after_first ^ mix_block(second)) * kMul == state_after
        std::uint64_t const mixed = (state_after * mul_inverse) ^ after_first;
        std::uint64_t const second = shift_mix(mixed * mul_inverse) * mul_inverse;
        if (!ascii(second)) continue;
        std::string key = bytes_of(first) + bytes_of(second);
        std::size_t hash = std::hash<std::string>{}(key);
        if (keys.empty()) common_hash = hash;
        if (hash != common_hash) {
            std::fprintf(stderr, "this library's string hash is not the one these keys are made for\n");
            return 1;
        }
        keys.push_back(std::move(key));
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << '{';
    bool first_member = true;
    for (auto const& key : keys) {
        out << (first_member ? "" : ",") << json_string(key) << ":0";
        first_member = false;
    }
    out << "}\n";
    return out ? 0 : 1;
}
