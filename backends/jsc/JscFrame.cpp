/*
 * Runs one document's scripts in a JavaScriptCore context, with the prelude's environment in place
 * of a rendered page. Page code calls C++ through the static on... natives, and C++ calls back
 * through hooks the prelude returns. load() installs both, publishes the location, runs the markup
 * in order and posts a completion check. Child frames and inserted scripts load on later run loop
 * turns, where tasks hold weak pointers and test _detached. _blockingLoads counts what still holds
 * back "complete", and a finished child reports to its parent.
 */
#include "backends/jsc/JscFrame.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "backends/jsc/JscRequests.h"
#include "backends/jsc/JscResources.h"
#include "backends/jsc/JscWebView.h"
#include "backends/jsc/PagePrelude.h"
#include "base/Json.h"
#include "base/Log.h"
#include "base/RunLoop.h"
#include "host/Platform.h"

namespace mavrel {
namespace {

JSCVirtualMachine* sharedMachine() {
  // One machine for every document of the main thread, so the prelude is compiled once. Never
  // released: documents may outlive any owner we could give it, up to the end of the process.
  static JSCVirtualMachine* machine = jsc_virtual_machine_new();
  return machine;
}

std::string describe(JSCException* exception) {
  const char* name = jsc_exception_get_name(exception);
  const char* message = jsc_exception_get_message(exception);
  if (name && *name) {
    return fmt::format("{}: {}", name, message ? message : "");
  }
  return message ? message : "exception";
}

// A POSIX name becomes a language tag, so de_DE gives de-DE; an empty, C or POSIX locale gives
// en-US.
std::string pageLanguage() {
  std::string language = machineLocaleIdentifier();
  if (language.empty() || language == "C" || language == "POSIX") {
    return "en-US";
  }
  std::replace(language.begin(), language.end(), '_', '-');
  return language;
}

// A missing or empty type counts as classic. Otherwise the match is exact, so "module" and data
// types such as "application/json" are skipped.
bool isClassicScript(const MarkupElement& script) {
  const std::string* type = script.attribute("type");
  if (!type || type->empty()) {
    return true;
  }
  static constexpr std::string_view kTypes[] = {"text/javascript", "application/javascript",
                                                "text/ecmascript", "application/ecmascript",
                                                "application/x-javascript"};
  return std::find(std::begin(kTypes), std::end(kTypes), *type) != std::end(kTypes);
}

std::string attributesJSON(const MarkupElement& element) {
  nlohmann::json attributes = nlohmann::json::object();
  for (const auto& [name, value] : element.attributes) {
    attributes[name] = value;
  }
  return jsonText(attributes);
}

// Frames leave on a later turn: their script or a native of theirs may still be on the stack.
void releaseLater(std::shared_ptr<JscFrame> frame) {
  // The empty task just holds the reference; the frame can be destroyed once the run loop drops
  // the task.
  RunLoop::main().post([frame = std::move(frame)] {});
}

}  // namespace

JscFrame::JscFrame(JscWebView& view, JscFrame* parent, int frameKey, Url url)
    : _view(view), _parent(parent), _frameKey(frameKey), _url(std::move(url)) {}

JscFrame::~JscFrame() = default;

// Marks the whole subtree but frees nothing. Tasks already posted stay queued and return when they
// see the flag.
void JscFrame::detach() {
  _detached = true;
  for (auto& [key, child] : _children) {
    child->detach();
  }
}

void JscFrame::stopLoading() {
  // Claiming completion keeps maybeComplete from reporting a finish later, and beginBlockingLoad
  // from counting new loads.
  _complete = true;
  for (auto& [key, child] : _children) {
    child->stopLoading();
  }
}

void JscFrame::load(std::string_view html) {
  // The order below is fixed: the hooks come from installEnvironment, publishLocation needs its
  // hook, and the scripts need both. The frame must already be owned by a shared_ptr, or the weak
  // pointers handed to tasks would be empty.
  _context = GObjectPtr(jsc_context_new_with_virtual_machine(sharedMachine()));
  installEnvironment();
  publishLocation();
  runMarkup(html);
  _scriptsDone = true;
  callHook(_lifecycleHook.get(), G_TYPE_STRING, "interactive");
  // Posting the check lets work queued by the scripts and the "interactive" listeners run first.
  RunLoop::main().post([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->maybeComplete();
    }
  });
}

