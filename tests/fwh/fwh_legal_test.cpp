// The stand-in's contract module as the web interface reaches it: GET /v1/modules/legal/entry with
// the launch's token answers whether a portal is configured and its entry, which the portal
// command accepts, and the portal page it names is served.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/net/local_service.h"
#include "src/browser/contract_portal.h"
#include "tests/support/fwh_service.h"

namespace {

using Json = nlohmann::json;  // compared whatever the order of the keys
using tavrelin_core::net::LocalServiceClient;

struct Got {
    int status = 0;
    std::string body;
};

Got get(std::uint16_t port, std::string token, std::string_view path) {
    auto client = LocalServiceClient::create(port, std::move(token), std::chrono::seconds(10)).value();
    auto response = client.get(path, std::nullopt);
    if (!response) return {};
    auto body = tavrelin_core::net::read_body(**response, 1 << 20);
    return {(*response)->status(), body ? std::string(body->begin(), body->end()) : ""};
}

TEST(StandInLegal, AnswersTheConfiguredPortalsEntryAsTheServiceDoes) {
    struct Case {
        char const* what;
        std::vector<std::pair<std::string, std::string>> switches;
        char const* url;  // "{own}" for the stand-in's own page; null: no portal configured
        Json origins;
    };
    std::vector<Case> const cases = {
        {"its own portal page", {}, "{own}", Json::array()},
        {"a configured portal",
         {{"FWH_LEGAL_PORTAL_URL", "https://contracts.example.com/app"},
          {"FWH_LEGAL_PORTAL_ORIGINS", "https://files.example.com,,http://10.0.0.5:8080"}},
         "https://contracts.example.com/app",
         Json::array({"https://files.example.com", "http://10.0.0.5:8080"})},
        {"no portal", {{"FWH_LEGAL_PORTAL_URL", ""}}, nullptr, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        tavrelin_test::FwhService service(c.switches);
        auto own = "http://127.0.0.1:" + std::to_string(service.port()) + "/legal/portal";

        EXPECT_EQ(get(service.port(), "wrong-token", "/v1/modules/legal/entry").status, 401);
        auto answer = get(service.port(), tavrelin_test::FwhService::kToken, "/v1/modules/legal/entry");
        ASSERT_EQ(answer.status, 200) << answer.body;
        auto json = Json::parse(answer.body);
        if (!c.url) {
            EXPECT_EQ(json, (Json{{"configured", false}, {"entry", nullptr}}));
            continue;
        }
        std::string url = std::string(c.url) == "{own}" ? own : c.url;
        EXPECT_EQ(json, (Json{{"configured", true},
                              {"entry",
                               {{"schema_version", 1},
                                {"kind", "web"},
                                {"url", url},
                                {"auth_mode", "external"},
                                {"allowed_origins", c.origins}}}}));
        // The entry goes to the portal command unchanged, and the command takes it.
        auto entry = contract_portal::read_entry(tavrelin_core::Json::parse(json["entry"].dump()));
        ASSERT_TRUE(entry) << entry.error();
        auto checked = contract_portal::validate_contract_portal_entry(*entry);
        EXPECT_TRUE(checked) << checked.error();
    }
    // The page it names is there, without the token (the portal window sends none).
    tavrelin_test::FwhService service;
    auto page = get(service.port(), "", "/legal/portal");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<title>Contract Management</title>"), std::string::npos);
}

}  // namespace
