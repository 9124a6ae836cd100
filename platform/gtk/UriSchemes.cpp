/*
 * Serves the application's own URL schemes inside WebKit. Each request is turned into a neutral
 * form and then offered in a fixed order: preflights are answered at once, next the interceptor is
 * asked, then the handler registered for the scheme, and what remains fails with an error. Answers
 * from memory and answers from files take separate routes, but both end with the same CORS
 * headers. Registration has to come before pages use the schemes.
 */
#include "platform/gtk/UriSchemes.h"

#include <filesystem>

#include <webkit/webkit.h>

#include "platform/Log.h"
#include "platform/URLLoading.h"
#include "platform/URLSchemeHandlers.h"
#include "platform/GObjectPtr.h"

namespace mavrel {
namespace {

constexpr const char* kSchemes[] = {"qix", "mvlfile"};
constexpr const char* kAllowedHeaders = "rc, cmds, vc, content-type";

// Copies method and headers out of the WebKit request; a missing method counts as GET and missing
// headers leave the map empty.
InterceptedRequest interceptedRequestOf(WebKitURISchemeRequest* request, const Url& url) {
  InterceptedRequest intercepted{url, "GET", {}};
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  intercepted.method = method ? method : "GET";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
      g_autofree char* lower = g_ascii_strdown(name, -1);
      // Names are lowercased so that lookups such as header("origin") match however the page
      // spelled them. If a name occurs twice, the last value wins.
      intercepted.headers.insert_or_assign(lower, value ? value : "");
    }
  }
  return intercepted;
}

// Echoes the caller's origin, or answers "*" when none was sent. A page whose Origin header is
// "null" thus gets "null" back.
void appendCorsHeaders(SoupMessageHeaders* headers, const InterceptedRequest& intercepted) {
  soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                              intercepted.header("origin").value_or("*").c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Headers", kAllowedHeaders);
  soup_message_headers_append(headers, "Access-Control-Allow-Methods", "GET, POST, OPTIONS");
}

void finish(WebKitURISchemeRequest* request, const InterceptedRequest& intercepted,
            const InterceptionAnswer& answer) {
  // The stream may be read after the answer is gone, so it gets its own copy of the body and
  // releases it with g_free.
  const GObjectPtr<GInputStream> stream(
      g_memory_input_stream_new_from_data(g_memdup2(answer.body.data(), answer.body.size()),
                                          static_cast<gssize>(answer.body.size()), g_free));
  const GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.statusCode),
                                        nullptr);
  // Setting headers replaces the content type, so it travels among them.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer.mimeType.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  appendCorsHeaders(headers, intercepted);
  // The response takes ownership of the headers, so they are not released here.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

/// Answers with what a scheme's own handler (the file system's "mvlfile") says; files are
/// streamed, not read into memory.
void finishWithHandler(WebKitURISchemeRequest* request, const InterceptedRequest& intercepted,
                       const URLSchemeResponse& answer) {
  GObjectPtr<GInputStream> stream;
  // Holds for an answer from memory; the file branch replaces it with the size on disk.
  gint64 length = static_cast<gint64>(answer.body.size());
  if (answer.file) {
    const GObjectPtr<GFile> file(g_file_new_for_path(answer.file->c_str()));
    g_autoptr(GError) error = nullptr;
    stream = GObjectPtr<GInputStream>(G_INPUT_STREAM(g_file_read(file.get(), nullptr, &error)));
    std::error_code sizeError;
    length = static_cast<gint64>(std::filesystem::file_size(*answer.file, sizeError));
    // Both the open and the size query must succeed, because the response needs a stream and its
    // length. A missing file or a directory becomes an empty 404, and the handler's own status and
    // headers are dropped.
    if (!stream || sizeError) {
      finish(request, intercepted, {404, {}, "text/plain"});
      return;
    }
  } else {
    stream = GObjectPtr<GInputStream>(g_memory_input_stream_new_from_data(
        g_memdup2(answer.body.data(), answer.body.size()), length, g_free));
  }
  const GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status),
                                        nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The content type has to be among the handler's headers, as nothing else here supplies one.
  for (const auto& [name, value] : answer.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  appendCorsHeaders(headers, intercepted);
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Every path must finish the request exactly once, with a response or an error; otherwise the page
// would keep waiting.
void handleRequest(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const auto url = Url::parse(uri ? uri : "");
  if (!url) {
    g_autoptr(GError) error = g_error_new(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FAILED,
                                          "Not a URL: %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    return;
  }
  const InterceptedRequest intercepted = interceptedRequestOf(request, *url);
  // Preflights come before the interceptor so that it is not asked to act on a mere permission
  // check. Custom headers such as "rc" make the browser send one for cross-origin requests.
  if (intercepted.method == "OPTIONS") {
    finish(request, intercepted, {204, {}, "text/plain"});
    return;
  }
  // The interceptor goes first and can therefore answer for either scheme, even where a scheme
  // handler exists.
  if (const auto answer = interceptRequest(intercepted)) {
    finish(request, intercepted, *answer);
    return;
  }
  if (const auto handler = urlSchemeHandler(url->scheme())) {
    finishWithHandler(request, intercepted, handler(*url));
    return;
  }
  g_autoptr(GError) error = g_error_new(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL,
                                        "Nothing serves this request: %s", uri);
  webkit_uri_scheme_request_finish_error(request, error);
}

}  // namespace

void registerUriSchemes(WebKitWebContext* context) {
  static bool registered = false;
  // The flag is shared by all contexts: a second call does nothing, even with a different context.
  if (registered) {
    return;
  }
  registered = true;
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : kSchemes) {
    webkit_web_context_register_uri_scheme(context, scheme, handleRequest, nullptr, nullptr);
    // Without this WebKit would refuse cross-origin script requests to the scheme.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
}

}  // namespace mavrel
