#include "native/updater/minisign.h"

#include <gtest/gtest.h>

#include "core/text/text.h"
#include "tests/updater/test_data.h"
#include "tests/updater/test_signer.h"

namespace tavrelin_updater {
namespace {

using tavrelin_updater_test::base64_text;
using tavrelin_updater_test::SignatureKind;
using tavrelin_updater_test::TestSigner;

std::string replace_line(std::string text, std::size_t line_index, std::string const& line) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < line_index; ++i) start = text.find('\n', start) + 1;
    std::size_t const end = text.find('\n', start);
    return text.replace(start, end - start, line);
}

TEST(Verify, AcceptsOnlyIntactSignaturesByTheTrustedKey) {
    TestSigner const signer;
    TestSigner other;
    TestSigner impostor;
    impostor.take_key_id_of(signer);
    auto const installer = tavrelin_updater_test::xorshift_bytes(300'000, 11);
    auto flipped = installer;
    flipped[123'456] ^= 0x04;
    std::string const prehashed = signer.signature_text(installer, SignatureKind::Prehashed);
    std::string const legacy = signer.signature_text(installer, SignatureKind::Legacy);
    std::string const edited_comment = base64_text(replace_line(
        signer.signature_file(installer, SignatureKind::Prehashed), 2, "trusted comment: timestamp:1700000001\tfile:installer"));

    struct Case {
        char const* name;
        std::vector<std::uint8_t> const& data;
        std::string signature;
        std::string key;
        std::string error;  // empty: good signature
    };
    Case const cases[] = {
        {"prehashed", installer, prehashed, signer.key_text(), ""},
        {"legacy", installer, legacy, signer.key_text(), ""},
        {"flipped byte, prehashed", flipped, prehashed, signer.key_text(), "signature verification failed"},
        {"flipped byte, legacy", flipped, legacy, signer.key_text(), "signature verification failed"},
        {"edited trusted comment", installer, edited_comment, signer.key_text(), "trusted comment verification failed"},
        {"signed by another key", installer, other.signature_text(installer), signer.key_text(),
         "the signature was made by a different key"},
        {"another key claiming the key id", installer, impostor.signature_text(installer), signer.key_text(),
         "signature verification failed"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const result = verify(c.data, c.signature, c.key);
        if (c.error.empty()) {
            EXPECT_TRUE(result.has_value()) << result.error();
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

TEST(Verify, RefusesMalformedTexts) {
    TestSigner const signer;
    std::vector<std::uint8_t> const installer(1000, 1);
    std::string const signature_file = signer.signature_file(installer, SignatureKind::Prehashed);
    std::string const key_file = signer.key_file();
    std::string const signature = base64_text(signature_file);
    std::string const key = base64_text(key_file);
    ASSERT_TRUE(verify(installer, signature, key).has_value());

    struct Case {
        char const* name;
        std::string signature;
        std::string key;
    };
    std::string unpadded_key = key;
    while (unpadded_key.ends_with('=')) unpadded_key.pop_back();
    // The signature line with its algorithm bytes changed from "ED" to "Ex".
    std::string const signature_line = signature_file.substr(signature_file.find('\n') + 1, 100);
    auto line_bytes = tavrelin_core::base64_decode(signature_line).value();
    line_bytes[1] = 'x';
    std::string const unknown_algorithm =
        base64_text(replace_line(signature_file, 1, tavrelin_core::base64_encode(line_bytes)));
    Case const cases[] = {
        {"key not base64", signature, "not base64!"},
        {"key base64 without padding", signature, unpadded_key},
        {"key with a line break after the base64", signature, key + "\n"},
        {"signature not base64", "@@@@", key},
        {"key not UTF-8", signature, base64_text("\xff\xfe")},
        {"key without comment line", signature, base64_text(key_file.substr(key_file.find('\n') + 1))},
        {"key line truncated", signature, base64_text(replace_line(key_file, 1, "RWQ="))},
        {"signature missing global signature", base64_text(replace_line(signature_file, 3, "")), key},
        {"signature without trusted comment prefix",
         base64_text(replace_line(signature_file, 2, "comment: timestamp:1700000000\tfile:installer")), key},
        {"signature key used as signature", key, key},
        {"unknown algorithm", unknown_algorithm, key},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const result = verify(installer, c.signature, c.key);
        ASSERT_FALSE(result.has_value());
        EXPECT_FALSE(result.error().empty());
    }
}

}  // namespace
}  // namespace tavrelin_updater