// Returns the result as text. Undefined, null and a thrown exception all give an empty string,
// which the caller cannot tell from a script that returned "".
std::string JscFrame::evaluate(std::string_view script) {
  if (!_context || script.empty()) {
    return {};
  }
  GObjectPtr<JSCValue> value = callBridgeCallback(script);
  if (!value) {
    value = GObjectPtr<JSCValue>(
        jsc_context_evaluate(_context.get(), script.data(), static_cast<gssize>(script.size())));
  }
  if (reportException() || !value || jsc_value_is_undefined(value.get()) ||
      jsc_value_is_null(value.get())) {
    return {};
  }
  // Converting an object may run its own toString, which can throw, hence the second exception
  // check.
  g_autofree char* text = jsc_value_to_string(value.get());
  if (reportException() || !text) {
    return {};
  }
  return text;
}

GObjectPtr<JSCValue> JscFrame::callBridgeCallback(std::string_view script) {
  // The host's result scripts differ only in their data, and compiling each one costs more than
  // the rest of a round trip. "mavrel.require('mavrel/exec').nativeCallback('id',status,json,keep)"
  // is therefore made as the very same call without compiling; anything else is evaluated.
  constexpr std::string_view kPrefix = "mavrel.require('mavrel/exec').nativeCallback('";
  // Eight characters is the shortest usable tail: ',1,2,0) with an empty id.
  if (!script.starts_with(kPrefix) || !script.ends_with(")") ||
      script.size() < kPrefix.size() + 8) {
    return {};
  }
  // With the prefix and the closing parenthesis removed, Echo7',1,{"a":[1,2]},0 splits into id
  // Echo7, status 1, the JSON and keep 0. Searching for the status comma from the front and the
  // keep comma from the back leaves commas inside the JSON alone.
  std::string_view rest = script.substr(kPrefix.size(), script.size() - kPrefix.size() - 1);
  const auto idEnd = rest.find("',");
  if (idEnd == std::string_view::npos) {
    return {};
  }
  const std::string callbackId(rest.substr(0, idEnd));
  // These characters mean the same inside and outside a JavaScript string literal. An id with,
  // say, a backslash would need unescaping, so it goes to the evaluator.
  const bool plainId = std::all_of(callbackId.begin(), callbackId.end(), [](char c) {
    return g_ascii_isalnum(c) || c == '.' || c == '_' || c == '-';
  });
  rest.remove_prefix(idEnd + 2);
  const auto statusEnd = rest.find(',');
  const auto keepStart = rest.rfind(',');
  if (!plainId || statusEnd == std::string_view::npos || keepStart <= statusEnd ||
      (rest.substr(keepStart + 1) != "0" && rest.substr(keepStart + 1) != "1")) {
    return {};
  }
  int status = 0;
  const auto statusText = rest.substr(0, statusEnd);
  if (std::from_chars(statusText.data(), statusText.data() + statusText.size(), status).ec !=
      std::errc()) {
    return {};
  }
  const std::string json(rest.substr(statusEnd + 1, keepStart - statusEnd - 1));
  GObjectPtr<JSCValue> message(jsc_value_new_from_json(_context.get(), json.c_str()));
  GObjectPtr<JSCValue> mavrel(jsc_context_get_value(_context.get(), "mavrel"));
  // Nothing has been called yet, so an empty result is still free to send evaluate() down the
  // compiling path. The exception is cleared first so that it is not blamed on that run.
  if (!message || jsc_context_get_exception(_context.get()) || !mavrel ||
      !jsc_value_is_object(mavrel.get())) {
    jsc_context_clear_exception(_context.get());
    return {};
  }
  GObjectPtr<JSCValue> exec(jsc_value_object_invoke_method(mavrel.get(), "require", G_TYPE_STRING,
                                                           "mavrel/exec", G_TYPE_NONE));
  // require has already run, so falling back would run it a second time. An undefined value,
  // unlike an empty pointer, tells evaluate() that the call was made, and evaluate() then reports
  // the pending exception.
  if (!exec || !jsc_value_is_object(exec.get())) {
    return GObjectPtr<JSCValue>(jsc_value_new_undefined(_context.get()));
  }
  return GObjectPtr<JSCValue>(jsc_value_object_invoke_method(
      exec.get(), "nativeCallback", G_TYPE_STRING, callbackId.c_str(), G_TYPE_INT, status,
      JSC_TYPE_VALUE, message.get(), G_TYPE_INT, rest.back() == '1' ? 1 : 0, G_TYPE_NONE));
}

