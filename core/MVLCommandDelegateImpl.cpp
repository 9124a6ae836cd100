/*
 * Carries plugin results and scripts to the page and answers what plugins ask about their host. A
 * result becomes a bridge call in sendPluginResult, evalJsHelper picks this moment or a later turn
 * of the main loop for it, and evalJsHelper2 hands it to the web view. What the page returns from
 * that evaluation is its next batch of commands, which goes back into the command queue. The
 * controller is a raw pointer that dispose() clears, so it is tested before use, webRoot() leaving
 * that to its callers; the queue is held weakly.
 */
#include "core/MVLCommandDelegateImpl.h"

#include "base/Log.h"
#include "base/RunLoop.h"
#include "base/Text.h"
#include "core/BinaryText.h"
#include "core/CollectionHelpers.h"
#include "core/JsonHelpers.h"
#include "core/MVLCommandQueue.h"
#include "core/MVLFileSystems.h"
#include "core/MVLPlugin.h"
#include "core/MVLViewController.h"
#include "host/PackageFiles.h"
#include "host/Platform.h"
#include "ports/BinaryEvaluation.h"

namespace mavrel {
namespace {

constexpr std::size_t kMaxCallbackIdLength = 100;

// The id goes between single quotes unescaped, so it must have passed isValidCallbackId first. The
// message is inserted raw as a script expression: id "File7", status number 1, message "ok" in
// double quotes and no kept callback give nativeCallback('File7',1,"ok",0).
std::string callbackScript(std::string_view callbackId, const MVLPluginResult& result,
                           std::string_view message) {
  return fmt::format("mavrel.require('mavrel/exec').nativeCallback('{}',{},{},{})", callbackId,
                     static_cast<std::int32_t>(result.status()), message,
                     result.keepCallback() ? 1 : 0);
}

// The result's argument that reads the bytes given beside the script: an ArrayBuffer, or the
// binary string the page library makes of them.
std::string bytesArgument(bool binaryText) {
  // The name after "bytes" stands unquoted: the page reads a variable there, so this text is a
  // script expression and not JSON.
  return fmt::format(R"({{"MVLType":"{}","bytes":{}}})",
                     binaryText ? "BinaryString" : "ArrayBuffer", kScriptBytesName);
}

// The script as text alone, as a view without bytes gets it.
std::string withBytesAsText(std::string script, std::span<const std::uint8_t> bytes,
                            bool binaryText) {
  const std::string argument = bytesArgument(binaryText);
  // The script must have been built with bytesArgument of the same flag, or the search fails and
  // replace throws. A valid callback id holds no quotes or braces, so the first match is the
  // message itself.
  const auto at = script.find(argument);
  // A binary string needs JSON escaping, while the base64 alphabet needs none: the bytes 1, 2, 3
  // become "AQID" between plain quotes.
  const std::string text = binaryText ? compactJSONText(Json(binaryTextAsUtf8(bytes)))
                                      : fmt::format(R"({{"MVLType":"ArrayBuffer","data":"{}"}})",
                                                    mvl_base64EncodedString(bytes));
  return script.replace(at, argument.size(), text);
}

}  // namespace

MVLCommandDelegateImpl::MVLCommandDelegateImpl(MVLViewController* viewController)
    : _viewController(viewController),
      _callbackIdPattern(Regex::compile("[^A-Za-z0-9._-]")),
      _commandQueue(viewController->commandQueue()) {
  // Without the pattern isValidCallbackId refuses every id, so no result reaches the page.
  if (!_callbackIdPattern) {
    log("Error: Couldn't initialize regex");
  }
}

std::optional<std::filesystem::path> MVLCommandDelegateImpl::pathForResource(
    std::string_view path) const {
  if (!_viewController) {
    return std::nullopt;
  }
  // Splits at the last slash: "img/a/../logo.png" gives the name "logo.png" and the folder
  // "img/a/..", which normalizes to "img/".
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::filesystem::path directory = _viewController->wwwFolderName();
  if (slash != std::string_view::npos) {
    // The page may name the path: it must stay inside the web content folder.
    const auto subfolder = std::filesystem::path(path.substr(0, slash)).lexically_normal();
    // After normalizing, a relative path that climbs out can only start with "..", so the first
    // element is enough to test. An absolute one must go too, since appending it would replace the
    // web folder instead of extending it.
    if (subfolder.is_absolute() || (!subfolder.empty() && *subfolder.begin() == "..")) {
      return std::nullopt;
    }
    directory /= subfolder;
  }
  // The name was cut off before the folder check, so a path ending in ".." has to be caught here;
  // "img/" leaves an empty name.
  if (name.empty() || name == "..") {
    return std::nullopt;
  }
  return _viewController->package().pathForResource(name, {}, directory.string());
}

MVLPlugin* MVLCommandDelegateImpl::getCommandInstance(std::string_view serviceName) {
  return _viewController ? _viewController->getCommandInstance(serviceName) : nullptr;
}

// The pattern matches one character outside the allowed set, so a hit means the id is bad: "File7"
// passes, "a'b" would end the quoted string in callbackScript and fails. A length of exactly 100
// still passes.
bool MVLCommandDelegateImpl::isValidCallbackId(std::string_view callbackId) const {
  return _callbackIdPattern && !callbackId.empty() && callbackId.size() <= kMaxCallbackIdLength &&
         !_callbackIdPattern->search(callbackId);
}

void MVLCommandDelegateImpl::sendPluginResult(const MVLPluginResult& result,
                                              std::string_view callbackId) {
  // This id would pass the check below; it is dropped without a log line.
  if (callbackId == "INVALID") {
    return;
  }
  if (!isValidCallbackId(callbackId)) {
    log("Invalid callback id received by sendPluginResult");
    return;
  }
  const auto& message = result.message();
  if (message && message->is_binary()) {
    // A binary result goes to the page as bytes where the web view can take them.
    const bool binaryText = isBinaryText(*message);
    // The bytes are copied into shared storage because the script may wait for a later turn, when
    // the caller's result may be gone.
    evalJsHelper({callbackScript(callbackId, result, bytesArgument(binaryText)),
                  std::make_shared<const Bytes>(message->get_binary()), binaryText});
    return;
  }
  evalJsHelper({callbackScript(callbackId, result, result.argumentsAsJSON())});
}

void MVLCommandDelegateImpl::evalJs(std::string_view js) {
  evalJsScheduledOnRunLoop(js, true);
}

void MVLCommandDelegateImpl::evalJsScheduledOnRunLoop(std::string_view js, bool scheduled) {
  // Doubled braces are literal ones for fmt. The script runs as the body of a function given to
  // the bridge, and an exception that gets out is logged in the page.
  std::string wrapped = fmt::format(
      "try{{mavrel.require('mavrel/exec').nativeEvalAndFetch(function(){{{}}})}}catch(e){{"
      "console.log('exeption nativeEvalAndFetch : '+e);}};",
      js);
  if (scheduled) {
    evalJsHelper({std::move(wrapped)});
  } else {
    // Goes straight to the web view, past the thread check and the delay flag of evalJsHelper.
    evalJsHelper2({std::move(wrapped)});
  }
}

void MVLCommandDelegateImpl::evalJsHelper(PageScript js) {
  // Workers never look at the queue or the delay flag: both belong to the main thread.
  if (RunLoop::main().isMainThread() && !_delayResponses) {
    // While a command runs, evaluating at once is fine for order: commands the page hands back are
    // queued, and the loop already running in executePending takes them up.
    const auto queue = _commandQueue.lock();
    if (queue && queue->currentlyExecuting()) {
      evalJsHelper2(std::move(js));
      return;
    }
  }
  // Only a weak reference travels with the post, so a script whose delegate has gone by then is
  // dropped.
  RunLoop::main().post([weak = weak_from_this(), js = std::move(js)]() mutable {
    if (const auto self = weak.lock()) {
      self->evalJsHelper2(std::move(js));
    }
  });
}

void MVLCommandDelegateImpl::evalJsHelper2(PageScript js) {
  // Looked up at the time of evaluation, since the host may have been disposed of while the script
  // waited.
  WebView* webView = _viewController ? _viewController->webView() : nullptr;
  if (!webView) {
    return;
  }
  // The answer is queued before the run is asked for. If a command is being executed,
  // executePending returns at once and the outer run reaches the new batch in its turn.
  auto fetched = [weak = _commandQueue](std::string answer) {
    if (const auto queue = weak.lock()) {
      queue->enqueueCommandBatch(std::move(answer));
      queue->executePending();
    }
  };
  if (!js.bytes) {
    webView->evaluate(js.text, std::move(fetched));
    return;
  }
  // Shares the bytes and converts them only when called, so a view that takes bytes is spared the
  // base64 or JSON text.
  auto asText = [text = js.text, bytes = js.bytes, binaryText = js.binaryText] {
    return withBytesAsText(text, *bytes, binaryText);
  };
  auto* binary = dynamic_cast<BinaryEvaluation*>(webView);
  // The callback is passed as a copy here, because a false return means the text form below still
  // needs it.
  if (!binary || !binary->evaluateWithBytes(js.text, js.bytes, asText, fetched)) {
    webView->evaluate(asText(), std::move(fetched));
  }
}

void MVLCommandDelegateImpl::flushCommandQueueWithDelayedJs() {
  // A command may destroy the host, and the host owns this delegate.
  const auto self = shared_from_this();
  // While this is set, evalJsHelper posts main-thread scripts even though a command is executing.
  // The posted scripts run on later turns, after the flag is cleared.
  _delayResponses = true;
  if (const auto queue = _commandQueue.lock()) {
    queue->executePending();
  }
  _delayResponses = false;
}

void MVLCommandDelegateImpl::runInBackground(std::function<void()> work) {
  RunLoop::main().runInBackground(std::move(work));
}

std::string MVLCommandDelegateImpl::userAgent() const {
  return _viewController ? _viewController->userAgent() : std::string();
}

bool MVLCommandDelegateImpl::URLIsWhitelisted(const Url& url) const {
  const MVLWhitelist* whitelist = _viewController ? _viewController->whitelist() : nullptr;
  // The list is asked about the whole URL only when it covers the scheme; other schemes, or a
  // missing list, give true.
  if (whitelist && whitelist->schemeIsAllowed(url.scheme())) {
    return whitelist->URLIsAllowed(url, false);
  }
  return true;
}

const Settings& MVLCommandDelegateImpl::settings() const {
  // Static, so the reference handed out once the host has gone stays valid.
  static const Settings none;
  return _viewController ? _viewController->settings() : none;
}

std::optional<std::filesystem::path> MVLCommandDelegateImpl::packageRoot() const {
  if (!_viewController) {
    return std::nullopt;
  }
  return _viewController->package().root();
}

Json MVLCommandDelegateImpl::infoDictionaryValue(std::string_view key) const {
  if (!_viewController) {
    return nullptr;
  }
  const Json& info = _viewController->package().infoDictionary();
  const auto found = info.find(key);
  // An absent key and a key holding null look the same to the caller.
  return found == info.end() ? Json(nullptr) : *found;
}

void MVLCommandDelegateImpl::runOnMainThread(std::function<void()> work) {
  // Posts even when called on the main thread, so the work never runs inside the caller.
  RunLoop::main().post(std::move(work));
}

const AppDirectories& MVLCommandDelegateImpl::directories() const {
  // This and the other platform getters do not go through the controller, so they keep answering
  // after dispose().
  return currentPlatform().directories();
}

Screens& MVLCommandDelegateImpl::screens() {
  return currentPlatform().screens();
}

ScreenAnswers& MVLCommandDelegateImpl::screenAnswers() {
  return currentPlatform().devices();
}

bool MVLCommandDelegateImpl::openExternally(const Url& url) {
  return currentPlatform().openExternally(url);
}

const MVLFileSystems* MVLCommandDelegateImpl::fileSystems() {
  // Asking may create the file plugin, as any first use of a service name does.
  const MVLPlugin* files = getCommandInstance("File");
  return files ? files->servedFileSystems() : nullptr;
}

std::filesystem::path MVLCommandDelegateImpl::webRoot() const {
  // Dereferences the controller unchecked; both callers test it first.
  return std::filesystem::absolute(_viewController->package().root() /
                                   _viewController->wwwFolderName());
}

bool MVLCommandDelegateImpl::isPackagePage(const Url& url) const {
  if (!_viewController) {
    return false;
  }
  const auto& identifier = _viewController->package().identifier();
  if (url.scheme() == kPackageScheme) {
    // Host names ignore case, so the URL's host is lowercased before the comparison.
    return asciiLowercase(url.host()) == packageHost(identifier);
  }
  if (!url.isFileURL()) {
    return false;
  }
  // A file of the package is one of its pages only where the backend loads pages from their
  // files; where it serves them from an origin of their own, the file's page would be none of
  // the app's.
  const auto root = webRoot();
  const std::filesystem::path file = url.filePath();
  // A URL from the platform means it serves this file from an origin, so the file URL itself is no
  // page of the app.
  if (currentPlatform().packageURL(identifier, root, file)) {
    return false;
  }
  // Opened beneath the web folder, so neither ".." nor a link leads out of it.
  const auto inPackage = packageURL(identifier, root, file);
  // The file is mapped to a package URL and back, and both steps must succeed. The namespace is
  // spelled out because the member function of the same name would hide the free one.
  return inPackage && mavrel::packageFileURL(identifier, root, *inPackage);
}

std::optional<Url> MVLCommandDelegateImpl::packageFileURL(const Url& url) const {
  if (!_viewController) {
    return std::nullopt;
  }
  return mavrel::packageFileURL(_viewController->package().identifier(), webRoot(), url);
}

std::unique_ptr<WebView> MVLCommandDelegateImpl::createBrowserWebView() {
  return currentPlatform().createBrowserWebView();
}

void MVLCommandDelegateImpl::deleteCookies(bool sessionOnly, std::function<void()> done) {
  currentPlatform().deleteCookies(sessionOnly, std::move(done));
}

void MVLCommandDelegateImpl::setEnabledAutorotation(std::optional<bool> enabled) {
  if (_viewController) {
    // No value means the controller's own default, not "off".
    _viewController->setEnabledAutorotation(
        enabled.value_or(_viewController->shouldAutorotateDefaultValue()));
  }
}

MVLScreenOrientationDelegate* MVLCommandDelegateImpl::orientationDelegate() {
  return _viewController;
}

}  // namespace mavrel
