// The language of the tray and menus: where it is found, and the file that keeps the chosen one.
#include <cstdlib>
#include <system_error>

#include "core/fs/atomic_file.h"
#include "core/fs/file_io.h"
#include "core/fs/os_error.h"
#include "core/fs/state_dir.h"
#include "core/text/json.h"
#include "core/text/text.h"
#include "src/brand/desktop_brand.h"

namespace desktop_brand {
namespace {

bool blank(std::string_view text) { return tavrelin_core::trim_unicode(text).empty(); }

// A preference file of the state folder, read without following a link or waiting on a FIFO, and
// only when it is a regular file with one link of at most `max_bytes`; nothing otherwise.
std::optional<std::string> read_preference_file(std::filesystem::path const& path, std::uint64_t max_bytes) {
    using tavrelin_core::ReadOptions;
    auto text = tavrelin_core::read_whole(path, {.links = ReadOptions::Links::Refuse,
                                                 .waiting = ReadOptions::Waiting::NonBlocking,
                                                 .regular_only = true,
                                                 .single_link = true,
                                                 .max_bytes = max_bytes});
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace

std::string preferred_tray_locale() {
    if (const char* lang = std::getenv("TAVRELIN_LANG"); lang && tavrelin_core::is_valid_utf8(lang) && !blank(lang))
        return lang;
    auto state_dir = tavrelin_core::state_dir_for(tavrelin_core::kProfile);
    if (auto stored = read_preference_file(state_dir / kTrayLocaleFile, kTrayLocaleByteLimit);
        stored && (*stored == "zh-CN" || *stored == "en-US"))
        return *stored;
    if (auto prefs = read_preference_file(state_dir / kPrefsFile, kPrefsByteLimit); prefs && tavrelin_core::is_valid_utf8(*prefs))
        if (auto json = tavrelin_core::parse_json(*prefs, tavrelin_core::Duplicates::Keep))
            if (auto locale = tavrelin_core::text_member(*json, "locale"); locale && !blank(*locale)) return *locale;
    if (const char* lang = std::getenv("LANG"); lang && tavrelin_core::is_valid_utf8(lang)) return lang;
    return "en-US";
}

Result<void> persist_tray_locale(std::filesystem::path const& state_dir, std::string_view locale) {
    std::error_code error;
    std::filesystem::create_directories(state_dir, error);
    if (error) return tavrelin_core::fail(tavrelin_core::os_error_text(error.value()));
    using namespace tavrelin_core;
    std::string_view text = tavrelin_core::ascii_lower(locale.substr(0, 2)) == "zh" ? "zh-CN" : "en-US";
    // Replaced whole, never truncated: an interrupted write leaves the old language.
    auto written = replace_regular_file(state_dir / kTrayLocaleFile, text);
    if (!written) {
        if (written.error().kind == ReadError::Kind::NotRegular)
            return fail(read_error_text(kTrayLocaleFile, written.error(), kTrayLocaleByteLimit));
        return fail(os_error_text(written.error().error_number));
    }
    return {};
}

}  // namespace desktop_brand
