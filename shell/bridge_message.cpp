#include "shell/bridge_message.h"

#include <array>
#include <cstdint>

#include "core/base/random.h"
#include "core/text/json.h"
#include "core/text/text.h"

namespace shell::bridge_message {
namespace {

constexpr std::size_t kSecretBytes = 32;
constexpr std::string_view kSecretHead = R"({"secret":")";
constexpr std::string_view kNameHead = R"(","cmd":")";
// A value's envelope: this, the value's text, then "}".
constexpr std::string_view kValueHead = R"({"ok":true,"value":)";

// The end of the JSON string whose text starts at `at` (just after its opening quote): the index of
// its closing quote, or npos.
std::size_t string_end(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        auto stop = text.find_first_of("\"\\", at);
        if (stop == std::string_view::npos) return stop;
        if (text[stop] == '"') return stop;
        at = stop + 2;  // an escape takes the next character with it
    }
    return std::string_view::npos;
}

// The end of the run of plain characters from `at`: printable ASCII other than a quote and a
// backslash, which a JSON string holds as they are. Such a run reads the same without the reader.
std::size_t plain_end(std::string_view text, std::size_t at) {
    for (; at < text.size(); ++at) {
        auto const c = static_cast<unsigned char>(text[at]);
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') break;
    }
    return at;
}

// The message of a command without arguments as the page's bridge writes it,
// {"secret":"S","cmd":"N","args":{}} with S and N plain, read without the general reader (what a
// trivial command's round trip spends most of its reading on); the general reader gives the same.
std::optional<Message> read_plain_message(std::string_view text) {
    constexpr std::string_view kArgsEnd = R"(","args":{}})";
    if (!text.starts_with(kSecretHead)) return std::nullopt;
    auto const secret_end = plain_end(text, kSecretHead.size());
    if (!text.substr(secret_end).starts_with(kNameHead)) return std::nullopt;
    auto const name_start = secret_end + kNameHead.size();
    auto const name_end = plain_end(text, name_start);
    if (text.substr(name_end) != kArgsEnd) return std::nullopt;
    return Message{std::string(text.substr(name_start, name_end - name_start)), Json::object()};
}

struct Head {
    Json object;
    std::string name;
};

// A message's head, read strictly: a JSON object without repeated keys whose "cmd" is a string.
std::optional<Head> read_object_head(std::string_view text) {
    auto parsed = tavrelin_core::parse_json(text, tavrelin_core::Duplicates::Refuse);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    Json const* cmd = tavrelin_core::find_member(*parsed, "cmd");
    if (!cmd || !cmd->is_string()) return std::nullopt;
    std::string name = cmd->get<std::string>();
    return Head{std::move(*parsed), std::move(name)};
}

}  // namespace

std::string make_secret() {
    std::array<std::uint8_t, kSecretBytes> bytes{};
    tavrelin_core::random_bytes(bytes);
    return tavrelin_core::hex_lower(bytes);
}

bool same_secret(std::string_view given, std::string_view secret) {
    if (given.size() != secret.size() || secret.empty()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < secret.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ secret[i]);
    return difference == 0;
}

std::expected<std::string, HeadError> read_head(std::string_view text, std::string_view secret) {
    if (!text.starts_with(kSecretHead)) return std::unexpected(HeadError::Refused);
    // The secret is hexadecimal: it ends at the first quote, looked for within its own length only.
    auto after_secret = kSecretHead.size();
    auto window = text.substr(after_secret, secret.size() + 1);
    auto quote = window.find('"');
    if (quote == std::string_view::npos || !same_secret(window.substr(0, quote), secret))
        return std::unexpected(HeadError::Refused);
    auto rest = text.substr(after_secret + quote);
    if (!rest.starts_with(kNameHead)) return std::unexpected(HeadError::Malformed);
    auto name_start = kNameHead.size() - 1;  // the name's opening quote
    auto name_end = string_end(rest, name_start + 1);
    if (name_end == std::string_view::npos) return std::unexpected(HeadError::Malformed);
    if (plain_end(rest, name_start + 1) == name_end)  // as it is written: no reader needed
        return std::string(rest.substr(name_start + 1, name_end - name_start - 1));
    auto name = tavrelin_core::parse_json(rest.substr(name_start, name_end - name_start + 1));
    if (!name || !name->is_string()) return std::unexpected(HeadError::Malformed);
    return name->get<std::string>();
}

tavrelin_core::Result<Message> read_message(std::string_view text) {
    if (auto plain = read_plain_message(text)) return std::move(*plain);
    auto malformed = [] { return tavrelin_core::fail(std::string(kMalformed)); };
    auto head = read_object_head(text);
    if (!head) return malformed();
    auto& object = head->object;
    Message message{std::move(head->name), Json::object()};
    if (auto bytes = object.find("bytes"); bytes != object.end()) {
        if (!bytes->is_string()) return malformed();
        auto decoded = tavrelin_core::base64_decode(bytes->get_ref<std::string const&>());
        if (!decoded) return malformed();
        message.args = std::move(*decoded);
    } else if (auto args = object.find("args"); args != object.end()) {
        message.args = std::move(*args);
    }
    if (auto byte_args = object.find("byteArgs"); byte_args != object.end()) {
        auto* args = std::get_if<Json>(&message.args);
        if (!byte_args->is_object() || !args || !args->is_object()) return malformed();
        for (auto& [key, value] : byte_args->items()) {
            if (!value.is_string() || args->contains(key)) return malformed();
            auto decoded = tavrelin_core::base64_decode(value.get_ref<std::string const&>());
            if (!decoded) return malformed();
            (*args)[key] = Json::binary(std::move(*decoded));
        }
    }
    return message;
}

