// Minisign keys and signatures made at test time, so no private key is ever stored.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tavrelin_updater_test {

enum class SignatureKind { Prehashed, Legacy };

class TestSigner {
public:
    TestSigner();  // a fresh Ed25519 key with a random key id

    // The minisign public-key file, and its base64 (the form verify() takes).
    [[nodiscard]] std::string key_file() const;
    [[nodiscard]] std::string key_text() const;

    // The minisign signature file over `data`, and its base64.
    [[nodiscard]] std::string signature_file(std::span<const std::uint8_t> data, SignatureKind kind,
                                             std::string_view trusted_comment = "timestamp:1700000000\tfile:installer") const;
    [[nodiscard]] std::string signature_text(std::span<const std::uint8_t> data,
                                             SignatureKind kind = SignatureKind::Prehashed) const;

    // Another signer that claims this signer's key id.
    void take_key_id_of(TestSigner const& other) { m_key_id = other.m_key_id; }

private:
    [[nodiscard]] std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;

    struct PkeyFree {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    std::unique_ptr<EVP_PKEY, PkeyFree> m_key;
    std::array<std::uint8_t, 8> m_key_id{};
};

// Base64 of a text (the outer layer of key and signature texts).
[[nodiscard]] std::string base64_text(std::string_view text);

}  // namespace tavrelin_updater_test
