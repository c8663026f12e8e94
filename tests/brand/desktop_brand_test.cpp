/*
 * Tests the desktop_brand module: validate checks a StartupBrand rule by rule and reports only the
 * first failure; logo_image decodes the logo's data URL into RGBA pixels; to_json_text and
 * parse_startup_brand write and read the JSON form; save and load keep a single desktop-brand.json
 * in a state folder. Most tests are tables of cases. Each case starts from a fresh sample_brand or
 * a fresh TempDir, so no case sees another's changes. Malformed PNG bytes for the logo cases come
 * from png_fixture, which builds files with set sides, image data and checksums.
 */
#include "src/brand/desktop_brand.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/brand/png_fixture.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using desktop_brand::BrandPolicy;
using desktop_brand::StartupBrand;
using desktop_brand::ThemePolicy;
using png_fixture::PngShape;
using test_env::TempDir;

// Each expected message is compared whole with EXPECT_EQ, so a change to any wording in
// desktop_brand breaks these tables.
constexpr char kMismatch[] = "Desktop brand does not match the enterprise service";
constexpr char kName[] = "Desktop brand name is invalid";
constexpr char kTheme[] = "Desktop brand theme is invalid";
// Returned for a logo whose text is not a PNG data URL at all; a PNG whose pixel format or sides
// are refused gets kNotNormalized instead.
constexpr char kNotPng[] = "Native brand logos require normalized PNG";
constexpr char kNotNormalized[] = "Brand logo must be a normalized RGBA PNG up to 512 pixels";
// This prefix is 22 bytes long; the 7,000,000-byte logo case subtracts those 22 bytes to hit its
// total size exactly.
constexpr char kPrefix[] = "data:image/png;base64,";

// Two overloads so cases can give either a shape to encode or raw bytes that png_fixture has
// already built or damaged.
std::string logo(PngShape const& shape) { return png_fixture::data_url(png_fixture::encode(shape)); }
std::string logo(std::vector<std::uint8_t> const& png) { return png_fixture::data_url(png); }

// Repeats a multi-byte piece to build names of a set character count; repeat("智", 160) is 160
// characters but 480 bytes.
std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// The base that every validate case changes: the edition's own address, schema 1, a name with
// non-ASCII characters, a 2 x 2 PNG logo and a dark theme whose colour mixes letter cases. It
// passes validate unchanged.
StartupBrand sample_brand() {
    return {std::string(desktop_brand::kEnterpriseServiceUrl),
            BrandPolicy{1, "Pinuva 企业版", logo(PngShape{2, 2}), ThemePolicy{"#12abEF", "dark"}}};
}

using test_env::slurp;

