// The brand record: its JSON form, its rules, its logo and its file (see desktop_brand.h).
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "core/base/log.h"
#include "core/fs/atomic_file.h"
#include "core/fs/file_io.h"
#include "core/fs/os_error.h"
#include "core/net/curl_url.h"
#include "core/text/text.h"
#include "src/brand/desktop_brand.h"

namespace desktop_brand {

namespace detail {
// The packaged logo's PNG file, generated into the build from packaged_logo.png.
extern const std::uint8_t kPackagedLogoPng[];
extern const std::size_t kPackagedLogoPngSize;
}  // namespace detail

using tavrelin_core::fail;
using namespace std::string_view_literals;

namespace {

// ---- JSON form ---------------------------------------------------------------------------------

using tavrelin_core::Record;
using tavrelin_core::RecordForm;
using tavrelin_core::read_text;

constexpr std::string_view kThemeKeys[] = {"color", "mode"};
constexpr RecordForm kThemeForm{"struct ThemePolicy", kThemeKeys, 2};
// Three values suffice in the array form (no theme); its message names the whole record.
constexpr std::string_view kPolicyKeys[] = {"schema_version", "name", "logo_data_url", "theme"};
constexpr RecordForm kPolicyForm{"struct BrandPolicy", kPolicyKeys, 3, RecordForm::Arrays::OptionalTail};
constexpr std::string_view kStartupKeys[] = {"enterprise", "brand"};
constexpr RecordForm kStartupForm{"struct StartupBrand", kStartupKeys, 2};

// ---- Rules -------------------------------------------------------------------------------------

// The enterprise address: it parses as an absolute URL, then matches the service.
Result<void> check_enterprise(std::string const& enterprise, std::string_view expected) {
    // Any scheme parses here, so that one other than http or https is refused as a mismatch.
    auto url = TRY(tavrelin_core::net::read_curl_url(enterprise));
    bool web = url.scheme == "http" || url.scheme == "https";
    bool credentials = url.has_credentials();
    if (enterprise.size() > kMaxEnterpriseBytes || !web || credentials || url.query_or_fragment ||
        (!expected.empty() && enterprise != expected))
        return fail(std::string(kEnterpriseMismatch));
    return {};
}

bool is_control(char32_t scalar) { return scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F); }

bool name_is_valid(std::string_view name) {
    // Texts are UTF-8; a record built with other bytes cannot name the desktop.
    if (!tavrelin_core::is_valid_utf8(name) || tavrelin_core::trim_unicode(name).empty()) return false;
    std::size_t count = 0;
    for (std::size_t at = 0; at < name.size();) {
        auto scalar = tavrelin_core::next_code_point(name, at);
        if (!scalar || is_control(*scalar) || ++count > kMaxNameCharacters) return false;
    }
    return true;
}


bool theme_is_valid(ThemePolicy const& theme) {
    auto const& color = theme.color;
    bool color_ok = color.size() == 7 && color[0] == '#' &&
                    std::all_of(color.begin() + 1, color.end(), tavrelin_core::is_hex_digit);
    return color_ok && (theme.mode == "dark" || theme.mode == "light" || theme.mode == "system");
}

// ---- Logo --------------------------------------------------------------------------------------

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
    auto at = kBase64Alphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Why `text` is not canonical base64, in the decoder's words. Called only once the strict decoder
// refused the text; the offsets count from the start of the base64 text.
std::string base64_error(std::string_view text) {
    auto symbol = [&](std::string_view what, std::size_t offset) {
        return std::string(what) + std::to_string(static_cast<unsigned char>(text[offset])) + ", offset " +
               std::to_string(offset) + ".";
    };
    std::size_t const body = text.find_last_not_of('=') + 1;  // 0 when the text is all padding
    std::size_t const padding = text.size() - body;
    for (std::size_t i = 0; i < body; ++i)
        if (base64_value(text[i]) < 0) return symbol("Invalid symbol ", i);
    if (text.size() % 4 != 0) return "Invalid input length: " + std::to_string(text.size());
    if (padding > 2) return "Invalid padding";
    // The bits of the last symbol that no output byte takes must be zero.
    if (padding > 0) {
        int const unused_mask = padding == 1 ? 0x03 : 0x0F;
        if ((base64_value(text[body - 1]) & unused_mask) != 0) return symbol("Invalid last symbol ", body - 1);
    }
    return "Invalid padding";
}

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool side_is_valid(std::uint32_t side) { return side >= 1 && side <= kMaxLogoSide; }

std::uint32_t big_endian_32(std::uint8_t const* bytes) {
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

// The width and height a PNG's header chunk states, when the data starts with the signature and
// that chunk. Read before libpng sees the data, so an oversized logo is refused in our own words:
// libpng's user limits would refuse it too, with a message of its own.
std::optional<std::pair<std::uint32_t, std::uint32_t>> stated_size(std::span<const std::uint8_t> png) {
    constexpr std::size_t kSidesEnd = 8 + 4 + 4 + 8;  // signature, chunk length, chunk type, sides
    if (png.size() < kSidesEnd || !std::equal(kPngSignature.begin(), kPngSignature.end(), png.begin()) ||
        std::memcmp(png.data() + 12, "IHDR", 4) != 0)
        return std::nullopt;
    return std::pair{big_endian_32(png.data() + 16), big_endian_32(png.data() + 20)};
}

// libpng's own words for image data that inflates past the last row.
constexpr std::string_view kTooMuchImageData = "IDAT: Too much image data";

// The bytes an 8-bit RGBA image's data inflates to: per row a filter byte and 4 bytes a pixel,
// over the seven reduced images of Adam7 when interlaced (an empty one has no rows at all).
std::uint64_t image_data_bytes(std::uint32_t width, std::uint32_t height, bool interlaced) {
    auto rows = [](std::uint64_t columns, std::uint64_t lines) { return columns == 0 ? 0 : lines * (1 + columns * 4); };
    if (!interlaced) return rows(width, height);
    struct Pass {
        std::uint32_t x, dx, y, dy;
    };
    constexpr Pass kAdam7[] = {{0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4},
                               {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2}};
    std::uint64_t total = 0;
    for (auto const& pass : kAdam7) {
        auto count = [](std::uint32_t size, std::uint32_t first, std::uint32_t step) {
            return size > first ? (std::uint64_t{size} - first + step - 1) / step : 0;
        };
        total += rows(count(width, pass.x, pass.dx), count(height, pass.y, pass.dy));
    }
    return total;
}

// Whether the image data of an 8-bit RGBA PNG of allowed sides inflates to more than its rows
// need. libpng decodes the rows and then inflates the rest of the stream to its end before it
// refuses the surplus: 5 MB of data can inflate to 5 GB, and take seconds. So the data is inflated
// here first, into a small scratch buffer, and only until it passes what the rows need. Anything
// else wrong with the file is left to libpng, which says it in its own words.
bool inflates_past_last_row(std::span<const std::uint8_t> png) {
    constexpr std::size_t kHeaderFieldsEnd = 8 + 8 + 13;  // signature, chunk length and type, IHDR data
    if (png.size() < kHeaderFieldsEnd || !stated_size(png)) return false;
    auto const [width, height] = *stated_size(png);
    std::uint8_t const depth = png[24], colour = png[25], interlace = png[28];
    if (depth != 8 || colour != PNG_COLOR_TYPE_RGBA || !side_is_valid(width) || !side_is_valid(height) || interlace > 1)
        return false;
    std::uint64_t const needed = image_data_bytes(width, height, interlace == 1);

    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return false;
    std::unique_ptr<z_stream, int (*)(z_stream*)> const end(&stream, inflateEnd);
    std::array<std::uint8_t, 32 * 1024> scratch{};
    std::uint64_t inflated = 0;
    bool in_image_data = false;
    for (std::size_t at = 8; png.size() - at >= 12;) {
        std::uint32_t const length = big_endian_32(png.data() + at);
        bool const image_data = std::memcmp(png.data() + at + 4, "IDAT", 4) == 0;
        if (length > png.size() - at - 12) return false;
        if (!image_data && in_image_data) return false;  // the image data ended without passing the rows
        if (image_data) {
            in_image_data = true;
            stream.next_in = const_cast<Bytef*>(png.data() + at + 8);
            stream.avail_in = length;
            while (stream.avail_in > 0) {
                stream.next_out = scratch.data();
                stream.avail_out = scratch.size();
                int const status = inflate(&stream, Z_NO_FLUSH);
                inflated += scratch.size() - stream.avail_out;
                if (inflated > needed) return true;
                if (status != Z_OK) return false;  // the stream's end, or damage libpng will name
            }
        }
        at += std::size_t{12} + length;
    }
    return false;
}

// libpng reports failures by calling the error function, which must not return: it jumps back to
// the setjmp in run_png_decoder. Nothing on the way (libpng's C frames, the callbacks below) holds
// an object with a destructor, and everything that outlives the jump lives in PngDecode.
struct PngDecode {
    std::span<const std::uint8_t> input;
    std::size_t offset = 0;
    std::jmp_buf jump;
    std::array<char, 256> message{};
    png_structp png = nullptr;
    png_infop info = nullptr;
    shell::Image image;
    std::vector<png_bytep> rows;

    ~PngDecode() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
    auto* decode = static_cast<PngDecode*>(png_get_error_ptr(png));
    std::snprintf(decode->message.data(), decode->message.size(), "%s", message);
    std::longjmp(decode->jump, 1);
}

void on_png_warning(png_structp, png_const_charp) {}  // warnings change nothing for a logo

void on_png_read(png_structp png, png_bytep out, std::size_t length) {
    auto* decode = static_cast<PngDecode*>(png_get_io_ptr(png));
    if (length > decode->input.size() - decode->offset) png_error(png, "unexpected end of PNG data");
    std::memcpy(out, decode->input.data() + decode->offset, length);
    decode->offset += length;
}

// The ancillary chunks libpng knows, each as four letters and a NUL.
constexpr std::string_view kSkippedChunkNames =
    "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0tRNS\0zTXt\0"sv;

enum class PngOutcome { Decoded, DecoderFailed, NotNormalized };

// Reads the signature, the header and the chunks before the image data, checks the header, then
// decodes the image into a zero-filled buffer allocated only after that check.
PngOutcome run_png_decoder(PngDecode& decode) {
    if (setjmp(decode.jump) != 0) return PngOutcome::DecoderFailed;
    png_set_read_fn(decode.png, &decode, on_png_read);
    png_set_chunk_malloc_max(decode.png, kPngChunkMemoryLimit);
    png_set_user_limits(decode.png, kMaxLogoSide, kMaxLogoSide);
    // What libpng would only warn about (a chunk over the memory limit, surplus image data) refuses
    // the logo. The ancillary chunks it knows are skipped unread: no transformation needs them, so
    // a damaged colour profile or text cannot refuse a logo, and none of them is buffered.
    png_set_benign_errors(decode.png, 0);
    png_set_keep_unknown_chunks(decode.png, PNG_HANDLE_CHUNK_NEVER,
                                reinterpret_cast<png_const_bytep>(kSkippedChunkNames.data()),
                                static_cast<int>(kSkippedChunkNames.size() / 5));
    png_read_info(decode.png, decode.info);

    png_uint_32 width = 0, height = 0;
    int depth = 0, colour = 0;
    png_get_IHDR(decode.png, decode.info, &width, &height, &depth, &colour, nullptr, nullptr, nullptr);
    if (depth != 8 || colour != PNG_COLOR_TYPE_RGBA || !side_is_valid(width) || !side_is_valid(height))
        return PngOutcome::NotNormalized;

    png_set_interlace_handling(decode.png);  // all passes land in the one buffer
    png_read_update_info(decode.png, decode.info);
    std::size_t const row_bytes = std::size_t{width} * 4;
    decode.image = {width, height, std::vector<std::uint8_t>(row_bytes * height, 0)};
    decode.rows.resize(height);
    for (std::size_t y = 0; y < height; ++y) decode.rows[y] = decode.image.rgba.data() + y * row_bytes;
    png_read_image(decode.png, decode.rows.data());
    return PngOutcome::Decoded;
}

Result<shell::Image> decode_logo_png(std::span<const std::uint8_t> png) {
    if (auto size = stated_size(png); size && !(side_is_valid(size->first) && side_is_valid(size->second)))
        return fail(std::string(kLogoNotNormalized));
    if (inflates_past_last_row(png)) return fail(std::string(kTooMuchImageData));
    PngDecode decode;
    decode.input = png;
    decode.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &decode, on_png_error, on_png_warning);
    if (decode.png) decode.info = png_create_info_struct(decode.png);
    if (!decode.png || !decode.info) return fail("out of memory");
    switch (run_png_decoder(decode)) {
        case PngOutcome::Decoded: return std::move(decode.image);
        case PngOutcome::NotNormalized: return fail(std::string(kLogoNotNormalized));
        case PngOutcome::DecoderFailed: break;
    }
    return fail(decode.message.data());
}

}  // namespace

