// The application's scheme: serves the application's own pages (config().serve_asset) on its one
// host, "localhost", and sends the configured Content-Security-Policy with each HTML document; the
// bridge's byte path is served there too (gtk_byte_path.cpp).
#include <cstring>
#include <string_view>
#include <vector>

#include "shell/bridge_message.h"
#include "shell/gtk/gtk_internal.h"

namespace shell::gtk {

namespace {

// The app whose run() is active; the scheme stays registered on the application's context for the
// whole process, so its handler finds the app through this rather than through its own data.
GtkApp* s_serving_app = nullptr;

bool is_html(std::string_view content_type) {
    constexpr std::string_view kHtml = "text/html";
    return content_type.size() >= kHtml.size() &&
           g_ascii_strncasecmp(content_type.data(), kHtml.data(), kHtml.size()) == 0 &&
           (content_type.size() == kHtml.size() || content_type[kHtml.size()] == ';');
}

void serve_request(WebKitURISchemeRequest* request, gpointer) {
    std::optional<ServedAsset> asset;
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
    if (uri) {
        char const* host = g_uri_get_host(uri);
        bool const own_host = s_serving_app && host && g_ascii_strcasecmp(host, "localhost") == 0;
        if (own_host && g_uri_get_path(uri) == bridge_message::kBytePath && !g_uri_get_query(uri)) {
            g_uri_unref(uri);
            serve_byte_path(*s_serving_app, request);
            return;
        }
        if (own_host && s_serving_app->config().serve_asset)
            asset = s_serving_app->config().serve_asset(g_uri_get_path(uri));
        g_uri_unref(uri);
    }
    GBytes* body = nullptr;
    char const* content_type = "text/plain; charset=utf-8";
    if (asset) {
        auto* bytes = new std::vector<std::uint8_t>(std::move(asset->bytes));
        body = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                          [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, bytes);
        content_type = asset->content_type.c_str();
    } else {
        static constexpr char kNotFound[] = "Not found";
        body = g_bytes_new_static(kNotFound, std::strlen(kNotFound));
    }
    auto length = static_cast<gint64>(g_bytes_get_size(body));
    auto stream = GObjectRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(body));
    g_bytes_unref(body);
    auto response = GObjectRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_content_type(response.get(), content_type);
    std::string const& policy = s_serving_app ? s_serving_app->config().content_security_policy : std::string();
    if (asset && is_html(content_type) && !policy.empty()) {
        // The page's own meta policy still applies; a browser enforces both, so this one can only
        // narrow it (and adds what a meta tag cannot say, such as frame-ancestors).
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", content_type);
        soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
        webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    }
    if (!asset) webkit_uri_scheme_response_set_status(response.get(), 404, "Not Found");
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

WebKitWebContext* s_app_context = nullptr;

}  // namespace

WebKitWebContext* app_web_context() { return s_app_context; }

void serve_app_scheme(GtkApp& app) {
    // WebKit keeps a scheme's handler for the life of its context: the application's context is
    // made and the scheme registered once per process (a second app, as in tests, must use the
    // same scheme and data folder).
    s_serving_app = &app;
    if (s_app_context) return;
    auto const& scheme = app.config().app_scheme;
    // Not the default context: that one keeps its data in the user's ~/.local/share and ~/.cache
    // under the program's name, shared by every copy of it whatever state folder it uses.
    std::string const data_dir = app.config().web_data_dir ? app.config().web_data_dir() : std::string();
    std::string const cache_dir = data_dir + "/cache";
    WebKitWebsiteDataManager* manager =
        data_dir.empty() ? webkit_website_data_manager_new_ephemeral()
                         : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                           "base-cache-directory", cache_dir.c_str(), nullptr);
    // Kept for the life of the process, as the default context would be.
    s_app_context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    WebKitWebContext* context = s_app_context;
    // Web processes run inside bubblewrap: the windows also show outside pages.
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void stop_serving_app_scheme(GtkApp& app) {
    if (s_serving_app == &app) s_serving_app = nullptr;
}

}  // namespace shell::gtk
