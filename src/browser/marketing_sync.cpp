// Synchronisation pieces of the platform browser: which script text a platform runs, the batch
// that pairs a 7-day with a 30-day result, the period captures, and the detail of a failing state.
#include <cstdint>
#include <limits>

#include "src/browser/marketing_browser.h"
#include "src/browser/sync_scripts.h"

namespace marketing_browser {

namespace {

// Phases that failure_detail reports as sent; a missing or any other phase is reported as "page".
constexpr std::string_view kPhases[] = {"profile", "overview", "works", "identity"};
// Format reasons that become "format-<reason>"; any other reason of a sync_format state gives
// plain "format".
constexpr std::string_view kFormatReasons[] = {"id", "list", "item", "date", "title", "period", "cursor", "duplicate"};

// Linear search of a fixed list; true only on an exact byte match.
template <std::size_t N>
bool one_of(std::string_view text, std::string_view const (&list)[N]) {
    for (auto entry : list)
        if (entry == text) return true;
    return false;
}

std::unexpected<BrowserError> sync_failed() { return std::unexpected(BrowserError{"sync_failed", std::nullopt}); }

}  // namespace

ScriptSource built_scripts() { return [](std::string_view key) { return sync_scripts::script_for(key); }; }

// Checks run in order (day count, platform key, script text), and each failure is "unsupported".
BrowserResult<std::string> synchronization_script(std::string_view platform_key, std::optional<std::uint32_t> days,
                                                  ScriptSource const& source) {
    auto unsupported = std::unexpected(BrowserError{"unsupported", std::nullopt});
    auto const count = days.value_or(kDefaultDays);
    bool const periods = sync_scripts::takes_days(platform_key);
    // Absent days counts as 7. Example: 30 passes only when the platform takes days; 14 never
    // passes.
    if (count != kDefaultDays && !(count == kLongDays && periods)) return unsupported;
    if (!sync_scripts::known(platform_key)) return unsupported;
    // An empty source function gives no script instead of being called.
    auto script = source ? source(platform_key) : std::nullopt;
    if (!script) return unsupported;
    // Only the decimal number of days is ever joined to a script's text.
    // Appended in steps: GCC 12 warns (-Wrestrict, falsely) on "(" + std::string(...) at -O3.
    if (periods) return std::string("(").append(*script).append(")(").append(std::to_string(count)).append(")");
    // A platform without days runs its script text as it stands; one with days gets it wrapped as
    // a call, e.g. "(S)(30)", so that text must evaluate to a function.
    return std::string(*script);
}

// A state with a missing or empty accountId also drops any held state, so the next state starts a
// new pair.
BrowserResult<std::optional<PeriodBatch::Pair>> PeriodBatch::accept(Json state) {
    auto account = tavrelin_core::text_member(state, "accountId");
    if (!account || account->empty()) {
        m_held.reset();
        return sync_failed();
    }
    // The first valid state is held, and the empty optional tells the caller to wait for its
    // partner.
    if (!m_held) {
        m_held = std::move(state);
        return std::optional<Pair>();
    }
    // The held state is taken out before the comparison, so both a mismatch and a pair leave the
    // batch empty.
    Json held = std::move(*m_held);
    m_held.reset();
    if (tavrelin_core::text_member(held, "accountId") != account) return sync_failed();
    return std::optional<Pair>(Pair{std::move(held), std::move(state)});
}

Json capture_payload(Json const& state) {
    Json out = Json::object();
    // Every other member of the state is dropped, and missing keys become null, so the output
    // always has these three keys.
    for (char const* key : {"name", "period", "snapshot"}) {
        auto const* value = tavrelin_core::find_member(state, key);
        out[key] = value ? *value : Json(nullptr);
    }
    return out;
}

// Empty fields are kept. Example: phase "works", status "sync_format", formatReason "date",
// httpStatus 404 and no responseCode give "works/format-date/404/".
std::string failure_detail(Json const& state) {
    auto phase = tavrelin_core::text_member(state, "phase").value_or("");
    if (!one_of(phase, kPhases)) phase = "page";
    std::string kind = "request";
    if (tavrelin_core::text_member(state, "status") == "sync_format") {
        auto reason = tavrelin_core::text_member(state, "formatReason");
        kind = reason && one_of(*reason, kFormatReasons) ? "format-" + *reason : "format";
    }
    std::string http;
    // httpStatus shows only as a non-negative integer; fractional, negative or text values leave
    // the field empty.
    if (auto const* status = tavrelin_core::find_member(state, "httpStatus")) {
        if (status->is_number_unsigned()) http = std::to_string(status->get<std::uint64_t>());
        else if (status->is_number_integer() && status->get<std::int64_t>() >= 0)
            http = std::to_string(status->get<std::int64_t>());
    }
    std::string code;
    if (auto const* response = tavrelin_core::find_member(state, "responseCode")) {
        if (response->is_number_unsigned()) {
            // An unsigned responseCode above the int64 maximum is left empty, while a negative one
            // keeps its sign.
            if (response->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                code = std::to_string(response->get<std::uint64_t>());
        } else if (response->is_number_integer()) {
            code = std::to_string(response->get<std::int64_t>());
        }
    }
    return phase + "/" + kind + "/" + http + "/" + code;
}

}  // namespace marketing_browser