std::string envelope(Reply const& reply) {
    // The text of the object {"ok", "value" | "bytes" | "error"}, written around the value's own
    // text so that a large value is not copied into a new object first.
    switch (reply.kind) {
    case Reply::Kind::Value: {
        if (reply.written.empty()) return std::string(kValueHead) + tavrelin_core::to_json_text(reply.value) + "}";
        std::string text;
        text.reserve(kValueHead.size() + reply.written.size() + 1);
        text.append(kValueHead).append(reply.written).push_back('}');
        return text;
    }
    case Reply::Kind::Bytes:
        return R"({"ok":true,"bytes":")" + tavrelin_core::base64_encode(reply.bytes) + R"("})";
    case Reply::Kind::Error:
        return R"({"ok":false,"error":)" + tavrelin_core::to_json_text(reply.value) + "}";
    }
    return R"({"ok":false,"error":null})";
}

namespace {

// Takes the written length of `value` off `budget`; false once the budget is spent. Each element
// costs at least one byte, so the walk ends within `budget` elements.
bool fits(Json const& value, std::size_t& budget) {
    auto take = [&budget](std::size_t bytes) {
        if (bytes > budget) return false;
        budget -= bytes;
        return true;
    };
    switch (value.type()) {
    case Json::value_t::object:
        if (!take(2)) return false;
        for (auto const& [key, member] : value.items())
            if (!take(key.size() + 4) || !fits(member, budget)) return false;
        return true;
    case Json::value_t::array:
        if (!take(2)) return false;
        for (auto const& element : value)
            if (!take(1) || !fits(element, budget)) return false;
        return true;
    case Json::value_t::string:
        return take(value.get_ref<std::string const&>().size() + 2);
    case Json::value_t::binary:
        return take(value.get_binary().size() * 4 + 32);
    default:
        return take(24);  // a number, a boolean or null
    }
}

}  // namespace

bool envelope_within(Reply const& reply, std::size_t limit) {
    std::size_t budget = limit;
    switch (reply.kind) {
    case Reply::Kind::Bytes:
        return !reply.stream && reply.bytes.size() / 3 * 4 + 32 <= limit;
    case Reply::Kind::Value:
        if (!reply.written.empty()) return kValueHead.size() + reply.written.size() + 1 <= limit;
        return fits(reply.value, budget);
    case Reply::Kind::Error:
        return fits(reply.value, budget);
    }
    return false;
}

std::optional<std::uint64_t> read_length(std::string_view text, std::uint64_t limit) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        if (value > (limit - static_cast<std::uint64_t>(c - '0')) / 10) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

tavrelin_core::Result<Message> read_byte_message(Bytes body, std::size_t head_length) {
    auto malformed = [] { return tavrelin_core::fail(std::string(kMalformed)); };
    if (head_length > body.size()) return malformed();
    auto head = read_object_head(std::string_view(reinterpret_cast<char const*>(body.data()), head_length));
    if (!head) return malformed();
    auto& object = head->object;
    Message message{std::move(head->name), Json::object()};
    std::uint64_t const rest = body.size() - head_length;
    if (auto whole = object.find("bytes"); whole != object.end()) {
        if (!whole->is_number_unsigned() || whole->get<std::uint64_t>() != rest || object.contains("args") ||
            object.contains("byteArgs"))
            return malformed();
        body.erase(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(head_length));
        message.args = std::move(body);
        return message;
    }
    Json args = Json::object();
    if (auto given = object.find("args"); given != object.end()) args = std::move(*given);
    auto byte_args = object.find("byteArgs");
    if (byte_args == object.end() || !byte_args->is_array() || !args.is_object()) return malformed();
    std::uint64_t at = head_length;
    for (auto const& entry : *byte_args) {
        if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number_unsigned())
            return malformed();
        auto const& key = entry[0].get_ref<std::string const&>();
        auto const length = entry[1].get<std::uint64_t>();
        if (args.contains(key) || length > body.size() - at) return malformed();
        auto const from = body.begin() + static_cast<std::ptrdiff_t>(at);
        args[key] = Json::binary(Bytes(from, from + static_cast<std::ptrdiff_t>(length)));
        at += length;
    }
    if (at != body.size()) return malformed();
    message.args = std::move(args);
    return message;
}

Bytes byte_reply_end(std::string const& outcome) {
    Bytes end(outcome.begin(), outcome.end());
    auto const length = static_cast<std::uint32_t>(outcome.size());
    for (int shift = 24; shift >= 0; shift -= 8) end.push_back(static_cast<std::uint8_t>(length >> shift));
    return end;
}

}  // namespace shell::bridge_message