// ---- JSON form ---------------------------------------------------------------------------------

std::string to_json_text(StartupBrand const& brand) {
    auto const& policy = brand.brand;
    Json policy_json = Json::object();
    policy_json["schema_version"] = policy.schema_version;
    policy_json["name"] = policy.name;
    policy_json["logo_data_url"] = policy.logo_data_url;
    if (policy.theme) {
        Json theme = Json::object();
        theme["color"] = policy.theme->color;
        theme["mode"] = policy.theme->mode;
        policy_json["theme"] = std::move(theme);
    }
    Json json = Json::object();
    json["enterprise"] = brand.enterprise;
    json["brand"] = std::move(policy_json);
    return tavrelin_core::to_json_text(json);
}

Result<ThemePolicy> read_theme_policy(Json const& value) {
    auto record = TRY(Record::read(value, kThemeForm));
    ThemePolicy theme;
    theme.color = TRY(record.text("color"));
    theme.mode = TRY(record.text("mode"));
    return theme;
}

Result<BrandPolicy> read_brand_policy(Json const& value) {
    auto record = TRY(Record::read(value, kPolicyForm));
    BrandPolicy policy;
    policy.schema_version = static_cast<std::uint8_t>(TRY(record.unsigned_integer("schema_version", 255, "u8")));
    policy.name = TRY(record.text("name"));
    policy.logo_data_url = TRY(record.text("logo_data_url"));
    if (Json const* theme = record.optional("theme")) policy.theme = TRY(read_theme_policy(*theme));
    return policy;
}