void JscFrame::installEnvironment() {
  JSCContext* context = _context.get();
  // The prelude evaluates to a function that takes this object and the configuration and returns
  // an object of hooks.
  const GObjectPtr<JSCValue> natives(jsc_value_new_object(context, nullptr, nullptr));
  defineNative(natives.get(), "log", G_CALLBACK(onLog), {G_TYPE_INT, JSC_TYPE_VALUE});
  defineNative(natives.get(), "setTimer", G_CALLBACK(onSetTimer), {G_TYPE_INT, G_TYPE_DOUBLE});
  defineNative(natives.get(), "navigate", G_CALLBACK(onNavigate), {G_TYPE_STRING, G_TYPE_BOOLEAN});
  defineNative(natives.get(), "reload", G_CALLBACK(onReload), {});
  defineNative(natives.get(), "close", G_CALLBACK(onClose), {});
  defineNative(natives.get(), "navigateFrame", G_CALLBACK(onNavigateFrame),
               {G_TYPE_INT, G_TYPE_STRING});
  defineNative(natives.get(), "removeFrame", G_CALLBACK(onRemoveFrame), {G_TYPE_INT});
  defineNative(natives.get(), "loadScript", G_CALLBACK(onLoadScript), {G_TYPE_INT, G_TYPE_STRING});
  defineNative(natives.get(), "request", G_CALLBACK(onRequest),
               {G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_BOOLEAN}, JSC_TYPE_VALUE);
  // Subframes, and views without a messenger, do not get these two natives at all.
  if (isTop() && _view.offersMessenger()) {
    defineNative(natives.get(), "postMessage", G_CALLBACK(onPostMessage), {JSC_TYPE_VALUE});
    defineNative(natives.get(), "deviceReady", G_CALLBACK(onDeviceReady), {});
  }

  const std::string_view prelude = pagePrelude();
  const GObjectPtr<JSCValue> environment(jsc_context_evaluate_with_source_uri(
      context, prelude.data(), static_cast<gssize>(prelude.size()), "mavrel:prelude.js", 1));
  const std::string config = jsonText(nlohmann::json{{"userAgent", _view.userAgentForLoads()},
                                                     {"language", pageLanguage()},
                                                     {"platform", "Linux " + machineModel()}});
  const GObjectPtr<JSCValue> configValue(jsc_value_new_from_json(context, config.c_str()));
  const GObjectPtr<JSCValue> hooks(jsc_value_function_call(environment.get(), JSC_TYPE_VALUE,
                                                           natives.get(), JSC_TYPE_VALUE,
                                                           configValue.get(), G_TYPE_NONE));
  // Leaving here keeps the hooks empty, and callHook skips an empty hook.
  if (reportException(" in the page environment")) {
    return;
  }
  // A property that is missing or not a function is stored as an empty pointer, so callers need no
  // check of their own.
  const auto hook = [&](const char* name) {
    GObjectPtr<JSCValue> function(jsc_value_object_get_property(hooks.get(), name));
    return function && jsc_value_is_function(function.get()) ? std::move(function)
                                                             : GObjectPtr<JSCValue>();
  };
  _timerHook = hook("timer");
  _locationHook = hook("location");
  _hashChangeHook = hook("hashChange");
  _lifecycleHook = hook("lifecycle");
  _parsedHook = hook("parsed");
  _scriptDoneHook = hook("scriptDone");
  _scriptLoadedHook = hook("scriptLoaded");
  _frameLoadedHook = hook("frameLoaded");
}

