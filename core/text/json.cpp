#include "core/text/json.h"

#include <set>
#include <vector>

namespace tavrelin_core {
namespace {

struct DuplicateKey {
    std::string key;
};
struct TooDeep {};

}  // namespace

Result<Json> parse_json(std::string_view text, Duplicates duplicates) {
    // The keys seen in each open object (only when duplicates are refused), and how many arrays and
    // objects are open: the depth is checked while reading, before a deep value exists.
    std::vector<std::set<std::string>> open_objects;
    std::size_t depth = 0;
    bool const refuse = duplicates == Duplicates::Refuse;
    auto track = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                if (++depth > kMaxJsonDepth) throw TooDeep{};
                if (refuse && event == Json::parse_event_t::object_start) open_objects.emplace_back();
                break;
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                --depth;
                if (refuse && event == Json::parse_event_t::object_end) open_objects.pop_back();
                break;
            case Json::parse_event_t::key:
                if (refuse && !open_objects.back().insert(parsed.get<std::string>()).second)
                    throw DuplicateKey{parsed.get<std::string>()};
                break;
            default: break;
        }
        return true;
    };
    try {
        return Json::parse(text, track);
    } catch (TooDeep const&) {
        return fail("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    } catch (DuplicateKey const& duplicate) {
        return fail("duplicate key " + to_json_text(Json(duplicate.key)));
    } catch (Json::parse_error const& error) {
        return fail("invalid JSON at byte " + std::to_string(error.byte));
    } catch (Json::exception const&) {
        return fail("invalid JSON");
    }
}

std::string to_json_text(Json const& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_json_text(SortedJson const& value) {
    return value.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

std::string_view json_type_name(Json const& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "number";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        default: return "value";
    }
}

}  // namespace tavrelin_core
