/*
 * Collects the resource URLs an HTML page loads and turns each into a catalogue key. resource_urls
 * scans the text tag by tag without building a tree: it reads each start tag's name and
 * attributes, keeps the values of src, poster and link href, and steps over comments and the
 * contents of script, style, title and textarea so text inside them is never read as tags.
 * url_to_key takes one of those raw values, rejects those that point outside the catalogue, then
 * resolves it to a rooted path and percent-decodes it.
 */
#include "tools/mkcatalogue/html_refs.h"

#include "core/net/url.h"
#include "core/text/text.h"
#include "src/catalogue/asset_catalogue.h"

namespace mkcatalogue {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
using tavrelin_core::ascii_lower;
using tavrelin_core::is_ascii_alpha;
using tavrelin_core::is_ascii_alphanumeric;

// Position just past the first case-insensitive occurrence of `needle` at or after `from`.
std::size_t find_past(std::string_view html, std::string_view needle, std::size_t from) {
    for (std::size_t i = from; i + needle.size() <= html.size(); ++i) {
        if (tavrelin_core::equal_ignoring_ascii_case(html.substr(i, needle.size()), needle)) return i + needle.size();
    }
    return html.size();
}

// A scheme is a letter, then letters, digits, '+', '-' or '.', ended by ':'. For example "data:x"
// and "c:/x" have one, while "img/a:b" does not, because '/' ends the check first.
bool has_scheme(std::string_view url) {
    if (url.empty() || !is_ascii_alpha(url[0])) return false;
    for (std::size_t i = 1; i < url.size(); ++i) {
        const char c = url[i];
        if (c == ':') return true;
        if (!is_ascii_alphanumeric(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

}  // namespace

std::vector<std::string> resource_urls(std::string_view html) {
    std::vector<std::string> urls;
    std::size_t pos = 0;
    while (pos < html.size()) {
        const std::size_t lt = html.find('<', pos);
        if (lt == std::string_view::npos) break;
        // A comment with no "-->" ends the scan, so nothing after it is read.
        if (html.substr(lt).starts_with("<!--")) {
            const std::size_t end = html.find("-->", lt + 4);
            pos = end == std::string_view::npos ? html.size() : end + 3;
            continue;
        }
        if (lt + 1 >= html.size() || !is_ascii_alpha(html[lt + 1])) {
            // End tags, <!doctype>, <?…> and a stray "<" carry no resources.
            pos = lt + 1;
            continue;
        }
        std::size_t i = lt + 1;
        while (i < html.size() && (is_ascii_alphanumeric(html[i]) || html[i] == '-')) ++i;
        // Lowercased so "<IMG" and "<img" compare alike; the name ends at the first character that
        // is not alphanumeric or '-'.
        const std::string tag = ascii_lower(html.substr(lt + 1, i - lt - 1));

        // Attributes up to the closing ">".
        while (i < html.size() && html[i] != '>') {
            if (is_space(html[i]) || html[i] == '/') {
                ++i;
                continue;
            }
            const std::size_t name_start = i;
            while (i < html.size() && !is_space(html[i]) && html[i] != '=' && html[i] != '>' && html[i] != '/') ++i;
            const std::string name = ascii_lower(html.substr(name_start, i - name_start));
            while (i < html.size() && is_space(html[i])) ++i;
            // An attribute without "=" (such as "defer") has no value and is passed over; i
            // already points at what follows it.
            if (i >= html.size() || html[i] != '=') continue;
            ++i;
            while (i < html.size() && is_space(html[i])) ++i;
            std::string value;
            if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
                const char quote = html[i++];
                const std::size_t end = html.find(quote, i);
                const std::size_t stop = end == std::string_view::npos ? html.size() : end;
                value = html.substr(i, stop - i);
                // An unclosed quote takes the rest of the text as its value and ends the tag.
                i = stop == html.size() ? stop : stop + 1;
            } else {
                const std::size_t value_start = i;
                while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
                value = html.substr(value_start, i - value_start);
            }
            if (name == "src" || name == "poster" || (tag == "link" && name == "href")) urls.push_back(std::move(value));
        }
        // Steps past the closing ">"; a tag cut off by the end of the text leaves pos at the end.
        pos = i < html.size() ? i + 1 : i;

        if (tag == "script" || tag == "style" || tag == "title" || tag == "textarea") {
            // Resumes just past the end tag's name, e.g. after "</script", so the contents are
            // skipped whatever they hold; the end tag's ">" is then plain text.
            pos = find_past(html, "</" + tag, pos);
        }
    }
    return urls;
}

std::optional<std::string> url_to_key(std::string_view url) {
    while (!url.empty() && is_space(url.front())) url.remove_prefix(1);
    while (!url.empty() && is_space(url.back())) url.remove_suffix(1);
    std::string text(url);
    for (char& c : text) {
        if (c == '\\') c = '/';  // browsers read a backslash as a path separator
    }
    if (text.empty() || text.starts_with('#') || text.starts_with("//") || has_scheme(text)) return std::nullopt;
    text = text.substr(0, text.find_first_of("?#"));
    // Cutting at '?' or '#' can leave nothing, e.g. "?v=2".
    if (text.empty()) return std::nullopt;  // "?query" names the page itself

    // Resolve against the page's folder, the root.
    std::vector<std::string> segments;
    std::size_t start = 0;
    // Each pass takes one '/'-separated segment. Traces: "a/../b" gives "/b"; "img/" keeps its
    // last empty segment and gives "/img/"; "dir/." gives "/dir/"; ".." at the root stays at "/".
    // A leading empty segment is dropped, so "/a" and "a" both give "/a", while inner empty
    // segments stay: "a//b" gives "/a//b".
    for (;;) {
        const std::size_t slash = text.find('/', start);
        const std::string segment = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        const bool last = slash == std::string::npos;
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (segment == ".") {
            if (last) segments.emplace_back();
        } else if (!segment.empty() || last || start != 0) {
            segments.push_back(segment);
        }
        if (last) break;
        start = slash + 1;
    }
    std::string path;
    for (const std::string& segment : segments) path += "/" + segment;
    // GCC 12 at -O3 falsely reports -Wrestrict for this assignment once inlined (GCC bug 105651).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    if (path.empty()) path = "/";
#pragma GCC diagnostic pop
    // Decoding runs after dot resolution, so an escaped "%2e%2e" stays a plain segment and is
    // never resolved as "..".
    return tavrelin_core::net::percent_decode(path);
}

}  // namespace mkcatalogue
