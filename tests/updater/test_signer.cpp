#include "tests/updater/test_signer.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "core/base/random.h"
#include "core/text/text.h"

namespace tavrelin_updater_test {
namespace {

std::string hex_upper_reversed(std::array<std::uint8_t, 8> const& id) {
    // minisign prints the key id as a little-endian number.
    std::array<std::uint8_t, 8> reversed;
    std::reverse_copy(id.begin(), id.end(), reversed.begin());
    return tavrelin_core::hex_upper(reversed);
}

std::string b64(std::span<const std::uint8_t> bytes) { return tavrelin_core::base64_encode(bytes); }

}  // namespace

std::string base64_text(std::string_view text) {
    return b64(std::span(reinterpret_cast<std::uint8_t const*>(text.data()), text.size()));
}

TestSigner::TestSigner() {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* key = nullptr;
    if (context == nullptr || EVP_PKEY_keygen_init(context) != 1 || EVP_PKEY_keygen(context, &key) != 1) {
        EVP_PKEY_CTX_free(context);
        throw std::runtime_error("Ed25519 key generation failed");
    }
    EVP_PKEY_CTX_free(context);
    m_key.reset(key);
    tavrelin_core::random_bytes(m_key_id);
}

std::string TestSigner::key_file() const {
    std::array<std::uint8_t, 32> raw{};
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(m_key.get(), raw.data(), &length) != 1) throw std::runtime_error("no public key");
    std::vector<std::uint8_t> bytes{'E', 'd'};
    bytes.insert(bytes.end(), m_key_id.begin(), m_key_id.end());
    bytes.insert(bytes.end(), raw.begin(), raw.end());
    return "untrusted comment: minisign public key " + hex_upper_reversed(m_key_id) + "\n" + b64(bytes) + "\n";
}

std::string TestSigner::key_text() const { return base64_text(key_file()); }

std::array<std::uint8_t, 64> TestSigner::sign(std::span<const std::uint8_t> message) const {
    std::array<std::uint8_t, 64> signature{};
    std::size_t length = signature.size();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool const ok = context != nullptr && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, m_key.get()) == 1 &&
                    EVP_DigestSign(context, signature.data(), &length, message.data(), message.size()) == 1;
    EVP_MD_CTX_free(context);
    if (!ok || length != signature.size()) throw std::runtime_error("Ed25519 signing failed");
    return signature;
}

std::string TestSigner::signature_file(std::span<const std::uint8_t> data, SignatureKind kind,
                                       std::string_view trusted_comment) const {
    std::array<std::uint8_t, 64> prehash{};
    std::span<const std::uint8_t> message = data;
    if (kind == SignatureKind::Prehashed) {
        unsigned length = 0;
        EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
        if (md == nullptr || EVP_Digest(data.data(), data.size(), prehash.data(), &length, md, nullptr) != 1) {
            EVP_MD_free(md);
            throw std::runtime_error("BLAKE2b-512 failed");
        }
        EVP_MD_free(md);
        message = prehash;
    }
    auto const signature = sign(message);
    std::vector<std::uint8_t> line{'E', static_cast<std::uint8_t>(kind == SignatureKind::Prehashed ? 'D' : 'd')};
    line.insert(line.end(), m_key_id.begin(), m_key_id.end());
    line.insert(line.end(), signature.begin(), signature.end());

    std::vector<std::uint8_t> global_message(signature.begin(), signature.end());
    global_message.insert(global_message.end(), trusted_comment.begin(), trusted_comment.end());
    auto const global = sign(global_message);
    return "untrusted comment: signature from minisign secret key\n" + b64(line) + "\ntrusted comment: " +
           std::string(trusted_comment) + "\n" + b64(global) + "\n";
}

std::string TestSigner::signature_text(std::span<const std::uint8_t> data, SignatureKind kind) const {
    return base64_text(signature_file(data, kind));
}

}  // namespace tavrelin_updater_test
