#include "core/text/json.h"

#include <set>
#include <vector>

namespace tavrelin_core {
namespace {

struct DuplicateKey {
    std::string key;
};

}  // namespace

Result<Json> parse_json(std::string_view text, Duplicates duplicates) {
    std::vector<std::set<std::string>> open_objects;
    auto track = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
            case Json::parse_event_t::object_end: open_objects.pop_back(); break;
            case Json::parse_event_t::key:
                if (!open_objects.back().insert(parsed.get<std::string>()).second)
                    throw DuplicateKey{parsed.get<std::string>()};
                break;
            default: break;
        }
        return true;
    };
    try {
        if (duplicates == Duplicates::Keep) return Json::parse(text);
        return Json::parse(text, track);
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
