#pragma once

typedef struct _WebKitWebContext WebKitWebContext;

namespace mavrel {

/// Registers the "qix" and "mvlfile" schemes with the web context, once per process. Their
/// requests go to the process's request interceptor; requests it does not take fail as an
/// unsupported scheme. Answers carry CORS headers, since file pages have the origin "null".
void registerUriSchemes(WebKitWebContext* context);

}  // namespace mavrel
