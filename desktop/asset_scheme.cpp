// The app:// scheme: the application's own pages and files, from the context's asset function.

#include <gio/gio.h>

#include "core/log.h"
#include "desktop/gtk_app.h"

namespace lt::desktop::gtk {

// Answers a scheme request with a whole in-memory body. The bytes are copied into GBytes and
// wrapped in a memory stream whose length is given up front. They are then sent with the status,
// the content type, and an optional Content-Security-Policy header and CORS header.
void finish_with(WebKitURISchemeRequest* request, int status, std::string_view body,
                 const char* content_type, const std::optional<std::string>& csp, bool cors) {
    GBytesPtr bytes{g_bytes_new(body.data(), body.size())};
    GRef<GInputStream> stream{g_memory_input_stream_new_from_bytes(bytes.get())};
    GRef<WebKitURISchemeResponse> response{
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size()))};
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), content_type);
    // The response takes over the headers.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // With no policy, no Content-Security-Policy header is sent.
    if (csp)
        soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
    // When CORS is on, only the app origin is allowed, not any origin.
    if (cors)
        soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                                    std::string(app_origin).c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void GtkApp::on_app_scheme(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkApp*>(self)->serve_asset(request);
}

void GtkApp::serve_asset(WebKitURISchemeRequest* request) {
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    // The origin must be followed by "/", so other hosts and schemes fail as not found, as does
    // every request when the context has no asset function.
    if (!uri.starts_with(std::string(app_origin) + "/") || !ctx_.assets) {
        GErrorPtr error{g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page")};
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A request without a path asks for "/".
    auto asset = ctx_.assets(path ? path : "/");
    if (!asset) {
        LT_LOG_ERROR(framework_log_target, "{}", asset.error().message);
        GErrorPtr error{
            g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", asset.error().message.c_str())};
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    // Assets are answered with status 200 and without the CORS header.
    finish_with(request, 200, asset->bytes, asset->content_type.c_str(), asset->csp, false);
}

// The bridge

}  // namespace lt::desktop::gtk