// JavaScriptCore passes the user data last, which is why each native ends with a JscFrame*
// parameter. The listed types must match the callback's other parameters in number and order,
// since G_CALLBACK erases the signature.
void JscFrame::defineNative(JSCValue* natives, const char* name, GCallback callback,
                            std::initializer_list<GType> parameters, GType returnType) {
  std::vector<GType> types(parameters);
  // The frame outlives its context, and nothing runs in a context once its frame is gone, so the
  // natives can hold the frame itself.
  const GObjectPtr<JSCValue> function(
      jsc_value_new_functionv(_context.get(), name, callback, this, nullptr, returnType,
                              static_cast<guint>(types.size()), types.data()));
  jsc_value_object_set_property(natives, name, function.get());
}

// The arguments are pairs of a GType and a value, passed through a C variadic call that
// G_TYPE_NONE ends. Strings must therefore be passed as const char*. The hook's result is dropped,
// and an exception is logged without stopping the caller.
template <typename... Args>
void JscFrame::callHook(JSCValue* hook, Args... args) {
  if (!hook) {
    return;
  }
  const GObjectPtr<JSCValue> result(jsc_value_function_call(hook, args..., G_TYPE_NONE));
  reportException();
}

// Logs and clears the pending exception and tells whether there was one. Clearing it keeps the
// next call from being blamed for it; the text is taken first because the exception belongs to the
// context.
bool JscFrame::reportException(std::string_view where) {
  JSCException* exception = _context ? jsc_context_get_exception(_context.get()) : nullptr;
  if (!exception) {
    return false;
  }
  log(fmt::format("[page] ERROR: {}{}", oneLine(describe(exception)), where));
  jsc_context_clear_exception(_context.get());
  return true;
}

void JscFrame::publishLocation() {
  const std::string port = _url.port() ? std::to_string(*_url.port()) : std::string();
  const std::string host = port.empty() ? _url.host() : _url.host() + ":" + port;
  const std::string protocol = _url.scheme() + ":";
  const std::string search = _url.query() ? "?" + *_url.query() : std::string();
  const std::string hash =
      _url.fragment() && !_url.fragment()->empty() ? "#" + *_url.fragment() : std::string();
  std::string origin = "null";
  if (_url.isFileURL()) {
    origin = "file://";
  } else if (!_url.host().empty()) {
    origin = protocol + "//" + host;
  }
  callHook(_locationHook.get(), G_TYPE_STRING, _url.absoluteString().c_str(), G_TYPE_STRING,
           protocol.c_str(), G_TYPE_STRING, host.c_str(), G_TYPE_STRING, _url.host().c_str(),
           G_TYPE_STRING, port.c_str(), G_TYPE_STRING, _url.path().c_str(), G_TYPE_STRING,
           search.c_str(), G_TYPE_STRING, hash.c_str(), G_TYPE_STRING, origin.c_str());
}

