/*
 * Computes SHA-256 through OpenSSL and renders it as lower-case hex, either in one call or over
 * pieces with DigestStream. Any OpenSSL failure aborts the process instead of returning a digest.
 */
#include "native/updater/digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

#include "core/text/text.h"

namespace tavrelin_updater {
namespace {

EVP_MD const* sha256() {
    // Fetched once: an implicit fetch per call costs more than hashing a small chunk.
    static EVP_MD* const s_md = [] {
        EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (md == nullptr) std::abort();
        return md;
    }();
    return s_md;
}

}  // namespace

std::string digest(std::span<const std::uint8_t> bytes) {
    std::uint8_t out[EVP_MAX_MD_SIZE];
    unsigned out_len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out, &out_len, sha256(), nullptr) != 1) std::abort();
    return tavrelin_core::hex_lower(std::span<const std::uint8_t>(out, out_len));
}

std::string digest(std::string_view bytes) {
    // Views the text's bytes as unsigned bytes without copying them.
    return digest(std::span(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size()));
}

// The context is initialised here, so update can be called straight away.
DigestStream::DigestStream() : m_context(EVP_MD_CTX_new()) {
    if (m_context == nullptr || EVP_DigestInit_ex2(m_context, sha256(), nullptr) != 1) std::abort();
}

DigestStream::~DigestStream() { EVP_MD_CTX_free(m_context); }

void DigestStream::update(std::span<const std::uint8_t> bytes) {
    if (EVP_DigestUpdate(m_context, bytes.data(), bytes.size()) != 1) std::abort();
}

std::string DigestStream::finish() {
    std::uint8_t out[EVP_MAX_MD_SIZE];
    unsigned out_len = 0;
    if (EVP_DigestFinal_ex(m_context, out, &out_len) != 1) std::abort();
    return tavrelin_core::hex_lower(std::span<const std::uint8_t>(out, out_len));
}

// Accepts upper-case digits too, although digest only produces lower-case. Passing this check
// therefore does not make a text equal to a computed digest.
bool is_digest_form(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, tavrelin_core::is_hex_digit);
}

}  // namespace tavrelin_updater
