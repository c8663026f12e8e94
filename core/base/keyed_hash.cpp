/*
 * Computes SipHash with a caller-chosen number of rounds over four 64-bit state words, plus the
 * key for this process. The state starts from the two key halves, and the input goes in eight
 * bytes at a time as little-endian words. A last word holds the leftover bytes and the length,
 * then d rounds run and the four words are XORed together. process_hash_key draws its 16 random
 * bytes only once, so every hash in one process uses the same key.
 */
#include "core/base/keyed_hash.h"

#include <bit>

#include "core/base/random.h"

namespace tavrelin_core {
namespace {

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    // One add-rotate-xor mixing step over all four words; absorb runs it c times per word, and
    // siphash runs it d times to finish.
    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    // The word goes into v3 before the rounds and into v0 after them.
    void absorb(std::uint64_t word, int rounds) {
        v3 ^= word;
        for (int i = 0; i < rounds; ++i) round();
        v0 ^= word;
    }
};

// Eight bytes as a little-endian word, whatever the machine's order.
std::uint64_t little_endian(unsigned char const* bytes, std::size_t count) {
    // count may be 0 to 8; with 0, as for an input whose length is a multiple of 8, nothing is
    // read and the word is 0.
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < count; ++i) word |= std::uint64_t{bytes[i]} << (8 * i);
    return word;
}

}  // namespace

std::uint64_t siphash(SipKey const& key, std::string_view bytes, int c_rounds, int d_rounds) {
    SipState s{key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL, key[0] ^ 0x6c7967656e657261ULL,
               key[1] ^ 0x7465646279746573ULL};
    auto const* data = reinterpret_cast<unsigned char const*>(bytes.data());
    // Rounds the length down to a multiple of 8: for 13 bytes, whole is 8 and five bytes are left
    // over.
    std::size_t const whole = bytes.size() & ~std::size_t{7};
    for (std::size_t at = 0; at < whole; at += 8) s.absorb(little_endian(data + at, 8), c_rounds);
    // Only the low byte of the length survives the shift: for 13 bytes the word is 0x0d << 56 ORed
    // with the five leftover bytes.
    std::uint64_t const last = little_endian(data + whole, bytes.size() - whole) | (std::uint64_t{bytes.size()} << 56);
    s.absorb(last, c_rounds);
    s.v2 ^= 0xff;
    for (int i = 0; i < d_rounds; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

SipKey const& process_hash_key() {
    // The static local is set up once, even across threads, so all hashes within one process
    // agree.
    static SipKey const key = [] {
        std::array<std::uint8_t, 16> bytes{};
        random_bytes(bytes);
        return SipKey{little_endian(bytes.data(), 8), little_endian(bytes.data() + 8, 8)};
    }();
    return key;
}

}  // namespace tavrelin_core