void JscFrame::runMarkup(std::string_view html) {
  for (const MarkupElement& element : scanMarkup(html)) {
    // An earlier script may have got this frame removed or replaced; the rest of its markup then
    // must not run.
    if (_detached) {
      return;
    }
    if (element.tag != "script") {
      callHook(_parsedHook.get(), G_TYPE_STRING, element.tag.c_str(), G_TYPE_STRING,
               attributesJSON(element).c_str());
      continue;
    }
    if (!isClassicScript(element)) {
      // The type can be dereferenced because a script without one counts as classic.
      logf("[page] WARN: script of type \"{}\" skipped: only classic scripts run headless",
           *element.attribute("type"));
      continue;
    }
    callHook(_parsedHook.get(), G_TYPE_STRING, "script", G_TYPE_STRING,
             attributesJSON(element).c_str());
    // A src attribute wins over inline text. The fetch completes before the loop goes on, so
    // scripts run in document order.
    if (const std::string* src = element.attribute("src")) {
      const auto url = Url::resolve(_url, *src);
      // An unresolvable src becomes a Resource with an error, so the branch that dereferences
      // `url` is not reached without one.
      Resource script = url ? fetchResource(*url) : Resource{{}, unsupportedURLError(_url)};
      if (script.error) {
        logf("[page] ERROR: cannot load script \"{}\": {}", *src, script.error->description);
      } else {
        runScript(script.text, url->absoluteString(), 1);
      }
    } else {
      // Passing the element's line makes reported errors point into the HTML source instead of
      // counting from the start of the script.
      runScript(element.text, _url.absoluteString(), element.line);
    }
    callHook(_scriptDoneHook.get());
  }
}

void JscFrame::runScript(std::string_view code, const std::string& sourceURL, int line) {
  const GObjectPtr<JSCValue> result(jsc_context_evaluate_with_source_uri(
      _context.get(), code.data(), static_cast<gssize>(code.size()), sourceURL.c_str(),
      static_cast<guint>(line)));
  JSCException* exception = jsc_context_get_exception(_context.get());
  if (!exception) {
    return;
  }
  // The URI and line are read before reportException clears the exception they belong to.
  const char* uri = jsc_exception_get_source_uri(exception);
  reportException(
      fmt::format(" at {}:{}", uri ? uri : sourceURL, jsc_exception_get_line_number(exception)));
}

void JscFrame::fireTimer(int id) {
  callHook(_timerHook.get(), G_TYPE_INT, id);
}

void JscFrame::onLog(int level, JSCValue* text, JscFrame*) {
  const auto index = static_cast<std::size_t>(std::clamp(level, 0, 5));
  // Read with its length: a C string would end the message at its first NUL.
  g_autoptr(GBytes) bytes = text ? jsc_value_to_string_as_bytes(text) : nullptr;
  gsize size = 0;
  const auto* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
  log(fmt::format("[page] {}{}", pageConsolePrefix(index),
                  oneLine(data ? std::string_view(data, size) : std::string_view())));
}

void JscFrame::onSetTimer(int id, double delay, JscFrame* self) {
  const auto milliseconds =
      std::chrono::milliseconds(static_cast<long>(std::clamp(delay, 0.0, 2147483647.0)));
  // The task does not keep the frame alive, and a timer that comes due after the frame has been
  // detached does nothing.
  RunLoop::main().postDelayed(milliseconds, [weak = self->weak_from_this(), id] {
    if (auto frame = weak.lock(); frame && !frame->_detached) {
      frame->fireTimer(id);
    }
  });
}

void JscFrame::onNavigate(const char* text, gboolean replace, JscFrame* self) {
  if (self->_detached) {
    return;
  }
  const auto target = Url::resolve(self->_url, text ? text : "");
  if (!target) {
    logf("[page] ERROR: cannot navigate to \"{}\": not a URL", oneLine(text ? text : ""));
    return;
  }
  // A target that differs only in its fragment changes the hash without loading. From p.html, "#b"
  // takes this path, while "p.html" without a fragment is a full navigation.
  if (target->fragment() && target->withoutFragment() == self->_url.withoutFragment()) {
    self->changeHash(*target);
    return;
  }
  if (self->isTop()) {
    self->_view.navigateFromPage(
        *target, NavigationType::LinkClicked,
        replace ? JscWebView::HistoryStep::Replace : JscWebView::HistoryStep::Push);
    return;
  }
  self->navigateSelfLater(*target, NavigationType::LinkClicked);
}

