// Installer signature check in the minisign format (Ed25519; prehashed "ED" signatures over the
// BLAKE2b-512 of the file, and legacy "Ed" signatures over the file itself).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/base/result.h"

namespace tavrelin_updater {

// `signature_text` and `key_text` are the base64 (standard alphabet, padded, canonical) of a
// minisign signature file (untrusted comment, signature, trusted comment, global signature) and
// of a minisign public-key file (untrusted comment, key). Gives nothing when the signature is made
// by that key over `installer` and its trusted comment is intact, else the reason.
[[nodiscard]] tavrelin_core::Result<void> verify(std::span<const std::uint8_t> installer,
                                                 std::string_view signature_text, std::string_view key_text);

}  // namespace tavrelin_updater
