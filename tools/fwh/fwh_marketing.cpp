// The stand-in's platform analytics endpoint, POST /v1/marketing/analytics (see fwh.cpp for the
// token check). It answers each action the way the platform browser expects, and a few platform
// names script failures for tests:
//   "fwh-fail-<status>[-<code>]"  that status with {"code": "<code>"} (or {} without a code)
//   "fwh-big-<bytes>"             a 200 reply of exactly that many bytes
// Every reply also tells what the request carried: "seen": {"body": the raw body text, "user":
// the X-Tavrelin-User header or null when it was missing}.
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>

struct MarketingAnswer {
    int status;
    std::string body;
};

namespace {

std::string profile_for(std::string const& platform) {
    // 64 hexadecimal digits, fixed per platform, so a platform keeps its store across launches.
    std::string hex;
    for (unsigned char c : platform) {
        static constexpr char kDigits[] = "0123456789abcdef";
        hex += kDigits[c >> 4];
        hex += kDigits[c & 0xF];
    }
    while (hex.size() < 64) hex += "0";
    return hex.substr(0, 64);
}

}  // namespace

MarketingAnswer marketing_answer(std::string const& body, std::map<std::string, std::string> const& headers) {
    using nlohmann::json;
    json seen = {{"body", body}, {"user", nullptr}};
    if (auto user = headers.find("x-tavrelin-user"); user != headers.end()) seen["user"] = user->second;
    auto request = json::parse(body, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("action") || !request["action"].is_string())
        return {400, json{{"code", "bad_request"}, {"seen", seen}}.dump()};
    std::string const action = request["action"];
    std::string const platform = request.value("platform", "");
    if (platform.rfind("fwh-fail-", 0) == 0) {
        auto rest = platform.substr(9);
        auto dash = rest.find('-');
        json reply = {{"seen", seen}};
        if (dash != std::string::npos) reply["code"] = rest.substr(dash + 1);
        return {std::stoi(rest.substr(0, dash)), reply.dump()};
    }
    if (platform.rfind("fwh-big-", 0) == 0) {
        auto size = std::stoul(platform.substr(8));
        std::string text = json{{"ok", true}, {"pad", ""}}.dump();
        std::string padded = "{\"ok\":true,\"pad\":\"" + std::string(size > text.size() ? size - text.size() : 0, 'x') + "\"}";
        return {200, padded};
    }
    if (action == "native-open" || action == "native-sign-out") {
        std::string host = platform + ".invalid";
        if (auto configured = std::getenv("FWH_MARKETING_HOST"); configured && *configured) host = configured;
        return {200, json{{"connection_id", "fwh-" + action + "-" + platform},
                          {"profile_id", profile_for(platform)},
                          {"url", "https://" + host + "/"},
                          {"domains", json::array({host})},
                          {"seen", seen}}
                         .dump()};
    }
    return {200, json{{"ok", true}, {"action", action}, {"seen", seen}}.dump()};
}