Result<StartupBrand> read_startup_brand(Json const& value) {
    auto record = TRY(Record::read(value, kStartupForm));
    StartupBrand brand;
    brand.enterprise = TRY(record.text("enterprise"));
    brand.brand = TRY(read_brand_policy(record.required("brand")));
    return brand;
}

Result<StartupBrand> parse_startup_brand(std::string_view text) {
    // The JSON library skips a leading byte order mark; it is no white space, so the document is refused.
    if (text.starts_with("\xEF\xBB\xBF")) return fail("invalid JSON at byte 0");
    auto json = TRY(tavrelin_core::parse_json(text, tavrelin_core::Duplicates::Refuse));
    return read_startup_brand(json);
}

// ---- Rules and logo ----------------------------------------------------------------------------

Result<void> validate(StartupBrand const& brand, std::string_view expected) {
    TRY(check_enterprise(brand.enterprise, expected));
    auto const& policy = brand.brand;
    if (policy.schema_version != 1 || !name_is_valid(policy.name)) return fail(std::string(kNameInvalid));
    if (policy.theme && !theme_is_valid(*policy.theme)) return fail(std::string(kThemeInvalid));
    TRY(logo_image(policy.logo_data_url));
    return {};
}

Result<std::optional<shell::Image>> logo_image(std::string_view data_url) {
    if (data_url.empty()) return std::nullopt;
    if (data_url.size() > kMaxLogoUrlBytes) return fail(std::string(kLogoTooLarge));
    if (!data_url.starts_with(kLogoPrefix)) return fail(std::string(kLogoNotPng));
    auto base64 = data_url.substr(kLogoPrefix.size());
    auto png = tavrelin_core::base64_decode(base64);
    if (!png) return fail(base64_error(base64));
    return TRY(decode_logo_png(*png));
}