// Truncates any earlier content, so a case that writes the same path twice keeps only the last
// text.
void write_file(fs::path const& path, std::string const& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The PNG with one byte of its image data chunk's CRC changed.
std::vector<std::uint8_t> with_bad_image_crc(std::vector<std::uint8_t> png) {
    // Searches the raw bytes for the chunk type. The four bytes before it hold the chunk's length,
    // big-endian, as the PNG format lays out every chunk.
    std::string_view bytes(reinterpret_cast<char const*>(png.data()), png.size());
    auto type = bytes.find("IDAT");
    // Worked example: if the length bytes are 00 00 00 0A and "IDAT" sits at index 37, the data
    // runs from 41 to 50 and the CRC starts at 37 + 4 + 10 = 51.
    std::uint32_t length = static_cast<std::uint32_t>(png[type - 4]) << 24 | png[type - 3] << 16 |
                           png[type - 2] << 8 | png[type - 1];
    // Flipping the lowest bit of the CRC's first byte leaves the image data intact, so the reader
    // fails on the checksum alone.
    png[type + 4 + length] ^= 0x01;
    return png;
}

// ---- validate ----------------------------------------------------------------------------------

struct ValidateCase {
    std::string label;
    // Changes a fresh copy of sample_brand; a case that changes nothing checks the sample itself.
    std::function<void(StartupBrand&)> change;
    std::string error;  // empty: the brand passes
    // Unset means the edition's kEnterpriseServiceUrl is passed to validate. The value set here
    // becomes validate's second argument as it stands.
    std::optional<std::string> expected = std::nullopt;  // the expected address; the edition's when unset
};

// The cases are grouped in the order in which validate checks its rules: address, version and
// name, theme, then logo. The "first failure wins" cases tie each group to the next.
std::vector<ValidateCase> validate_cases() {
    // Each helper takes the case's value and returns a change that sets one field. The value is
    // captured by copy, so the vector of cases outlives these locals.
    auto enterprise = [](std::string text) { return [text](StartupBrand& b) { b.enterprise = text; }; };
    auto name = [](std::string text) { return [text](StartupBrand& b) { b.brand.name = text; }; };
    auto theme = [](std::string color, std::string mode) {
        return [color, mode](StartupBrand& b) { b.brand.theme = ThemePolicy{color, mode}; };
    };
    auto logo_url = [](std::string text) { return [text](StartupBrand& b) { b.brand.logo_data_url = text; }; };
    auto png = [](PngShape shape) { return [shape](StartupBrand& b) { b.brand.logo_data_url = logo(shape); }; };
    auto raw_png = [](std::vector<std::uint8_t> file) {
        return [file](StartupBrand& b) { b.brand.logo_data_url = logo(file); };
    };
    // The edition's address as a string, so cases can build near-misses from it such as a trailing
    // slash or an upper-case scheme.
    std::string const own(desktop_brand::kEnterpriseServiceUrl);
    // Cases given this pass an empty expected address. They show which address forms validate
    // accepts or refuses by themselves: a plain http loopback address passes, while ftp, user
    // info, a query or a fragment is refused.
    std::string const no_expectation;
    // 27 bytes long, so the 2,048-byte case pads it with 2,021 'p' characters. The 2,049-byte case
    // is one byte over and is refused with kMismatch.
    std::string const long_base = "https://enterprise.example/";

    // Parse errors from the address keep the URL parser's own text, such as "Bad scheme". A
    // well-formed address that does not match gives kMismatch.
    return {
        {"the sample brand", [](StartupBrand&) {}, ""},

        // The enterprise address: parsed first, then matched byte for byte.
        {"trailing slash", enterprise(own + "/"), kMismatch},
        {"upper-case scheme", enterprise("HTTPS" + own.substr(5)), kMismatch},
        {"another service, no expectation", enterprise("http://127.0.0.1:8080"), "", no_expectation},
        {"path kept when it is the expectation", enterprise("https://e.example/base"), "", "https://e.example/base"},
        {"relative", enterprise("enterprise.example"), "Bad scheme"},
        {"empty", enterprise(""), "Bad scheme"},
        {"empty host", enterprise("https://"), "No host part in the URL"},
        {"port out of range", enterprise("https://e.example:99999"),
         "Port number was not a decimal number between 0 and 65535"},
        {"unclosed IPv6", enterprise("https://[::1"), "Bad IPv6 address"},
        {"space in host", enterprise("https://e xample"), "Bad hostname"},
        {"NUL inside", enterprise(own + std::string(1, '\0') + ".evil"), "Malformed input to a URL function"},
        {"ftp", enterprise("ftp://e.example"), kMismatch, no_expectation},
        {"user name", enterprise("https://user@e.example"), kMismatch, no_expectation},
        {"password only", enterprise("https://:secret@e.example"), kMismatch, no_expectation},
        {"empty user info", enterprise("https://@e.example"), "", no_expectation},
        {"bare query", enterprise("https://e.example?"), kMismatch, no_expectation},
        {"query", enterprise("https://e.example/a?b=c"), kMismatch, no_expectation},
        {"bare fragment", enterprise("https://e.example#"), kMismatch, no_expectation},
        {"2,048 bytes", enterprise(long_base + std::string(2048 - long_base.size(), 'p')), "", no_expectation},
        {"2,049 bytes", enterprise(long_base + std::string(2049 - long_base.size(), 'p')), kMismatch, no_expectation},

        // Version and name.
        {"schema 2", [](StartupBrand& b) { b.brand.schema_version = 2; }, kName},
        {"schema 0", [](StartupBrand& b) { b.brand.schema_version = 0; }, kName},
        {"160 characters", name(repeat("智", 160)), ""},
        {"161 characters", name(repeat("智", 161)), kName},
        {"161 counted before trimming", name(std::string(159, 'a') + "  "), kName},
        {"three spaces", name("   "), kName},
        {"empty name", name(""), kName},
        {"ideographic spaces", name("\u3000\u3000"), kName},
        {"no-break space", name("\u00A0"), kName},
        {"padded name", name("  Pinuva  "), ""},
        {"tab", name("Pin\tuva"), kName},
        {"line feed", name("Pinuva\n"), kName},
        {"U+0085", name("Pin\u0085uva"), kName},
        {"DEL", name("Pin\x7Fuva"), kName},
        {"not UTF-8", name("Pin\xFFuva"), kName},

        // Theme.
        {"#abcdef system", theme("#abcdef", "system"), ""},
        {"#ABCDEF light", theme("#ABCDEF", "light"), ""},
        {"no theme", [](StartupBrand& b) { b.brand.theme.reset(); }, ""},
        {"#ABCDEG", theme("#ABCDEG", "dark"), kTheme},
        {"no #", theme("abcdef", "dark"), kTheme},
        {"seven digits", theme("#abcdef0", "dark"), kTheme},
        {"three digits", theme("#abc", "dark"), kTheme},
        {"mode Dark", theme("#abcdef", "Dark"), kTheme},
        {"empty mode", theme("#abcdef", ""), kTheme},

        // The order of the checks: the first failure wins.
        {"address before name",
         [](StartupBrand& b) { b.enterprise += "/"; b.brand.schema_version = 2; }, kMismatch},
        {"name before theme",
         [](StartupBrand& b) { b.brand.name = ""; b.brand.theme = ThemePolicy{"x", "y"}; }, kName},
        {"theme before logo",
         [](StartupBrand& b) { b.brand.theme = ThemePolicy{"x", "y"}; b.brand.logo_data_url = "x"; }, kTheme},

        // Logo: measured, prefix, base64, PNG header, pixels.
        {"no logo", logo_url(""), ""},
        {"prefix alone", logo_url(kPrefix), "unexpected end of PNG data"},
        {"JPEG", logo_url("data:image/jpeg;base64,/9j/4AAQ"), kNotPng},
        {"upper-case prefix", logo_url("DATA:IMAGE/PNG;BASE64,iVBORw0KGgo="), kNotPng},
        {"prefix without comma", logo_url("data:image/png;base64"), kNotPng},
        {"space in base64", logo_url(std::string(kPrefix) + "iVBO Rw=="), "Invalid symbol 32, offset 4."},
        {"base64 length", logo_url(std::string(kPrefix) + "AAAAA"), "Invalid input length: 5"},
        {"unused bits set", logo_url(std::string(kPrefix) + "AAB="), "Invalid last symbol 66, offset 2."},
        {"three padding", logo_url(std::string(kPrefix) + "A==="), "Invalid padding"},
        {"padding inside", logo_url(std::string(kPrefix) + "AA==AAAA"), "Invalid symbol 61, offset 2."},
        {"GIF bytes", logo_url(std::string(kPrefix) + "R0lGODlhAQABAAAAACw="), "Not a PNG file"},
        {"truncated PNG",
         [](StartupBrand& b) {
             // A 64 x 64 file cut in half still has its header, so the read starts and only then
             // runs out of data.
             auto file = png_fixture::encode(PngShape{64, 64});
             file.resize(file.size() / 2);
             b.brand.logo_data_url = logo(file);
         },
         "unexpected end of PNG data"},
        {"image data CRC", raw_png(with_bad_image_crc(png_fixture::encode(PngShape{8, 8}))), "IDAT: CRC error"},
        {"8-bit RGB", png(PngShape{4, 4, PNG_COLOR_TYPE_RGB}), kNotNormalized},
        {"palette", png(PngShape{4, 4, PNG_COLOR_TYPE_PALETTE}), kNotNormalized},
        {"grey", png(PngShape{4, 4, PNG_COLOR_TYPE_GRAY}), kNotNormalized},
        {"grey with alpha", png(PngShape{4, 4, PNG_COLOR_TYPE_GRAY_ALPHA}), kNotNormalized},
        {"16-bit RGBA", png(PngShape{4, 4, PNG_COLOR_TYPE_RGBA, 16}), kNotNormalized},
        {"1 x 1", png(PngShape{1, 1}), ""},
        {"512 x 512", png(PngShape{512, 512}), ""},
        {"513 x 1", png(PngShape{513, 1}), kNotNormalized},
        {"1 x 513", png(PngShape{1, 513}), kNotNormalized},
        {"interlaced", png(PngShape{33, 17, PNG_COLOR_TYPE_RGBA, 8, true}), ""},
        // A header announcing a huge image with no image data behind it: refused on its sides alone.
        {"huge header", raw_png(png_fixture::header_only(1'000'000, 1'000'000)), kNotNormalized},
        {"zero-width header", raw_png(png_fixture::header_only(0, 4)), kNotNormalized},
        // The same file with allowed sides goes on to read the missing data.
        {"header only", raw_png(png_fixture::header_only(512, 512)), "unexpected end of PNG data"},
        // Image data is bounded by what the header's rows need, however it is cut into chunks.
        {"image data the rows need", raw_png(png_fixture::inflating(512, 512, png_fixture::row_bytes_needed(512, 512))), ""},
        {"image data one byte short",
         raw_png(png_fixture::inflating(512, 512, png_fixture::row_bytes_needed(512, 512) - 1)), "Not enough image data"},
        {"image data one byte past the last row",
         raw_png(png_fixture::inflating(512, 512, png_fixture::row_bytes_needed(512, 512) + 1)), "IDAT: Too much image data"},
        {"image data inflating to 1 GiB", raw_png(png_fixture::inflating(512, 512, std::uint64_t{1} << 30)),
         "IDAT: Too much image data"},
        // The surplus is refused as soon as it begins: a damaged checksum at the stream's end, which
        // a reader inflating the whole surplus would name instead, is never reached.
        {"image data past the last row, its checksum never reached",
         raw_png(png_fixture::inflating(64, 64, png_fixture::row_bytes_needed(64, 64) + 4096, false,
                                        png_fixture::Checksum::Wrong)),
         "IDAT: Too much image data"},
        {"image data the rows need with a damaged checksum",
         raw_png(png_fixture::inflating(64, 64, png_fixture::row_bytes_needed(64, 64), false,
                                        png_fixture::Checksum::Wrong)),
         "IDAT: incorrect data check"},
        // Interlaced, the rows of the seven reduced images count, an empty one (no column) none.
        {"interlaced image data the rows need",
         raw_png(png_fixture::inflating(33, 17, png_fixture::row_bytes_needed(33, 17, true), true)), ""},
        {"interlaced image data one byte past the last row",
         raw_png(png_fixture::inflating(33, 17, png_fixture::row_bytes_needed(33, 17, true) + 1, true,
                                        png_fixture::Checksum::Wrong)),
         "IDAT: Too much image data"},
        {"interlaced 1 x 1 image data one byte past the last row",
         raw_png(png_fixture::inflating(1, 1, png_fixture::row_bytes_needed(1, 1, true) + 1, true,
                                        png_fixture::Checksum::Wrong)),
         "IDAT: Too much image data"},
        {"chunk at the memory limit",
         raw_png(png_fixture::with_chunk_after_header(
             png_fixture::encode(PngShape{2, 2}),
             png_fixture::chunk("pdNg", std::vector<std::uint8_t>(2 * 1024 * 1024, 0)))), ""},
        // Ancillary chunks are skipped unread: a damaged colour profile does not refuse the logo.
        {"damaged colour profile",
         raw_png(png_fixture::with_chunk_after_header(
             png_fixture::encode(PngShape{2, 2}),
             png_fixture::chunk("iCCP", std::vector<std::uint8_t>{'p', 0, 0, 1, 2, 3}))), ""},
        {"chunk over the memory limit",
         raw_png(png_fixture::with_chunk_after_header(
             png_fixture::encode(PngShape{2, 2}),
             png_fixture::chunk("pdNg", std::vector<std::uint8_t>(2 * 1024 * 1024 + 1, 0)))),
         "pdNg: chunk data is too large"},
        // 7,000,000 bytes are measured as allowed and then fail on their content; one more byte is
        // refused before the prefix is even looked at.
        {"7,000,000 bytes", logo_url(std::string(kPrefix) + std::string(7'000'000 - 22, 'A')),
         "Invalid input length: 6999978"},
        {"7,000,001 bytes", logo_url(std::string(7'000'001, 'x')), "Brand logo is too large"},
    };
}

// The loop runs every case and records each failure under its label through SCOPED_TRACE.
TEST(Validate, ChecksEachRuleInOrderWithItsOwnMessage) {
    for (auto const& c : validate_cases()) {
        SCOPED_TRACE(c.label);
        // A fresh sample for each case, so no change leaks into the next case.
        auto brand = sample_brand();
        c.change(brand);
        // When the case sets no address, the brand is checked against the edition's address.
        auto expected = c.expected.value_or(std::string(desktop_brand::kEnterpriseServiceUrl));
        auto result = desktop_brand::validate(brand, expected);
        // An empty error means the brand must pass. On failure the message prints validate's
        // error. Otherwise a brand that passes when it should not shows as "(passed)" beside the
        // expected message.
        if (c.error.empty())
            EXPECT_TRUE(result.has_value()) << result.error();
        else
            EXPECT_EQ(result.has_value() ? std::string("(passed)") : result.error(), c.error);
    }
}

// ---- logo_image --------------------------------------------------------------------------------

TEST(LogoImage, GivesThePixelsTopToBottomWithStraightAlpha) {
    // Both layouts must give the same row-major pixels: the interlaced file's seven passes are put
    // back together in place.
    for (bool interlaced : {false, true}) {
        SCOPED_TRACE(interlaced ? "interlaced" : "not interlaced");
        // 29 x 11 is not a multiple of the 8-pixel interlace grid, so the passes cover partial
        // blocks at the right and bottom edges.
        PngShape shape{29, 11, PNG_COLOR_TYPE_RGBA, 8, interlaced};
        auto pixels = png_fixture::pattern(shape);
        // A colour under zero alpha would be lost if the pixels were premultiplied. Comparing all
        // bytes shows the RGB values come back as they were written.
        pixels[0] = 200, pixels[1] = 100, pixels[2] = 50, pixels[3] = 0;  // colour kept under zero alpha
        // logo_image gives an expected holding an optional image: the outer level fails with a
        // message, the inner level is empty for no logo.
        auto image = desktop_brand::logo_image(logo(png_fixture::encode(shape, pixels)));
        ASSERT_TRUE(image.has_value()) << image.error();
        ASSERT_TRUE(image->has_value());
        EXPECT_EQ((*image)->width, 29u);
        EXPECT_EQ((*image)->height, 11u);
        // Compares every byte, width x height x 4 = 29 x 11 x 4 = 1,276, in top-to-bottom row
        // order.
        EXPECT_EQ((*image)->rgba, pixels);
    }
}

// Empty logo text means "no logo". It is a success with no image, not an error, matching the "no
// logo" case that validate accepts.
TEST(LogoImage, GivesNoImageForAnEmptyText) {
    auto image = desktop_brand::logo_image("");
    ASSERT_TRUE(image.has_value());
    EXPECT_FALSE(image->has_value());
}

// ---- packaged brand ----------------------------------------------------------------------------

TEST(PackagedBrand, IsTheEditionsNameAndLogoAndPassesItsOwnRules) {
    // The packaged brand is what the edition ships with. It has no theme and must pass the same
    // validate that saved brands go through.
    auto brand = desktop_brand::packaged_brand();
    EXPECT_EQ(brand.enterprise, desktop_brand::kEnterpriseServiceUrl);
    EXPECT_TRUE(brand.enterprise.starts_with("https://"));
    EXPECT_FALSE(brand.enterprise.ends_with("/"));
    EXPECT_EQ(brand.brand.schema_version, 1);
    EXPECT_EQ(brand.brand.name, "Halvesta智能助手");
    EXPECT_FALSE(brand.brand.theme.has_value());
    EXPECT_TRUE(desktop_brand::validate(brand, desktop_brand::kEnterpriseServiceUrl).has_value());

    // The data URL carries the whole built-in file.
    EXPECT_EQ(brand.brand.logo_data_url, png_fixture::data_url(desktop_brand::packaged_logo()));
    auto image = desktop_brand::logo_image(brand.brand.logo_data_url);
    ASSERT_TRUE(image.has_value()) << image.error();
    ASSERT_TRUE(image->has_value());
    EXPECT_EQ((*image)->width, 394u);
    EXPECT_EQ((*image)->height, 352u);
    // Its header: 8-bit RGBA, not interlaced; and the logo is drawn, not blank.
    auto file = desktop_brand::packaged_logo();
    // 33 bytes is the 8-byte PNG signature plus the full header chunk: 4 length bytes, 4 type
    // bytes, 13 data bytes and a 4-byte CRC. It must be there before bytes 24 to 28 are read.
    ASSERT_GT(file.size(), 33u);
    // Under the PNG layout, byte 24 is the bit depth, 25 the colour type and 28 the interlace
    // method. Bytes 16 to 23 hold the width and height checked above.
    EXPECT_EQ(file[24], 8);
    EXPECT_EQ(file[25], PNG_COLOR_TYPE_RGBA);
    EXPECT_EQ(file[28], PNG_INTERLACE_NONE);
    auto const& rgba = (*image)->rgba;
    // Byte 3 is the alpha of the top-left pixel.
    EXPECT_EQ(rgba[3], 0);                                    // a transparent corner
    // Row 176 and column 197 are half of 352 and 394, the middle of the image. Each pixel has four
    // bytes and the fourth is alpha, giving index (176 * 394 + 197) * 4 + 3.
    EXPECT_EQ(rgba[(176 * 394 + 197) * 4 + 3], 255);          // an opaque middle
}

// ---- JSON form ---------------------------------------------------------------------------------

TEST(BrandJson, WritesCompactUtf8InTheFixedKeyOrder) {
    // The name mixes non-ASCII text with a quote, a backslash, a tab and byte 0x01, to test each
    // kind of escape.
    StartupBrand themed{"https://enterprise.example",
                        BrandPolicy{1, "Halvesta智能助手 \"β\"\\\t\x01", "data:image/png;base64,AA==",
                                    ThemePolicy{"#A1b2C3", "system"}}};
    EXPECT_EQ(desktop_brand::to_json_text(themed),
              R"({"enterprise":"https://enterprise.example","brand":{"schema_version":1,)"
              R"("name":"Halvesta智能助手 \"β\"\\\t\u0001","logo_data_url":"data:image/png;base64,AA==",)"
              R"("theme":{"color":"#A1b2C3","mode":"system"}}})");

    StartupBrand plain{"https://e.example", BrandPolicy{1, "名", "", std::nullopt}};
    // With no theme the theme key is left out rather than written as null.
    EXPECT_EQ(desktop_brand::to_json_text(plain),
              R"({"enterprise":"https://e.example","brand":{"schema_version":1,"name":"名","logo_data_url":""}})");

    // Reading back what was written must give an equal brand, with and without a theme.
    for (auto const& brand : {themed, plain}) {
        auto back = desktop_brand::parse_startup_brand(desktop_brand::to_json_text(brand));
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(*back, brand);
    }
}

struct ReadCase {
    std::string label;
    std::string text;
    // A case with a brand must read to exactly that brand. A case without one must fail with
    // exactly `error`.
    std::optional<StartupBrand> brand;  // none: refused with `error`
    std::string error;
};

// Both the object form and the positional array form are accepted. Keys may come in any order and
// unknown keys are skipped. Duplicate keys, wrong lengths and wrong types are refused with a
// message naming the struct or field.
std::vector<ReadCase> read_cases() {
    StartupBrand themed{"https://e.example", BrandPolicy{1, "名字", "", ThemePolicy{"#abcdef", "dark"}}};
    StartupBrand plain{"https://e.example", BrandPolicy{1, "名字", "", std::nullopt}};
    // The schema version is read as an unsigned byte, so 255 is the highest value read. validate
    // then refuses anything but 1, but reading alone accepts it.
    StartupBrand version_255{"https://e.example", BrandPolicy{255, "名字", "", std::nullopt}};
    return {
        {"object", R"({"enterprise":"https://e.example","brand":{"schema_version":1,"name":"名字","logo_data_url":"","theme":{"color":"#abcdef","mode":"dark"}}})", themed, ""},
        {"any key order, unknown keys skipped, white space around",
         " \n\t{\"brand\":{\"extra\":{\"deep\":[1,{\"x\":null}]},\"theme\":{\"mode\":\"dark\",\"color\":\"#abcdef\",\"alpha\":1},"
         "\"logo_data_url\":\"\",\"name\":\"名字\",\"schema_version\":1},\"later\":true,\"enterprise\":\"https://e.example\"}\r\n ",
         themed, ""},
        {"theme null", R"({"enterprise":"https://e.example","brand":{"schema_version":1,"name":"名字","logo_data_url":"","theme":null}})", plain, ""},
        {"theme absent", R"({"enterprise":"https://e.example","brand":{"schema_version":1,"name":"名字","logo_data_url":""}})", plain, ""},
        {"version 255", R"({"enterprise":"https://e.example","brand":[255,"名字",""]})", version_255, ""},

        {"duplicate name", R"({"enterprise":"https://e.example","brand":{"schema_version":1,"name":"a","name":"b","logo_data_url":""}})",
         std::nullopt, R"(duplicate key "name")"},
        {"duplicate enterprise", R"({"enterprise":"https://e.example","enterprise":"https://e.example","brand":[1,"a",""]})",
         std::nullopt, R"(duplicate key "enterprise")"},
        {"duplicate inside an unknown key", R"({"x":{"k":1,"k":2},"enterprise":"https://e.example","brand":[1,"a",""]})",
         std::nullopt, R"(duplicate key "k")"},

        {"positional, 4 elements", R"(["https://e.example",[1,"名字","",["#abcdef","dark"]]])", themed, ""},
        {"positional, 3 elements", R"(["https://e.example",[1,"名字",""]])", plain, ""},
        {"positional, theme null", R"(["https://e.example",[1,"名字","",null]])", plain, ""},
        {"positional, theme object", R"(["https://e.example",[1,"名字","",{"color":"#abcdef","mode":"dark"}]])", themed, ""},
        {"positional, 2 elements", R"(["https://e.example",[1,"名字"]])", std::nullopt,
         "invalid length 2, expected struct BrandPolicy with 4 elements"},
        {"positional, 5 elements", R"(["https://e.example",[1,"名字","",null,0]])", std::nullopt,
         "invalid length 5, expected struct BrandPolicy with 4 elements"},
        {"positional brand, 1 element", R"(["https://e.example"])", std::nullopt,
         "invalid length 1, expected struct StartupBrand with 2 elements"},
        {"positional brand, 3 elements", R"(["https://e.example",[1,"a",""],0])", std::nullopt,
         "invalid length 3, expected struct StartupBrand with 2 elements"},
        {"positional theme, 1 element", R"(["https://e.example",[1,"a","",["#abcdef"]]])", std::nullopt,
         "invalid length 1, expected struct ThemePolicy with 2 elements"},

        {"missing brand", R"({"enterprise":"https://e.example"})", std::nullopt, "missing field `brand`"},
        {"missing enterprise first", R"({})", std::nullopt, "missing field `enterprise`"},
        {"missing name and logo", R"({"enterprise":"e","brand":{"schema_version":1}})", std::nullopt, "missing field `name`"},
        {"missing mode", R"({"enterprise":"e","brand":{"schema_version":1,"name":"a","logo_data_url":"","theme":{"color":"#abcdef"}}})",
         std::nullopt, "missing field `mode`"},

        {"a string", R"("brand")", std::nullopt, "invalid type: string, expected struct StartupBrand"},
        {"null", "null", std::nullopt, "invalid type: null, expected struct StartupBrand"},
        {"brand a number", R"({"enterprise":"e","brand":5})", std::nullopt, "invalid type: number, expected struct BrandPolicy"},
        {"brand null", R"({"enterprise":"e","brand":null})", std::nullopt, "invalid type: null, expected struct BrandPolicy"},
        {"theme a string", R"(["e",[1,"a","","dark"]])", std::nullopt, "invalid type: string, expected struct ThemePolicy"},
        {"version a string", R"(["e",["1","a",""]])", std::nullopt, "invalid type: string, expected u8"},
        {"version 256", R"(["e",[256,"a",""]])", std::nullopt, "invalid value: integer `256`, expected u8"},
        {"version -1", R"(["e",[-1,"a",""]])", std::nullopt, "invalid value: integer `-1`, expected u8"},
        {"version 1.0", R"(["e",[1.0,"a",""]])", std::nullopt, "invalid type: floating point, expected u8"},
        {"name a number", R"(["e",[1,7,""]])", std::nullopt, "invalid type: number, expected a string"},
        {"enterprise null", R"([null,[1,"a",""]])", std::nullopt, "invalid type: null, expected a string"},

        {"a second value", R"(["e",[1,"a",""]] [])", std::nullopt, "invalid JSON at byte 18"},
        {"trailing text", R"(["e",[1,"a",""]]x)", std::nullopt, "invalid JSON at byte 17"},
        {"byte order mark", "\xEF\xBB\xBF[\"e\",[1,\"a\",\"\"]]", std::nullopt, "invalid JSON at byte 0"},
        {"empty", "", std::nullopt, "invalid JSON at byte 1"},
    };
}

// Reads only. None of these brands goes through validate, so addresses such as "e" are accepted
// here.
TEST(BrandJson, ReadsObjectsAndArraysStrictly) {
    for (auto const& c : read_cases()) {
        SCOPED_TRACE(c.label);
        auto read = desktop_brand::parse_startup_brand(c.text);
        if (c.brand) {
            ASSERT_TRUE(read.has_value()) << read.error();
            EXPECT_EQ(*read, *c.brand);
        } else {
            // "(read)" marks a text that was accepted when it should have been refused, so the
            // failure shows it beside the expected message.
            EXPECT_EQ(read.has_value() ? std::string("(read)") : read.error(), c.error);
        }
    }
}

// Reads just a BrandPolicy from a parsed JSON value: the theme null gives no theme and the unknown
// key "x" is skipped.
TEST(BrandJson, ReadsTheCommandsPolicyArgumentAlone) {
    auto policy = desktop_brand::read_brand_policy(
        tavrelin_core::Json::parse(R"({"name":"n","logo_data_url":"","schema_version":1,"theme":null,"x":0})"));
    ASSERT_TRUE(policy.has_value()) << policy.error();
    EXPECT_EQ(*policy, (BrandPolicy{1, "n", "", std::nullopt}));
}

// ---- load and save -----------------------------------------------------------------------------

fs::perms permissions(fs::path const& path) { return fs::status(path).permissions() & fs::perms::mask; }

// Saving creates the missing folders on the way, writes exactly one file and leaves no temporary
// file behind.
TEST(BrandFile, SaveCreatesTheFolderAndOneOwnerOnlyFileThatLoadReadsBack) {
    TempDir root;
    auto folder = root.path() / "state" / "nested";
    auto brand = sample_brand();
    // With the umask at 0, a file created with default modes would be world-readable. Owner-only
    // permissions here therefore show that save sets the mode itself.
    auto old_mask = ::umask(0);  // the file is 0600 whatever the umask allows
    auto saved = desktop_brand::save(folder, brand);
    ::umask(old_mask);
    ASSERT_TRUE(saved.has_value()) << saved.error();

    EXPECT_EQ(TempDir::names_in(folder), std::vector<std::string>{"desktop-brand.json"});
    auto file = folder / "desktop-brand.json";
    EXPECT_EQ(permissions(file), fs::perms::owner_read | fs::perms::owner_write);
    // The file holds exactly to_json_text's output, with nothing added around it.
    EXPECT_EQ(slurp(file), desktop_brand::to_json_text(brand));
    // Load validates against the given address, so the saved brand must match the edition's
    // address to come back.
    EXPECT_EQ(desktop_brand::load(folder, desktop_brand::kEnterpriseServiceUrl), brand);

    // Replacing keeps one file; an earlier, wider file becomes owner-only too.
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    brand.brand.name = "第二个";
    brand.brand.theme.reset();
    // A second save replaces the file, and the result is owner-only again whatever mode the old
    // file had.
    ASSERT_TRUE(desktop_brand::save(folder, brand).has_value());
    EXPECT_EQ(TempDir::names_in(folder), std::vector<std::string>{"desktop-brand.json"});
    EXPECT_EQ(permissions(file), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(desktop_brand::load(folder, desktop_brand::kEnterpriseServiceUrl), brand);
}

// Saving no brand deletes the file. Deleting again, or in a folder that was never made, is still a
// success.
TEST(BrandFile, SavingNoBrandRemovesTheFileAndAMissingFileIsFine) {
    TempDir root;
    ASSERT_TRUE(desktop_brand::save(root.path(), sample_brand()).has_value());
    ASSERT_TRUE(desktop_brand::save(root.path(), std::nullopt).has_value());
    // After the removal the folder is empty, so no temporary file or other leftover remains.
    EXPECT_TRUE(root.names().empty());
    EXPECT_TRUE(desktop_brand::save(root.path(), std::nullopt).has_value());
    EXPECT_TRUE(desktop_brand::save(root.path() / "never-made", std::nullopt).has_value());
}

// Errors carry the operating system's message with its error number, as in "(os error 20)".
TEST(BrandFile, SaveFailuresGiveTheSystemsTextAndLeaveNoTemporaryFile) {
    TempDir root;
    write_file(root / "plain-file", "x");
    // A path under a plain file cannot be made into a folder, so creating the folder fails with
    // ENOTDIR, error 20.
    auto into_file = desktop_brand::save(root.path() / "plain-file" / "state", sample_brand());
    EXPECT_EQ(into_file.has_value() ? "(saved)" : into_file.error(), "Not a directory (os error 20)");

    // A folder in the file's place cannot be replaced by the rename, nor removed as a file.
    fs::create_directories(root.path() / "state" / "desktop-brand.json" / "inside");
    // The temporary file is written, but renaming it over a directory fails with EISDIR, error 21.
    // That message has the "failed to persist temporary file" prefix.
    auto over_folder = desktop_brand::save(root.path() / "state", sample_brand());
    EXPECT_EQ(over_folder.has_value() ? "(saved)" : over_folder.error(),
              "failed to persist temporary file: Is a directory (os error 21)");
    // The failed save leaves only the blocking folder, so its temporary file was removed.
    EXPECT_EQ(TempDir::names_in(root.path() / "state"), std::vector<std::string>{"desktop-brand.json"});
    auto removed = desktop_brand::save(root.path() / "state", std::nullopt);
    // Removing the brand file is also refused when a folder stands in its place. This error has no
    // prefix, unlike the failed rename.
    EXPECT_EQ(removed.has_value() ? "(removed)" : removed.error(), "Is a directory (os error 21)");
}

struct LoadCase {
    std::string label;
    std::function<void(fs::path const& folder)> arrange;
    bool loads;
    // Empty for a missing file or bad content: those are refused with nothing written to standard
    // error.
    std::string said = {};  // the line on standard error, for a file refused for its kind or size
};

// Each arrange function builds one layout in a fresh folder: valid content, size at and just over
// the limit, bad content, links, a FIFO or a folder.
std::vector<LoadCase> load_cases() {
    // The sample brand's JSON, far smaller than the size limit, so padded can fill up to any size
    // over it.
    auto const text = desktop_brand::to_json_text(sample_brand());
    auto file = [](fs::path const& folder) { return folder / "desktop-brand.json"; };
    // The brand's JSON followed by spaces up to `size` bytes: still one valid document.
    auto padded = [text, file](std::size_t size) {
        return [text, file, size](fs::path const& folder) {
            write_file(file(folder), text + std::string(size - text.size(), ' '));
        };
    };
    auto content = [file](std::string body) {
        return [file, body](fs::path const& folder) { write_file(file(folder), body); };
    };
    // The size limit for the file is 7,010,000 bytes: a file of exactly that size loads, and one
    // more byte is refused with a message on standard error.
    return {
        {"a valid file", content(text), true},
        {"no file", [](fs::path const&) {}, false},
        {"7,010,000 bytes", padded(7'010'000), true},
        {"7,010,001 bytes", padded(7'010'001), false,
         "[tavrelin] desktop brand not loaded, the packaged brand is shown: desktop-brand.json is larger than 7010000 bytes\n"},
        {"an extra key",
         content(R"({"enterprise":")" + std::string(desktop_brand::kEnterpriseServiceUrl) +
                 R"(","mine":1,"brand":{"schema_version":1,"name":"n","logo_data_url":""}})"),
         true},
        {"theme null",
         content(R"({"enterprise":")" + std::string(desktop_brand::kEnterpriseServiceUrl) +
                 R"(","brand":{"schema_version":1,"name":"n","logo_data_url":"","theme":null}})"),
         true},
        {"malformed", content(text.substr(0, text.size() - 1)), false},
        {"another service",
         content(desktop_brand::to_json_text(StartupBrand{"https://other.example", sample_brand().brand})), false},
        {"a bad logo",
         [file](fs::path const& folder) {
             // This base64 decodes to three zero bytes, which are not a PNG. The file parses as
             // JSON but fails validate, so load gives nothing.
             auto brand = sample_brand();
             brand.brand.logo_data_url = std::string(kPrefix) + "AAAA";
             write_file(file(folder), desktop_brand::to_json_text(brand));
         },
         false},
        {"a link to a valid file",
         [text, file](fs::path const& folder) {
             // The target is a valid brand file. Refusal therefore comes from the link itself, and
             // the message says the link is not followed.
             write_file(folder / "elsewhere.json", text);
             fs::create_symlink(folder / "elsewhere.json", file(folder));
         },
         false,
         "[tavrelin] desktop brand not loaded, the packaged brand is shown: desktop-brand.json is a symbolic link and is "
         "not followed\n"},
        {"a hard link to a valid file",
         [text, file](fs::path const& folder) {
             // A hard link makes both names count two links. The file is refused for its link
             // count alone, though its content is valid.
             write_file(folder / "elsewhere.json", text);
             fs::create_hard_link(folder / "elsewhere.json", file(folder));
         },
         false,
         "[tavrelin] desktop brand not loaded, the packaged brand is shown: desktop-brand.json has more than one link "
         "and is not used\n"},
        // Opened without waiting: no writer ever comes, and the load still returns.
        {"a FIFO", [file](fs::path const& folder) { ASSERT_EQ(::mkfifo(file(folder).c_str(), 0600), 0); }, false,
         "[tavrelin] desktop brand not loaded, the packaged brand is shown: desktop-brand.json is not a regular file\n"},
        {"a folder", [file](fs::path const& folder) { fs::create_directory(file(folder)); }, false,
         "[tavrelin] desktop brand not loaded, the packaged brand is shown: desktop-brand.json is not a regular file\n"},
    };
}

// Each case gets its own TempDir. Standard error is captured around load alone, so only load's
// message is compared.
TEST(BrandFile, LoadTakesOnlyASmallRegularFileHoldingAValidBrand) {
    for (auto const& c : load_cases()) {
        SCOPED_TRACE(c.label);
        TempDir folder;
        c.arrange(folder.path());
        // The folder's names are taken before load, so the check after it shows load created,
        // removed or renamed nothing.
        auto before = folder.names();
        testing::internal::CaptureStderr();
        auto loaded = desktop_brand::load(folder.path(), desktop_brand::kEnterpriseServiceUrl);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said);  // a missing or invalid file says nothing
        // Load gives an optional brand: present only for a valid file, empty for every refusal.
        EXPECT_EQ(loaded.has_value(), c.loads);
        EXPECT_EQ(folder.names(), before);  // loading never changes the folder
    }
}

// A missing folder is treated like a missing file: no brand and no error.
TEST(BrandFile, LoadFromAMissingFolderGivesNothing) {
    TempDir root;
    EXPECT_FALSE(desktop_brand::load(root.path() / "absent", desktop_brand::kEnterpriseServiceUrl).has_value());
}

}  // namespace
