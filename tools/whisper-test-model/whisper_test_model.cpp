#include "whisper_test_model.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

namespace whisper_test_model {

namespace {

constexpr std::uint32_t kMagic = 0x67676d6c;   // "ggml"
constexpr std::int32_t kFtypeF16 = 1;           // matrices in 16-bit floats (ggml refuses F32 convolutions)
constexpr std::int32_t kTypeF32 = 0;
constexpr std::int32_t kTypeF16 = 1;
constexpr std::int32_t kMelFft = 201;
constexpr std::int32_t kTextTokens = 50256;     // ids below the end-of-text token of an English model

// IEEE half precision of a float in the small range the weights use (no infinities or NaN).
std::uint16_t to_half(float value) {
    auto const bits = std::bit_cast<std::uint32_t>(value);
    std::uint16_t const sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    int const exponent = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
    if (exponent <= 0) return sign;   // too small for a normal half: zero
    if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7bffu);
    return static_cast<std::uint16_t>(sign | (exponent << 10) | ((bits >> 13) & 0x3ffu));
}

class Writer {
public:
    Writer(std::ofstream& out, std::uint32_t seed) : m_out(out), m_random(seed) {}

    template <class T>
    void value(T v) {
        m_out.write(reinterpret_cast<char const*>(&v), sizeof v);
    }
    void bytes(std::string const& text) { m_out.write(text.data(), static_cast<std::streamsize>(text.size())); }

    // One tensor: header (dimensions, name length, type, extents, name) and data, element i being
    // value(i) in ggml's order (the first extent varies fastest).
    template <class Value>
    void tensor(std::string const& name, std::vector<std::int32_t> const& extents, std::int32_t type, Value value_of) {
        value(static_cast<std::int32_t>(extents.size()));
        value(static_cast<std::int32_t>(name.size()));
        value(type);
        std::int64_t count = 1;
        for (std::int32_t extent : extents) {
            value(extent);
            count *= extent;
        }
        bytes(name);
        std::vector<char> data;
        data.reserve(static_cast<std::size_t>(count) * (type == kTypeF16 ? 2 : 4));
        for (std::int64_t i = 0; i < count; ++i) {
            float const v = value_of(i);
            if (type == kTypeF16) {
                std::uint16_t const h = to_half(v);
                data.insert(data.end(), reinterpret_cast<char const*>(&h), reinterpret_cast<char const*>(&h) + 2);
            } else {
                data.insert(data.end(), reinterpret_cast<char const*>(&v), reinterpret_cast<char const*>(&v) + 4);
            }
        }
        m_out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }

    // `scale` 0 writes ones (layer-norm gains), otherwise uniform noise in [-scale, scale].
    void tensor(std::string const& name, std::vector<std::int32_t> const& extents, std::int32_t type, float scale) {
        std::uniform_real_distribution<float> noise(-scale, scale);
        tensor(name, extents, type, [&](std::int64_t) { return scale == 0.0f ? 1.0f : noise(m_random); });
    }
    void zeros(std::string const& name, std::vector<std::int32_t> const& extents, std::int32_t type) {
        tensor(name, extents, type, [](std::int64_t) { return 0.0f; });
    }

    float uniform(float high) { return std::uniform_real_distribution<float>(0.0f, high)(m_random); }

private:
    std::ofstream& m_out;
    std::mt19937 m_random;
};

// The tensors of one attention block (self or cross) under `prefix`. A silent block's output
// projection is zero: it adds nothing to the residual stream.
void attention(Writer& w, std::string const& prefix, std::int32_t s, float scale, bool silent = false) {
    w.tensor(prefix + "_ln.weight", {s}, kTypeF32, 0.0f);
    w.tensor(prefix + "_ln.bias", {s}, kTypeF32, 0.01f);
    w.tensor(prefix + ".query.weight", {s, s}, kTypeF16, scale);
    w.tensor(prefix + ".query.bias", {s}, kTypeF32, 0.01f);
    w.tensor(prefix + ".key.weight", {s, s}, kTypeF16, scale);
    w.tensor(prefix + ".value.weight", {s, s}, kTypeF16, scale);
    w.tensor(prefix + ".value.bias", {s}, kTypeF32, 0.01f);
    if (silent) {
        w.zeros(prefix + ".out.weight", {s, s}, kTypeF16);
        w.zeros(prefix + ".out.bias", {s}, kTypeF32);
    } else {
        w.tensor(prefix + ".out.weight", {s, s}, kTypeF16, scale);
        w.tensor(prefix + ".out.bias", {s}, kTypeF32, 0.01f);
    }
}

void mlp(Writer& w, std::string const& prefix, std::int32_t s, float scale, bool silent = false) {
    w.tensor(prefix + ".mlp_ln.weight", {s}, kTypeF32, 0.0f);
    w.tensor(prefix + ".mlp_ln.bias", {s}, kTypeF32, 0.01f);
    w.tensor(prefix + ".mlp.0.weight", {s, 4 * s}, kTypeF16, scale);
    w.tensor(prefix + ".mlp.0.bias", {4 * s}, kTypeF32, 0.01f);
    if (silent) {
        w.zeros(prefix + ".mlp.2.weight", {4 * s, s}, kTypeF16);
        w.zeros(prefix + ".mlp.2.bias", {s}, kTypeF32);
    } else {
        w.tensor(prefix + ".mlp.2.weight", {4 * s, s}, kTypeF16, scale / 2.0f);
        w.tensor(prefix + ".mlp.2.bias", {s}, kTypeF32, 0.01f);
    }
}

}  // namespace

