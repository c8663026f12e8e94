// The URL reader on any bytes: it never fails hard, a URL it reads has an origin text, and writing
// it out and reading that again gives the same text.
#include "core/net/url.h"
#include "tests/fuzz/fuzz_check.h"

TAVRELIN_FUZZ_TARGET {
    auto input = fuzz_check::text(data, size);
    auto url = tavrelin_core::net::parse_url(input);
    if (!url) return 0;
    FUZZ_EXPECT(!tavrelin_core::net::web_origin(*url).empty());
    auto href = url->href();
    auto again = tavrelin_core::net::parse_url(href);
    FUZZ_EXPECT(again.has_value());
    if (again) FUZZ_EXPECT(again->href() == href);
    (void)url->effective_port();
    (void)url->host_name();
    return 0;
}
