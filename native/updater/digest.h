// SHA-256 digest text: 64 lower-case hexadecimal characters. Every digest comparison in the
// updater compares these texts exactly, so an upper-case digest never matches.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace tavrelin_updater {

using Bytes = std::vector<std::uint8_t>;

[[nodiscard]] std::string digest(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string digest(std::string_view bytes);

// The digest of bytes given in pieces, in order: digest(all of them) once finished.
class DigestStream {
public:
    DigestStream();
    ~DigestStream();
    DigestStream(DigestStream const&) = delete;
    DigestStream& operator=(DigestStream const&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    // The digest text; the stream takes no more pieces after it.
    [[nodiscard]] std::string finish();

private:
    ::evp_md_ctx_st* m_context;
};

// True for exactly 64 hexadecimal digits of either case (the block map's accepted form).
[[nodiscard]] bool is_digest_form(std::string_view text);

}  // namespace tavrelin_updater