tavrelin_core::Result<std::uint64_t> write_model(std::filesystem::path const& path, Shape const& shape,
                                                 std::uint32_t seed, BlankToken blank_token) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return tavrelin_core::fail("cannot create " + path.string());
    Writer w(out, seed);
    std::int32_t const s = shape.state;
    float const scale = 1.0f / std::sqrt(static_cast<float>(s));

    w.value(kMagic);
    for (std::int32_t v : {shape.n_vocab, shape.n_audio_ctx, s, shape.heads, shape.layers, shape.n_text_ctx, s,
                           shape.heads, shape.layers, shape.n_mels, kFtypeF16}) {
        w.value(v);
    }

    // Mel filter bank: small positive weights.
    w.value(shape.n_mels);
    w.value(kMelFft);
    for (std::int32_t i = 0; i < shape.n_mels * kMelFft; ++i) w.value(w.uniform(0.02f));

    // Vocabulary of the ordinary tokens; whisper.cpp names the special ones itself. Token 220 must
    // be the single blank, which blank suppression looks up.
    w.value(kTextTokens);
    for (std::int32_t id = 0; id < kTextTokens; ++id) {
        std::string const word = id == 220 && blank_token == BlankToken::Yes ? " " : " w" + std::to_string(id);
        w.value(static_cast<std::uint32_t>(word.size()));
        w.bytes(word);
    }

    w.tensor("encoder.positional_embedding", {s, shape.n_audio_ctx}, kTypeF32, 0.1f);
    w.tensor("encoder.conv1.weight", {3, shape.n_mels, s}, kTypeF16, scale);
    w.tensor("encoder.conv1.bias", {1, s}, kTypeF32, 0.01f);
    w.tensor("encoder.conv2.weight", {3, s, s}, kTypeF16, scale);
    w.tensor("encoder.conv2.bias", {1, s}, kTypeF32, 0.01f);
    w.tensor("encoder.ln_post.weight", {s}, kTypeF32, 0.0f);
    w.tensor("encoder.ln_post.bias", {s}, kTypeF32, 0.01f);
    for (std::int32_t layer = 0; layer < shape.layers; ++layer) {
        std::string const block = "encoder.blocks." + std::to_string(layer);
        mlp(w, block, s, scale);
        attention(w, block + ".attn", s, scale);
    }

    // The rigged decoder. Dimension 0 is a sink; dimensions 1, 2 and 3 stand for the first token,
    // the second token and the end of text. Position p's embedding is +a on the dimension of the
    // token wanted after it and -a on the sink, large against the token rows, so the final layer
    // norm of the (unchanged) residual stream is about sqrt(state / 2) on that dimension, and the
    // tied token embedding turns it into a logit of about 20 for that token and 0 for all others.
    std::int32_t const end_of_text = kTextTokens;
    float const a = 100.0f;
    float const row = 20.0f / std::sqrt(static_cast<float>(s) / 2.0f);
    w.tensor("decoder.positional_embedding", {s, shape.n_text_ctx}, kTypeF32, [&](std::int64_t i) {
        std::int64_t const position = i / s;
        std::int64_t const dim = i % s;
        std::int64_t const wanted = position == 0 ? 1 : position == 1 ? 2 : 3;
        return dim == wanted ? a : dim == 0 ? -a : 0.0f;
    });
    w.tensor("decoder.token_embedding.weight", {s, shape.n_vocab}, kTypeF16, [&](std::int64_t i) {
        std::int64_t const token = i / s;
        std::int64_t const dim = i % s;
        std::int64_t const own = token == kFirstToken ? 1 : token == kSecondToken ? 2 : token == end_of_text ? 3 : -1;
        return dim == own ? row : 0.0f;
    });
    w.tensor("decoder.ln.weight", {s}, kTypeF32, 0.0f);
    w.zeros("decoder.ln.bias", {s}, kTypeF32);
    for (std::int32_t layer = 0; layer < shape.layers; ++layer) {
        std::string const block = "decoder.blocks." + std::to_string(layer);
        mlp(w, block, s, scale, /*silent=*/true);
        attention(w, block + ".attn", s, scale, /*silent=*/true);
        attention(w, block + ".cross_attn", s, scale, /*silent=*/true);
    }

    out.close();
    if (!out) return tavrelin_core::fail("cannot write " + path.string());
    std::error_code error;
    std::uint64_t const size = std::filesystem::file_size(path, error);
    if (error) return tavrelin_core::fail("cannot read the size of " + path.string());
    return size;
}

}  // namespace whisper_test_model