void JscFrame::onReload(JscFrame* self) {
  if (self->_detached) {
    return;
  }
  if (self->isTop()) {
    self->_view.navigateFromPage(self->_url, NavigationType::Reload, JscWebView::HistoryStep::Keep);
    return;
  }
  self->navigateSelfLater(self->_url, NavigationType::Reload);
}

void JscFrame::onClose(JscFrame* self) {
  if (!self->_detached && self->isTop()) {
    self->_view.requestClose();
  }
}

void JscFrame::onNavigateFrame(int frameKey, const char* text, JscFrame* self) {
  if (self->_detached) {
    return;
  }
  const auto url = Url::resolve(self->_url, text ? text : "");
  if (!url) {
    logf("[page] ERROR: cannot load frame \"{}\": not a URL", oneLine(text ? text : ""));
    return;
  }
  // The key is recorded now but the load is posted. If the page removes the frame in between,
  // onRemoveFrame erases the key and navigateChild gives up.
  self->_attachedFrames.insert(frameKey);
  // Counted before posting, so the document cannot complete while the load is still queued.
  const bool blocking = self->beginBlockingLoad();
  const bool initiatedByMainFrame = self->isTop();
  RunLoop::main().post([weak = self->weak_from_this(), frameKey, url = *url, initiatedByMainFrame,
                        blocking] {
    if (auto frame = weak.lock(); frame && !frame->_detached) {
      frame->navigateChild(frameKey, url, NavigationType::Other, initiatedByMainFrame, blocking);
    }
  });
}

void JscFrame::onRemoveFrame(int frameKey, JscFrame* self) {
  self->_attachedFrames.erase(frameKey);
  const auto child = self->_children.find(frameKey);
  // A load that is still queued has no child yet; navigateChild settles its count when it finds
  // the key gone.
  if (child == self->_children.end()) {
    return;
  }
  std::shared_ptr<JscFrame> removed = std::move(child->second);
  // The child leaves the map before settleChild, which may complete this document and run page
  // listeners. The exchange of _blocksParent makes sure its load is settled once.
  self->_children.erase(child);
  removed->detach();
  self->settleChild(std::exchange(removed->_blocksParent, false));
  releaseLater(std::move(removed));
}

void JscFrame::onLoadScript(int scriptKey, const char* text, JscFrame* self) {
  if (self->_detached) {
    return;
  }
  const auto url = Url::resolve(self->_url, text ? text : "");
  const bool blocking = self->beginBlockingLoad();
  // The optional URL is captured unchecked, so a bad address also reaches the page as a failed
  // load on a later turn.
  RunLoop::main().post([weak = self->weak_from_this(), scriptKey, url, blocking,
                        src = std::string(text ? text : "")] {
    auto frame = weak.lock();
    if (!frame || frame->_detached) {
      return;
    }
    Resource script = url ? fetchResource(*url) : Resource{{}, unsupportedURLError(frame->_url)};
    if (script.error) {
      logf("[page] ERROR: cannot load script \"{}\": {}", oneLine(src), script.error->description);
    } else {
      frame->runScript(script.text, url->absoluteString(), 1);
    }
    frame->callHook(frame->_scriptLoadedHook.get(), G_TYPE_INT, scriptKey, G_TYPE_BOOLEAN,
                    script.error ? FALSE : TRUE);
    // Settled after the hook, so the script's own load or error listeners run before the
    // document's "load", and loads they start are counted in time.
    frame->settleChild(blocking);
  });
}

void JscFrame::onPostMessage(JSCValue* message, JscFrame* self) {
  // A string travels as it is, without quotes, and other values as JSON: 'hi' arrives as hi and
  // {a: 1} as {"a":1}.
  g_autofree char* text =
      jsc_value_is_string(message) ? jsc_value_to_string(message) : jsc_value_to_json(message, 0);
  self->_view.deliverMessage(self->weak_from_this(), text ? text : "");
}

