/*
 * Bridges WebKit's custom URI schemes to the host's request registry. Once the schemes are
 * registered, WebKit calls handleRequest for each load; it parses the URL, turns the WebKit
 * request into a URLSchemeRequest and asks serveRequest. An answer goes back as a stream with
 * status and headers, while an unparsable URL or an unserved request ends in a network error. Each
 * path finishes the request exactly once.
 */
#include "backends/gtk/UriSchemes.h"

#include <filesystem>

#include <webkit/webkit.h>

#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "host/RequestServing.h"

namespace mavrel {
namespace {

constexpr const char* kSchemes[] = {"qix", "mvlfile", "mvlapp"};

URLSchemeRequest requestOf(WebKitURISchemeRequest* request, const Url& url) {
  URLSchemeRequest served{url, "GET", {}, std::nullopt, std::nullopt};
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  served.method = method ? method : "GET";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
      // Lowercasing makes later lookups independent of how the sender spelled the name; if a name
      // occurs twice, the last value wins.
      g_autofree char* lower = g_ascii_strdown(name, -1);
      served.headers.insert_or_assign(lower, value ? value : "");
    }
  }
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    // URI is null before content has begun loading.
    if (const char* page = webkit_web_view_get_uri(view)) {
      served.pageURL = Url::parse(page);
    }
  }
  return served;
}

/// Answers with what the request registry says; files are streamed, not read into memory.
void finish(WebKitURISchemeRequest* request, const URLSchemeResponse& answer) {
  GObjectPtr<GInputStream> stream;
  gint64 length = static_cast<gint64>(answer.body.size());
  if (answer.file) {
    const GObjectPtr<GFile> file(g_file_new_for_path(answer.file->c_str()));
    g_autoptr(GError) error = nullptr;
    stream = GObjectPtr<GInputStream>(G_INPUT_STREAM(g_file_read(file.get(), nullptr, &error)));
    std::error_code sizeError;
    length = static_cast<gint64>(std::filesystem::file_size(*answer.file, sizeError));
    // The file can vanish or be unreadable by now. Resetting `file` sends the nested call down the
    // in-memory branch, so it recurses one level at most and keeps the answer's headers and body
    // under status 404.
    if (!stream || sizeError) {
      URLSchemeResponse missing = answer;
      missing.status = 404;
      missing.file.reset();
      finish(request, missing);
      return;
    }
  } else {
    // The stream may be read after `answer` is gone, so it gets its own copy of the body, which
    // g_free releases.
    stream = GObjectPtr<GInputStream>(g_memory_input_stream_new_from_data(
        g_memdup2(answer.body.data(), answer.body.size()), length, g_free));
  }
  const GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
  // Setting headers replaces the content type, so it travels among them.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  // The response takes ownership of `headers`, so they are not freed here.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void handleRequest(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // A null URI is parsed as an empty string, so parsing decides the outcome for both.
  const auto url = Url::parse(uri ? uri : "");
  if (!url) {
    g_autoptr(GError) error = g_error_new(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FAILED,
                                          "Not a URL: %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    return;
  }
  if (const auto answer = serveRequest(requestOf(request, *url))) {
    finish(request, *answer);
    return;
  }
  g_autoptr(GError) error = g_error_new(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL,
                                        "Nothing serves this request: %s", uri);
  webkit_uri_scheme_request_finish_error(request, error);
}

}  // namespace

void registerUriSchemes(WebKitWebContext* context) {
  // The flag belongs to the process, not to the context: a later call with a different context
  // registers nothing on it.
  static bool registered = false;
  if (registered) {
    return;
  }
  registered = true;
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : kSchemes) {
    webkit_web_context_register_uri_scheme(context, scheme, handleRequest, nullptr, nullptr);
    // Without this, WebKit would refuse cross-origin requests, such as a fetch from another
    // scheme's page, before they reach the handler.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
}

}  // namespace mavrel