// ---- File --------------------------------------------------------------------------------------

std::optional<StartupBrand> load(std::filesystem::path const& folder, std::string_view expected) {
    using tavrelin_core::ReadOptions;
    // A link, FIFO or device in the file's place is refused without being followed or waited on, and
    // so is a file with other links (a file elsewhere).
    ReadOptions const options{.links = ReadOptions::Links::Refuse,
                              .waiting = ReadOptions::Waiting::NonBlocking,
                              .regular_only = true,
                              .single_link = true,
                              .max_bytes = kMaxFileBytes};
    auto text = tavrelin_core::read_whole(folder / kFileName, options);
    if (!text) {
        // A missing file is the usual case; a refused one is the user's to know about.
        if (tavrelin_core::is_refusal(text.error()))
            tavrelin_core::log_line("desktop brand not loaded, the packaged brand is shown: " +
                                    tavrelin_core::read_error_text(kFileName, text.error(), kMaxFileBytes));
        return std::nullopt;
    }
    auto brand = parse_startup_brand(*text);
    if (!brand || !validate(*brand, expected)) return std::nullopt;
    return std::move(*brand);
}

Result<void> save(std::filesystem::path const& folder, std::optional<StartupBrand> const& brand) {
    std::error_code created;
    std::filesystem::create_directories(folder, created);
    if (created) return fail(tavrelin_core::os_error_text(created.value()));
    auto const target = folder / kFileName;
    if (!brand) {
        if (::unlink(target.c_str()) != 0 && errno != ENOENT) return fail(tavrelin_core::os_error_text(errno));
        return {};
    }
    tavrelin_core::ReplaceOptions options;
    options.durability = tavrelin_core::Durability::Flush;
    options.temporary_name = tavrelin_core::TemporaryName::Short;
    options.exact_mode = true;
    options.error_text = tavrelin_core::temporary_file_error_text;
    return tavrelin_core::atomic_replace(target, to_json_text(*brand), options);
}

// ---- Packaged brand ----------------------------------------------------------------------------

std::span<const std::uint8_t> packaged_logo() { return {detail::kPackagedLogoPng, detail::kPackagedLogoPngSize}; }

StartupBrand packaged_brand() {
    std::string logo(kLogoPrefix);
    logo += tavrelin_core::base64_encode(packaged_logo());
    return {std::string(kEnterpriseServiceUrl),
            BrandPolicy{1, std::string(kPackagedName), std::move(logo), std::nullopt}};
}

}  // namespace desktop_brand