void JscFrame::onDeviceReady(JscFrame* self) {
  if (!self->_detached) {
    currentPlatform().devices().deviceReady();
  }
}

// Answers synchronously. Failures come back as an object with an "error" field, not as an
// exception, and the caller receives ownership of the returned value.
JSCValue* JscFrame::onRequest(const char* method, const char* text, const char* headers,
                              gboolean cors, JscFrame* self) {
  const auto answer = [self](const Json& json) {
    return jsc_value_new_from_json(self->_context.get(), jsonText(json).c_str());
  };
  const auto url = Url::resolve(self->_url, text ? text : "");
  if (self->_detached || !url) {
    return answer(Json{{"error", fmt::format("not a URL: {}", oneLine(text ? text : ""))}});
  }
  if (!self->_view.reachesHost() && url->scheme() != "data") {
    // An open-web page has no network here, and the host's own schemes are not its to reach.
    return answer(Json{{"error", fmt::format("{} is not reachable from this page",
                                             oneLine(url->absoluteString()))}});
  }
  PageRequest request;
  request.method = method && *method ? method : "GET";
  request.url = *url;
  // Parsing without exceptions turns malformed text into a discarded value, which is not an object
  // and so becomes an empty header set.
  request.headers = Json::parse(headers ? headers : "", nullptr, false);
  if (!request.headers.is_object()) {
    request.headers = Json::object();
  }
  request.mode = cors ? RequestMode::Cors : RequestMode::NoCors;
  request.documentURL = self->_url;
  request.pageURL = self->_view.topURL();
  request.userAgent = self->_view.userAgentForLoads();
  return answer(answerPageRequest(request));
}

// Returns whether the load was counted. The caller must pass that result to settleChild once: a
// lost one keeps the document from completing, and a repeated one completes it early. Loads begun
// after completion are not counted.
bool JscFrame::beginBlockingLoad() {
  if (_complete) {
    return false;
  }
  ++_blockingLoads;
  return true;
}

URLRequest JscFrame::requestFor(const Url& url, const Url& mainDocumentURL,
                                bool initiatedByMainFrame) const {
  URLRequest request;
  request.url = url;
  request.mainDocumentURL = mainDocumentURL;
  request.serial = _view.nextSerial();
  request.initiatedByMainFrame = initiatedByMainFrame;
  return request;
}

void JscFrame::changeHash(const Url& target) {
  if (target == _url) {
    return;
  }
  // The delegate may refuse the change, or its code may remove this frame, so _detached is tested
  // after asking.
  if (!_view.askDelegate(requestFor(target, isTop() ? target : _view.topURL(), isTop()),
                         NavigationType::LinkClicked) ||
      _detached) {
    return;
  }
  // The location changes at once and the event follows on a later turn. Going from #a to #b, a
  // script reads #b straight away, and the hook later receives both addresses.
  std::string oldURL = std::exchange(_url, target).absoluteString();
  publishLocation();
  RunLoop::main().post(
      [weak = weak_from_this(), oldURL = std::move(oldURL), newURL = target.absoluteString()] {
        if (auto frame = weak.lock(); frame && !frame->_detached) {
          frame->callHook(frame->_hashChangeHook.get(), G_TYPE_STRING, oldURL.c_str(),
                          G_TYPE_STRING, newURL.c_str());
        }
      });
}

// The parent carries this out, because the navigation replaces this very frame; a top frame has no
// parent and must not come here. The new load does not hold back the parent's completion.
void JscFrame::navigateSelfLater(const Url& target, NavigationType type) {
  RunLoop::main().post([parent = _parent->weak_from_this(), key = _frameKey, target, type] {
    if (auto frame = parent.lock(); frame && !frame->_detached) {
      frame->navigateChild(key, target, type, false, false);
    }
  });
}

