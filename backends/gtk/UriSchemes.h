#pragma once

typedef struct _WebKitWebContext WebKitWebContext;

namespace mavrel {

/// Registers the "qix", "mvlfile" and "mvlapp" (the package) schemes with the web context, once per
/// process. Their requests are answered by the process's request registry (`serveRequest`);
/// requests nothing serves fail as an unsupported scheme.
void registerUriSchemes(WebKitWebContext* context);

}  // namespace mavrel
