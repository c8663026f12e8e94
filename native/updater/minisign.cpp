/*
 * Checks an installer against a minisign signature and public key, both given as base64 text that
 * wraps the minisign file. Each wrapper is decoded into text and parsed into fixed-size structs,
 * and the key ids must match before any cryptography runs. The Ed25519 signature is then checked
 * over the installer, or over its BLAKE2b-512 digest for prehashed signatures. Last, the global
 * signature is checked over that signature and the trusted comment. OpenSSL objects are held in
 * unique_ptrs with matching deleters, so every early return frees them.
 */
#include "native/updater/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/text/text.h"

namespace tavrelin_updater {
namespace {

using tavrelin_core::fail;
using tavrelin_core::Result;

// The first line of each file must start with the untrusted prefix and the third line of a
// signature with the trusted one. Only the text after the trusted prefix is kept.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
using KeyId = std::array<std::uint8_t, 8>;

// Filled from a 42-byte decoded key: a 2-byte algorithm tag, the 8-byte id at offset 2 and the
// 32-byte key at offset 10.
struct PublicKey {
    KeyId id;
    std::array<std::uint8_t, 32> key;
};

// Filled from a 74-byte decoded signature line (2-byte tag, key id at 2, 64-byte signature at 10)
// and from the fourth line, which decodes to the 64-byte global signature.
struct Signature {
    bool prehashed;
    KeyId key_id;
    std::array<std::uint8_t, 64> signature;
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature;
};

// The outer base64 layer, read as UTF-8 text.
Result<std::string> decode_outer(std::string_view text, std::string_view what) {
    // `what` leads every failure message, so the caller can tell a bad key from a bad signature.
    auto decoded = tavrelin_core::base64_decode(text);
    if (!decoded) return fail(std::string(what) + " is not valid base64");
    std::string result(decoded->begin(), decoded->end());
    if (!tavrelin_core::is_valid_utf8(result)) return fail(std::string(what) + " is not UTF-8 text");
    return result;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::vector<std::uint8_t> const& bytes, std::size_t offset) {
    // No bounds check here: every caller first checks the decoded size, e.g. key bytes at offset
    // 10 plus 32 end exactly at the checked 42.
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
}

Result<PublicKey> decode_public_key(std::string_view text) {
    constexpr char kInvalid[] = "invalid minisign public key";
    auto const lines = tavrelin_core::split_lines(text, tavrelin_core::CarriageReturn::DropAtLineEnd);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) return fail(kInvalid);
    auto const bytes = tavrelin_core::base64_decode(lines[1]);
    // 42 = 2 + 8 + 32. The tag must be "Ed", the only algorithm a key may name.
    if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail(kInvalid);
    PublicKey key{};
    copy_into(key.id, *bytes, 2);
    copy_into(key.key, *bytes, 10);
    return key;
}

Result<Signature> decode_signature(std::string_view text) {
    constexpr char kInvalid[] = "invalid minisign signature";
    auto const lines = tavrelin_core::split_lines(text, tavrelin_core::CarriageReturn::DropAtLineEnd);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
        return fail(kInvalid);
    }
    auto const bytes = tavrelin_core::base64_decode(lines[1]);
    // 74 = 2 + 8 + 64. The first tag byte is fixed, and the second picks prehashed ("D") or legacy
    // ("d").
    if (!bytes || bytes->size() != 74 || (*bytes)[0] != 'E') return fail(kInvalid);
    Signature signature{};
    if ((*bytes)[1] == 'D') {
        signature.prehashed = true;
    } else if ((*bytes)[1] == 'd') {
        signature.prehashed = false;
    } else {
        return fail("unsupported minisign signature algorithm");
    }
    copy_into(signature.key_id, *bytes, 2);
    copy_into(signature.signature, *bytes, 10);
    // Kept as text because the global signature is checked over these exact bytes.
    signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    auto const global = tavrelin_core::base64_decode(lines[3]);
    if (!global || global->size() != 64) return fail(kInvalid);
    copy_into(signature.global_signature, *global, 0);
    return signature;
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct MdFree {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

// Uses one-shot verification with no digest, as Ed25519 needs. Any failure, from context
// allocation to a mismatch, gives false.
bool ed25519_verify(EVP_PKEY* key, std::span<const std::uint8_t> message, std::span<const std::uint8_t, 64> signature) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key) != 1) return false;
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

Result<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> message) {
    // The digest is fetched by name at run time. A missing provider, or a length other than 64,
    // becomes a failure rather than a short hash.
    std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr));
    std::array<std::uint8_t, 64> out{};
    unsigned out_len = 0;
    if (!md || EVP_Digest(message.data(), message.size(), out.data(), &out_len, md.get(), nullptr) != 1 ||
        out_len != out.size()) {
        return fail("BLAKE2b-512 is unavailable");
    }
    return out;
}

}  // namespace

Result<void> verify(std::span<const std::uint8_t> installer, std::string_view signature_text,
                    std::string_view key_text) {
    std::string const key_file = TRY(decode_outer(key_text, "update key"));
    PublicKey const key = TRY(decode_public_key(key_file));
    std::string const signature_file = TRY(decode_outer(signature_text, "update signature"));
    Signature const signature = TRY(decode_signature(signature_file));

    // Compared before building the key, so a signature from another key gets its own message.
    if (signature.key_id != key.id) return fail("the signature was made by a different key");
    std::unique_ptr<EVP_PKEY, PkeyFree> public_key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    if (!public_key) return fail("invalid minisign public key");

    std::optional<std::array<std::uint8_t, 64>> prehash;
    // A prehashed signature covers the 64-byte digest; a legacy one covers the whole installer.
    if (signature.prehashed) prehash = TRY(blake2b512(installer));
    std::span<const std::uint8_t> const message = prehash ? std::span<const std::uint8_t>(*prehash) : installer;
    if (!ed25519_verify(public_key.get(), message, signature.signature)) return fail("signature verification failed");

    // The global signature covers the file signature followed by the trusted comment's text.
    std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
    signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (!ed25519_verify(public_key.get(), signed_comment, signature.global_signature)) {
        return fail("trusted comment verification failed");
    }
    return {};
}

}  // namespace tavrelin_updater