// Takes over the count described by `blocking`: each early return settles it, and on success it
// passes to the new child. A new exit has to do the same.
void JscFrame::navigateChild(int frameKey, const Url& url, NavigationType type,
                             bool initiatedByMainFrame, bool blocking) {
  if (!mayLoadFrame(url)) {
    logf("[page] ERROR: frame not loaded: {} would nest the page too deep", url.absoluteString());
    settleChild(blocking);
    return;
  }
  const URLRequest request = requestFor(url, _view.topURL(), initiatedByMainFrame);
  if (!_attachedFrames.contains(frameKey) || !_view.askDelegate(request, type) || _detached) {
    settleChild(blocking);
    return;
  }
  if (!_view.canHandleRequest(request)) {
    _view.tellFailure(unsupportedURLError(url));
    settleChild(blocking);
    return;
  }
  _view.tellStart();
  Resource document = fetchResource(url);
  if (document.error) {
    _view.tellFailure(*document.error);
    settleChild(blocking);
    return;
  }
  auto& slot = _children[frameKey];
  // The old document's hold on the parent is released here, since a detached frame does not
  // complete and would not release it itself.
  if (slot) {
    slot->detach();
    settleChild(std::exchange(slot->_blocksParent, false));
    releaseLater(std::move(slot));
  }
  slot = std::make_shared<JscFrame>(_view, this, frameKey, url);
  slot->_blocksParent = blocking;
  // The child's scripts may remove its element, which erases the map entry and leaves `slot`
  // dangling. This copy keeps the frame alive until load() returns.
  const auto child = slot;
  child->load(document.text);
}

std::size_t JscFrame::frameCount() const {
  std::size_t count = 1;
  for (const auto& [key, child] : _children) {
    count += child->frameCount();
  }
  return count;
}

bool JscFrame::mayLoadFrame(const Url& url) const {
  // WebKit's bounds: a document may hold one copy of itself (not a copy within that copy), and a
  // page at most 1000 frames.
  constexpr std::size_t kMaxFrames = 1000;
  const std::string address = url.withoutFragment();
  // The walk starts at the frame that would hold the new one. Page A may load A, as one match is
  // found; inside that copy the walk meets A twice and refuses. Fragments are ignored, so A#x
  // counts as A.
  int selfReferences = 0;
  for (const JscFrame* frame = this; frame; frame = frame->_parent) {
    if (frame->_url.withoutFragment() == address && ++selfReferences > 1) {
      return false;
    }
  }
  // The new frame is not counted yet: with 999 present it may load as the thousandth.
  return !_view._mainFrame || _view._mainFrame->frameCount() < kMaxFrames;
}

// With two loads pending, the first call lowers the count to 1 and the second to 0, which triggers
// the completion check. Uncounted loads pass false and change nothing.
void JscFrame::settleChild(bool blocking) {
  if (blocking && --_blockingLoads == 0) {
    maybeComplete();
  }
}

void JscFrame::childCompleted(JscFrame& child) {
  // The frame element's load event comes before the parent's own completion, which settleChild may
  // trigger.
  callHook(_frameLoadedHook.get(), G_TYPE_INT, child._frameKey);
  settleChild(std::exchange(child._blocksParent, false));
}

void JscFrame::maybeComplete() {
  // Reached from the check posted by load() and whenever the count drops to zero. A count that
  // reaches zero while the markup is still running is ignored here, and the posted check picks it
  // up.
  if (_complete || !_scriptsDone || _blockingLoads > 0 || _detached) {
    return;
  }
  // The page's "load" listeners may remove this very frame.
  const auto keep = shared_from_this();
  // Set before the hook, so that listeners cannot re-enter this method and loads they start no
  // longer count.
  _complete = true;
  callHook(_lifecycleHook.get(), G_TYPE_STRING, "complete");
  if (_detached) {
    return;
  }
  _view.tellFinish();
  if (_parent) {
    _parent->childCompleted(*this);
  }
}

}  // namespace mavrel
