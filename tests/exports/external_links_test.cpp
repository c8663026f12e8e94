#include "src/exports/external_links.h"

#include "src/exports/exports.h"
#include "tests/exports/exports_harness.h"
#include "tests/support/fake_opener.h"

namespace exports_test {
namespace {

using tavrelin_test::FakeOpener;
using tavrelin_test::OpenerScript;

TEST(ExternalLink, OnlyWebAndMailLinksPass) {
    struct Case {
        std::string url;
        bool accepted;
    };
    std::vector<Case> const cases = {
        {"https://example.com/a?b#c", true},
        {"http://127.0.0.1:8080/", true},
        {"HTTPS://A.B", true},                      // the parser lowers the scheme
        {"mailto:a@b.example", true},
        {"mailto:", true},                           // a mail link needs no host
        {"https://example.com/%E4%B8%AD%20x", true},
        {"https://example.com/\xe4\xb8\xad\xe6\x96\x87", true},  // Chinese characters in the path
        {"https://[::1]:443/", true},
        {"https:\\\\example.com", true},             // backslashes lead to the authority too
        {"https://user@example.com", false},
        {"https://user:pass@example.com", false},
        {"https://user:@example.com", false},
        {"https://:pass@example.com", false},
        {"mailto://user@host", false},
        {"https://example.com/a b", false},
        {"https://example.com/\t", false},
        {"https://example.com/\n", false},
        {"https://example.com/\x7f", false},
        {"https://example.com ", false},             // even at its very end
        {"file:///etc/passwd", false},
        {"ftp://example.com", false},
        {"data:text/html,x", false},
        {"javascript:alert(1)", false},
        {"https://", false},
        {"https:///path", true},                   // extra slashes are skipped: the host is "path"
        {"https://exa<mple.com", false},
        {"http://exa%41mple.com/", true},            // a percent-encoded host reads as exaample.com
        {"http://1.2.3.4.5/", false},                // a number last makes it an IPv4 address: five parts
        {"http://xn--a.com/", false},                // not a valid punycode label
        {"https://例子.测试/", true},                  // international names, in either form
        {"https://xn--fsqu00a.xn--0zwm56d/", true},
        {"mailto:用户@例子.测试", true},
        {"https://a\u200db.com/", false},             // a joiner where IDNA allows none
        {"https://例子\xff.测试/", false},             // not UTF-8
        {"http://0x7f.1/", true},                    // IPv4 in its other numeric forms
        {"http://256.256.256.256/", false},
        {"https://:@example.com/", true},            // an empty user and password are none
        {"https://example.com@evil.test/", false},   // a user name before the real host
        {"https://example.com:99999/", false},
        {"example.com", false},
        {"//example.com", false},
        {"", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto result = external_links::validate_external_url(c.url);
        EXPECT_EQ(result.has_value(), c.accepted);
        if (!result) {
            EXPECT_EQ(result.error(), "Only web and mail links can be opened externally");
        }
    }
}

struct LinkHarness : Harness {
    FakeOpener opener;
    exports::ScopedExportServices services{{.opener = &opener}};
};

TEST(ExternalLink, OpensTheRawTextAndMapsTheOpenersFailure) {
    LinkHarness h;
    std::string const url = "https://example.com/\xe4\xb8\xad?q=%20";
    EXPECT_EQ(value_of(h.call("open_external_url", Json{{"url", url}})), nullptr);
    ASSERT_EQ(h.opener.requests().size(), 1u);
    EXPECT_EQ(h.opener.requests()[0].target, url) << "unchanged, not re-serialised";
    EXPECT_FALSE(h.opener.requests()[0].reveal);

    h.opener.script(OpenerScript::Fail);
    EXPECT_EQ(error_of(h.call("open_external_url", Json{{"url", url}})), "Could not open the default browser");
    h.opener.script(OpenerScript::CannotStart);
    EXPECT_EQ(error_of(h.call("open_external_url", Json{{"url", url}})), "Could not open the default browser");

    EXPECT_EQ(error_of(h.call("open_external_url", Json{{"url", "file:///x"}})),
              "Only web and mail links can be opened externally");
    EXPECT_EQ(h.opener.requests().size(), 3u);
}

}  // namespace
}  // namespace exports_test
