// Finds the files an HTML page loads by URL, so the catalogue build can refuse a page whose
// resources are missing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mkcatalogue {

// The raw URL values of the resource attributes of `html`: `src` and `poster` of any element and
// `href` of <link>. Navigation links (<a href>) are not resources and are left out. Comments and
// the text of <script>, <style>, <title> and <textarea> are skipped.
std::vector<std::string> resource_urls(std::string_view html);

// The catalogue key a URL found in the page at "/index.html" refers to, or nothing when it does
// not name a file of the catalogue: empty, "#fragment", "//host", or with a scheme ("data:",
// "https:"). Query and fragment are dropped, "." and ".." segments resolved (never above the
// root), then percent escapes decoded as the server decodes them.
std::optional<std::string> url_to_key(std::string_view url);

}  // namespace mkcatalogue
