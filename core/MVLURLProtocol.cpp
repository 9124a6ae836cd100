#include "core/MVLURLProtocol.h"

#include <charconv>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/Log.h"
#include "base/RunLoop.h"
#include "core/MVLCommandQueue.h"
#include "core/MVLViewController.h"
#include "core/MVLWhitelist.h"
#include "host/PackageFiles.h"
#include "ports/PhotoLibrary.h"

namespace mavrel {
namespace {

constexpr std::string_view kExecPath = "/!qix_exec";

struct Registry {
  std::mutex lock;
  // Numbers to controllers; a controller is only touched on the main thread after it is looked up
  // again there, since it may unregister in between.
  std::unordered_map<std::int64_t, MVLViewController*> controllers;
  bool registered = false;
  // Taken at the first registration; requests on other threads hold it while they decide.
  std::shared_ptr<const MVLWhitelist> whitelist;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

std::shared_ptr<const MVLWhitelist> currentWhitelist() {
  auto& r = registry();
  const std::lock_guard guard(r.lock);
  return r.whitelist;
}

// A photo-library item, whole; 401 while the user keeps the app out of the library.
URLSchemeResponse assetResponse(const std::string& assetURL) {
  const auto library = photoLibrary();
  if (library->authorization() != MediaAuthorization::Granted) {
    return URLSchemeResponse::text(401, {});
  }
  const auto asset = library->find(assetURL);
  auto bytes = asset ? library->read(assetURL, 0) : std::nullopt;
  if (!bytes) {
    return URLSchemeResponse::text(404, {});
  }
  auto response = URLSchemeResponse::text(200, {});
  response.headers = {{"Content-Type", asset->mimeType}, {"Cache-Control", "no-store"}};
  response.body = std::move(*bytes);
  return response;
}

bool isRegistered(std::int64_t number) {
  auto& r = registry();
  const std::lock_guard guard(r.lock);
  return r.controllers.contains(number);
}

// Runs work on the main thread with the controller, if it is still registered by then.
void postToController(std::int64_t number, std::function<void(MVLViewController&)> work) {
  RunLoop::main().post([number, work = std::move(work)] {
    MVLViewController* controller = nullptr;
    {
      auto& r = registry();
      const std::lock_guard guard(r.lock);
      if (const auto found = r.controllers.find(number); found != r.controllers.end()) {
        controller = found->second;
      }
    }
    if (controller) {
      work(*controller);
    }
  });
}

std::optional<std::int64_t> leadingNumber(std::string_view text) {
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end == text.data()) {
    return std::nullopt;
  }
  return number;
}

// Only the host's own page may hand over a batch. The page's origin must be a real one: an opaque
// origin ("null", the origin of file pages) is shared by sandboxed frames and data documents, so
// it proves nothing about the sender.
bool comesFromHostPage(const URLSchemeRequest& request, const MVLViewController& controller) {
  const auto origin = request.header("origin");
  const WebView* webView = controller.webView();
  if (!origin || !webView || *origin == "null") {
    return false;
  }
  const auto page = Url::parse(webView->currentURL());
  return page && originOf(*page) == *origin;
}

}  // namespace

void MVLURLProtocol::registerViewController(MVLViewController& controller) {
  auto& r = registry();
  const std::lock_guard guard(r.lock);
  r.controllers.insert_or_assign(controller.identity(), &controller);
  if (r.registered) {
    return;
  }
  r.registered = true;
  if (const MVLWhitelist* whitelist = controller.whitelist()) {
    r.whitelist = std::make_shared<const MVLWhitelist>(*whitelist);
  } else {
    log("WARNING: NO whitelist has been set in MVLURLProtocol.");
  }
  // Last: requests are decided from here on, and they read the whitelist.
  setRequestInterceptor(&MVLURLProtocol::answerFor);
}

void MVLURLProtocol::unregisterViewController(const MVLViewController& controller) {
  auto& r = registry();
  const std::lock_guard guard(r.lock);
  r.controllers.erase(controller.identity());
}

void MVLURLProtocol::reset() {
  auto& r = registry();
  const std::lock_guard guard(r.lock);
  r.controllers.clear();
  r.registered = false;
  r.whitelist.reset();
  setRequestInterceptor({});
}

std::optional<std::int64_t> MVLURLProtocol::controllerNumberOf(const URLSchemeRequest& request) {
  std::optional<std::string> text = request.header("vc");
  if (!text) {
    if (const auto userAgent = request.header("user-agent")) {
      if (const auto open = userAgent->rfind('('); open != std::string::npos) {
        text = userAgent->substr(open + 1);
      }
    }
  }
  if (!text) {
    return std::nullopt;
  }
  const auto number = leadingNumber(*text);
  if (!number || !isRegistered(*number)) {
    return std::nullopt;
  }
  return number;
}

std::string MVLURLProtocol::originOf(const Url& url) {
  return mavrel::originOf(url);
}

bool MVLURLProtocol::canInitWithRequest(const URLSchemeRequest& request) {
  const Url& url = request.url;
  if (url.absoluteString().starts_with("assets-library://")) {
    return true;
  }
  const auto number = controllerNumberOf(request);
  if (!number) {
    return false;
  }
  if (url.path() == kExecPath) {
    const auto requestId = request.header("rc");
    if (!requestId) {
      log("!mavrel request missing rc header");
      return false;
    }
    if (const auto batch = request.header("cmds"); batch && !batch->empty()) {
      postToController(*number, [request, batch = *batch](MVLViewController& controller) {
        if (!comesFromHostPage(request, controller)) {
          logf("!mavrel request refused: commands from {} are not from the host's page",
               request.header("origin").value_or("an unknown origin"));
          return;
        }
        controller.commandQueue()->enqueueCommandBatch(batch);
        controller.commandQueue()->executePending();
      });
      return false;
    }
    const auto value = leadingNumber(*requestId).value_or(0);
    // A poke only makes the host fetch from its own page, so any sender may give one.
    postToController(*number, [value](MVLViewController& controller) {
      controller.commandQueue()->processXhrExecBridgePoke(value);
    });
    return true;
  }
  // The package's own pages load whatever the access origins say, as in the navigation policy:
  // an entry that governs every scheme ("*://host") must not shut the app out of itself.
  if (url.scheme() == kPackageScheme) {
    return false;
  }
  const auto whitelist = currentWhitelist();
  if (whitelist && whitelist->schemeIsAllowed(url.scheme())) {
    return !whitelist->URLIsAllowed(url);
  }
  return false;
}

URLSchemeResponse MVLURLProtocol::startLoading(const URLSchemeRequest& request) {
  if (request.url.path() == kExecPath) {
    return URLSchemeResponse::text(200, {});
  }
  if (request.url.absoluteString().starts_with("assets-library://")) {
    return assetResponse(request.url.absoluteString());
  }
  const auto whitelist = currentWhitelist();
  return URLSchemeResponse::text(
      401, whitelist ? whitelist->errorStringForURL(request.url) : std::string());
}

std::optional<URLSchemeResponse> MVLURLProtocol::answerFor(const URLSchemeRequest& request) {
  if (!canInitWithRequest(request)) {
    return std::nullopt;
  }
  return startLoading(request);
}

}  // namespace mavrel
