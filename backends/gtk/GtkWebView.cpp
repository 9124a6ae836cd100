/*
 * Runs a WebKitGTK view for a delegate that decides and follows its navigation, and carries
 * scripts to the page and batches of messages back. Scripts leave by one of three routes: in the
 * reply to a page message being handled, over the lane to the web process, or through WebKit's own
 * evaluation, which also takes over what the lane leaves unanswered. Loads wait while a request
 * filter compiles. Handlers and completions may destroy the view, so asynchronous results hold a
 * weak pointer to _alive and test it before they touch a member.
 */
#include "backends/gtk/GtkWebView.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include <gio/gunixfdlist.h>

#include <fmt/format.h>
#include <webkit/webkit.h>

#include "backends/gtk/PageErrors.h"
#include "backends/gtk/PageScripts.h"
#include "backends/gtk/UriSchemes.h"
#include "base/FatalError.h"
#include "base/Json.h"
#include "base/Log.h"
#include "base/PageLane.h"
#include "base/RunLoop.h"
#include "core/JsonHelpers.h"
#include "host/Platform.h"

namespace mavrel {
namespace {

// Upper bound handed to oneLine() for a console message, so that one page message cannot flood the
// log.
constexpr std::size_t kLongestConsoleLine = 4096;

// Joins four 32-bit random values as zero-padded hex, 32 digits in all; the value 0x2a, for
// instance, contributes 0000002a.
std::string randomSecret() {
  std::random_device device;
  std::string secret;
  for (int i = 0; i < 4; ++i) {
    secret += fmt::format("{:08x}", device());
  }
  return secret;
}

// Undefined and null become an empty string here, because JavaScriptCore would otherwise turn them
// into the words "undefined" and "null", which a caller could not tell from real text.
std::string textOf(JSCValue* value) {
  if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value)) {
    return {};
  }
  g_autofree char* text = jsc_value_to_string(value);
  return text ? text : "";
}

// Without a '#', find() gives npos and substr() keeps the whole address, so both "a/b" and "a/b#c"
// yield "a/b". Comparing addresses this way treats moves within a document as the same page.
std::string withoutFragment(std::string_view uri) {
  return std::string(uri.substr(0, uri.find('#')));
}

// The domain is tested before the code, since GError codes are numbered separately in each domain.
// A load interrupted by a policy decision counts as cancelled, just like a cancelled network load,
// and errors of other domains fall through to -1.
long webErrorCode(const GError* error) {
  if (error->domain == WEBKIT_NETWORK_ERROR) {
    switch (error->code) {
      case WEBKIT_NETWORK_ERROR_CANCELLED:
        return WebError::kCancelled;
      case WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST:
        return -1100;
      case WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL:
        return -1002;
      default:
        return -1;
    }
  }
  if (error->domain == WEBKIT_POLICY_ERROR &&
      error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) {
    return WebError::kCancelled;
  }
  return -1;
}

// Completion state of an asynchronous evaluation; it is dropped silently once the view is gone.
struct Evaluation {
  std::weak_ptr<GtkWebView*> view;
  std::function<void(std::string answer, bool failed)> finish;
};

// Answers an evaluation unless its web view went away meanwhile.
void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes ownership first, so the state is freed on each path, including the one where the view is
  // gone. The finish call below also runs in that case, because it collects the result.
  const std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
  g_autoptr(GError) error = nullptr;
  const GObjectPtr<JSCValue> value(
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error));
  if (!evaluation->view.expired()) {
    // A failed evaluation reaches finish as an empty answer with the flag set. The error text
    // itself is not passed on.
    RunLoop::main().shieldFatalError(
        [&] { evaluation->finish(error ? std::string() : textOf(value.get()), error != nullptr); });
  }
}

// State of one filter compilation. The generation is the view's counter at the time it began, and
// a result whose number no longer matches belongs to a filter that has since been replaced.
struct FilterCompilation {
  std::weak_ptr<GtkWebView*> view;
  std::uint64_t generation = 0;
  bool fallback = false;
};

// Builds one rule in WebKit's content blocker format. The expression is a regular expression
// matched against the URL with case respected, so callers anchor it with "^" when they mean a
// scheme.
Json blockerRule(const std::string& expression, std::string_view action) {
  Json rule = Json::object();
  rule["trigger"] = Json::object();
  rule["trigger"]["url-filter"] = expression;
  rule["trigger"]["url-filter-is-case-sensitive"] = true;
  rule["action"] = Json::object();
  rule["action"]["type"] = action;
  return rule;
}

// A frame's load of the scheme, by every kind but the frame's own document: a frame of the app's
// origin that was navigated to another document is already that document.
Json frameLoadRule(const std::string& scheme, const std::vector<std::string>& ownDocuments) {
  // The scheme becomes an anchored expression: "mvlfile" gives "^mvlfile:", which does not match
  // an address that merely contains that word further on.
  Json rule = blockerRule(fmt::format("^{}:", scheme), "block");
  auto& trigger = rule["trigger"];
  trigger["load-context"] = Json::array({"child-frame"});
  trigger["resource-type"] =
      Json::array({"image", "style-sheet", "script", "font", "raw", "svg-document", "media", "ping",
                   "fetch", "websocket", "other"});
  // With no documents listed the rule gets no exception and applies in each child frame.
  if (!ownDocuments.empty()) {
    trigger["unless-frame-url"] = ownDocuments;
  }
  return rule;
}

// The order carries the meaning, as later rules act on the result of earlier ones: block
// everything, lift the block for allowed expressions, then block the refused ones again. With
// "^https:" allowed and "^https:.*video" refused, an https address containing "video" ends up
// blocked, while other https addresses load. The frame rules come last so that no allowed
// expression can lift them.
Json blockerRules(const RequestFilter& filter) {
  Json rules = Json::array({blockerRule(".*", "block")});
  for (const auto& expression : filter.allowed) {
    rules.push_back(blockerRule(expression, "ignore-previous-rules"));
  }
  for (const auto& expression : filter.refused) {
    rules.push_back(blockerRule(expression, "block"));
  }
  for (const auto& scheme : filter.privateSchemes) {
    rules.push_back(frameLoadRule(scheme, filter.ownDocuments));
  }
  return rules;
}

// Only the exact value "0" switches the lane off; an unset variable, an empty one or "false"
// leaves it on.
bool laneSwitchedOn() {
  const char* value = std::getenv("MAVREL_LANE");
  return !value || std::string_view(value) != "0";
}

// Next to the program once installed, else in the build tree.
std::filesystem::path laneExtensionFolder() {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    // Goes up two levels from the executable: for /usr/bin/app this looks in
    // /usr/lib/mavrel/web-process. The folder counts only if the extension library is really in
    // it, otherwise the build folder is used.
    const auto installed = program.parent_path().parent_path() / "lib" / "mavrel" / "web-process";
    if (std::filesystem::exists(installed / "libmavrel-lane.so", error)) {
      return installed;
    }
  }
  return MAVREL_LANE_BUILD_DIR;
}

/// The web context of pages of the host, whose web processes load the lane's extension.
WebKitWebContext* hostContext() {
  static WebKitWebContext* const context = [] {
    // The initialiser runs once, before the constructor creates a view in this context. The
    // extensions folder has to be set by then, because a web process loads its extensions as it
    // starts.
    WebKitWebContext* context = webkit_web_context_get_default();
    if (laneSwitchedOn()) {
      webkit_web_context_set_web_process_extensions_directory(context,
                                                              laneExtensionFolder().c_str());
    }
    return context;
  }();
  return context;
}

/// The web context of open-web pages, made once: the host's schemes are never registered there.
WebKitWebContext* openWebContext() {
  static WebKitWebContext* const context = webkit_web_context_new();
  return context;
}

}  // namespace

GtkWebView::GtkWebView(const Configuration& configuration)
    : _content(webkit_user_content_manager_new()),
      _cancellable(g_cancellable_new()),
      _secret(randomSecret()),
      _headless(configuration.headless),
      _alive(std::make_shared<GtkWebView*>(this)) {
  // The bridge flag picks the context, and with it whether the host's URI schemes and the lane's
  // extension are available to the page. It also decides below which message handlers and scripts
  // are installed.
  WebKitWebContext* context = configuration.bridge ? hostContext() : openWebContext();
  if (configuration.bridge) {
    registerUriSchemes(context);
  }
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "network-session", configuration.networkSession,
                                            "user-content-manager", _content.get(), nullptr));
  // A new widget starts with a floating reference. Sinking it makes it an owned one that _view can
  // hold, so the view survives being taken out of its parent container.
  _view = GObjectPtr<WebKitWebView>(WEBKIT_WEB_VIEW(g_object_ref_sink(view)));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, configuration.developerExtras);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);

  _bridge = configuration.bridge;
  // Without the bridge none of these names is registered and no script is injected. The signals
  // connected further down then simply have nothing to deliver.
  if (_bridge) {
    webkit_user_content_manager_register_script_message_handler(_content.get(), "mavrelHost",
                                                                nullptr);
    webkit_user_content_manager_register_script_message_handler(_content.get(), "mavrelConsole",
                                                                nullptr);
    webkit_user_content_manager_register_script_message_handler(_content.get(), "mavrelError",
                                                                nullptr);
    installPageScripts();
  }

  _contentHandlers.push_back(g_signal_connect(
      _content.get(), "script-message-received::mavrelConsole",
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, gpointer) {
        const std::string text = textOf(value);
        // The first character is the level and the rest is the message, so "2abc" is level 2 with
        // the text "abc". Anything above '4' is clamped to 4, and so is a character below '0',
        // whose negative difference wraps to a huge unsigned value.
        const std::size_t level = text.empty() ? 0 : std::min<std::size_t>(text[0] - '0', 4);
        logf("[page] {}{}", pageConsolePrefix(level),
             oneLine(text.empty() ? "" : text.substr(1), kLongestConsoleLine));
      }),
      nullptr));
  _contentHandlers.push_back(g_signal_connect(
      _content.get(), "script-message-received::mavrelError",
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, GtkWebView* self) {
        RunLoop::main().shieldFatalError([&] { self->handlePageError(textOf(value)); });
      }),
      this));
  _contentHandlers.push_back(g_signal_connect(
      _content.get(), "script-message-received::mavrelHost",
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, GtkWebView* self) {
        RunLoop::main().shieldFatalError([&] { self->handleHostMessage(value); });
      }),
      this));
  // Connected once for the life of the view, but messages arrive only while
  // setScriptMessageHandler() has "mavrel" registered.
  _contentHandlers.push_back(g_signal_connect(
      _content.get(), "script-message-with-reply-received::mavrel",
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                     GtkWebView* self) -> gboolean { return self->handleMessage(value, reply); }),
      this));

  _viewHandlers.push_back(g_signal_connect(
      view, "decide-policy",
      G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                     GtkWebView* self) -> gboolean {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
          // Stays FALSE if decideNavigation() does not return a value, and FALSE leaves the
          // decision to WebKit's default handling.
          gboolean decided = FALSE;
          RunLoop::main().shieldFatalError([&] { decided = self->decideNavigation(decision); });
          return decided;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
          log("mavrel: the page asked for a new window; none is opened.");
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        return FALSE;
      }),
      this));
  _viewHandlers.push_back(
      g_signal_connect(view, "load-changed",
                       G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, GtkWebView* self) {
                         RunLoop::main().shieldFatalError([&] { self->handleLoadChanged(event); });
                       }),
                       this));
  _viewHandlers.push_back(g_signal_connect(
      view, "load-failed",
      G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error,
                     GtkWebView* self) -> gboolean {
        RunLoop::main().shieldFatalError([&] { self->handleLoadFailed(uri ? uri : "", error); });
        // The page keeps what it shows; WebKit's own error page would replace it.
        return TRUE;
      }),
      this));
  _viewHandlers.push_back(g_signal_connect(
      view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, GtkWebView* self) {
        RunLoop::main().shieldFatalError([&] { self->handleWebProcessTerminated(reason); });
      }),
      this));
  _viewHandlers.push_back(g_signal_connect(
      view, "user-message-received",
      G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* message, GtkWebView* self) -> gboolean {
        gboolean handled = FALSE;
        RunLoop::main().shieldFatalError([&] { handled = self->handleUserMessage(message); });
        return handled;
      }),
      this));
  _viewHandlers.push_back(g_signal_connect(view, "close",
                                           G_CALLBACK(+[](WebKitWebView*, GtkWebView* self) {
                                             if (self->_onClose) {
                                               RunLoop::main().shieldFatalError(self->_onClose);
                                             }
                                           }),
                                           this));
}

GtkWebView::~GtkWebView() {
  // Disconnect handlers to avoid callbacks invoked during destruction.
  for (const auto id : _viewHandlers) {
    g_signal_handler_disconnect(_view.get(), id);
  }
  for (const auto id : _contentHandlers) {
    g_signal_handler_disconnect(_content.get(), id);
  }
  if (_flushSource) {
    // The idle callbacks receive a raw pointer to this view, so a source still waiting must be
    // removed before the view goes.
    g_source_remove(_flushSource);
  }
  if (_laneFlushSource) {
    g_source_remove(_laneFlushSource);
  }
  // The lane's handlers capture this, so it goes while the members they use still exist.
  _lane.reset();
  // Pending evaluations and filter compilations end as cancelled, but their callbacks still run
  // later to free their state. Resetting _alive next is what makes those callbacks, and the posted
  // lane flush, leave the view alone.
  g_cancellable_cancel(_cancellable.get());
  _alive.reset();
  webkit_web_view_terminate_web_process(_view.get());
  if (!_filterFolder.empty()) {
    // The overload with an error code reports a failed removal there instead of throwing, which a
    // destructor must not do.
    std::error_code error;
    std::filesystem::remove_all(_filterFolder, error);
  }
}

void GtkWebView::setRequestFilter(std::optional<RequestFilter> filter) {
  // The old filters go at once, before the new one exists. _filterPending covers the gap: until
  // the new filter is in place, loadRequest() and loadHTMLString() only store the load.
  webkit_user_content_manager_remove_all_filters(_content.get());
  // Outdates a compilation still running. If the filter is set twice, the first result comes back
  // with generation 1 while the counter is at 2, and is ignored.
  ++_filterGeneration;
  if (!filter) {
    _filterPending = false;
    // Emptied before the call, since held() goes back into loadRequest() or loadHTMLString().
    // _filterPending is already false by then, or the load would just be stored again.
    if (auto held = std::exchange(_heldLoad, {})) {
      held();
    }
    return;
  }
  _filterPending = true;
  // Kept for filterCompiled(), whose fallback rules need the private schemes after the filter
  // itself is gone.
  _privateSchemes = filter->privateSchemes;
  compileFilter(blockerRules(*filter), false);
}

void GtkWebView::compileFilter(const Json& rules, bool fallback) {
  // The store is made on first use and kept for later filters. If no temporary folder can be
  // created, _filterFolder stays empty, the store uses the general temporary folder, and the
  // destructor removes nothing.
  if (!_filterStore) {
    g_autofree char* folder = g_dir_make_tmp("mavrel-filters-XXXXXX", nullptr);
    _filterFolder = folder ? folder : "";
    _filterStore = GObjectPtr<WebKitUserContentFilterStore>(webkit_user_content_filter_store_new(
        _filterFolder.empty() ? g_get_tmp_dir() : _filterFolder.c_str()));
  }
  const std::string text = jsonText(rules);
  // g_bytes_new() copies the text, so the local string may go before the asynchronous save is
  // done.
  g_autoptr(GBytes) bytes = g_bytes_new(text.data(), text.size());
  webkit_user_content_filter_store_save(
      _filterStore.get(), "mavrel-whitelist", bytes, _cancellable.get(),
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<FilterCompilation> compilation(static_cast<FilterCompilation*>(data));
        g_autoptr(GError) error = nullptr;
        WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
            WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &error);
        // Locking fails once the view is destroyed. The filter is released below whether or not
        // the result was used, because the content manager takes a reference of its own when a
        // filter is added.
        const auto view = compilation->view.lock();
        if (view && (*view)->_filterGeneration == compilation->generation) {
          (*view)->filterCompiled(filter, error, compilation->fallback);
        }
        if (filter) {
          webkit_user_content_filter_unref(filter);
        }
      },
      new FilterCompilation{_alive, _filterGeneration, fallback});
}

void GtkWebView::filterCompiled(WebKitUserContentFilter* filter, const GError* error,
                                bool fallback) {
  if (!filter) {
    logf("mavrel: ERROR the request filter did not compile: {}", error ? error->message : "");
    // The fallback is tried once. If it does not compile either, _filterPending stays true and
    // loads remain held until setRequestFilter() is called again.
    if (!fallback) {
      // Fail closed: the package's own pages still load, nothing from the network does, and no
      // frame reads the app's files.
      compileFilter(blockerRules(RequestFilter{
                        {"^file:", "^data:", "^blob:", "^about:", "^qix:", "^mvlfile:", "^mvlapp:"},
                        {},
                        _privateSchemes,
                        {}}),
                    true);
    }
    return;
  }
  webkit_user_content_manager_add_filter(_content.get(), filter);
  _filterPending = false;
  // The filter is already added at this point, so the held load starts under it. Only the latest
  // load is held, as each new one replaces the one before.
  if (auto held = std::exchange(_heldLoad, {})) {
    held();
  }
}

GtkWidget* GtkWebView::widget() const {
  return GTK_WIDGET(_view.get());
}

void GtkWebView::installPageScripts() {
  WebKitUserContentManager* content = _content.get();
  // Clearing first keeps a repeated call from injecting the scripts twice.
  webkit_user_content_manager_remove_all_scripts(content);
  const auto add = [content](const std::string& source, WebKitUserContentInjectedFrames frames) {
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  // Console output is collected from each frame, but the script carrying the secret goes into the
  // top frame alone. That is how handleMessage() and handleHostMessage() tell the host's page from
  // a frame.
  add(std::string(consoleScript()), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
  add(topFrameScript(_secret), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
}

void GtkWebView::setBatchWithBytesHandler(
    std::function<void(std::string batch, BatchBytes bytes)> handler) {
  _onBatchWithBytes = std::move(handler);
}

void GtkWebView::setScriptMessageHandler(std::function<void(std::string message)> handler) {
  // Registration follows the change between having a handler and having none. Swapping one handler
  // for another leaves "mavrel" registered, so the page's side notices nothing.
  const bool offered = static_cast<bool>(_onScriptMessage);
  _onScriptMessage = std::move(handler);
  if (offered == static_cast<bool>(_onScriptMessage)) {
    return;
  }
  if (_onScriptMessage) {
    webkit_user_content_manager_register_script_message_handler_with_reply(_content.get(), "mavrel",
                                                                           nullptr);
  } else {
    webkit_user_content_manager_unregister_script_message_handler(_content.get(), "mavrel",
                                                                  nullptr);
  }
}

// Evaluation.

void GtkWebView::evaluate(std::string_view script, Completion completion) {
  // While handleMessage() runs, scripts are collected for its reply and reach the page without
  // another round trip. This test comes before the lane's, so scripts made during such a message
  // keep their order.
  if (_replyScripts) {
    _replyScripts->push_back({std::string(script), std::move(completion)});
    return;
  }
  if (_laneUp) {
    // The evaluation is stored under its id before anything is sent, and the outbox holds only
    // ids. If the lane closes first, closeLane() finds the script here and runs it through WebKit.
    const std::uint64_t id = ++_lastLaneId;
    _laneEvaluations.emplace(id, PendingScript{std::string(script), std::move(completion)});
    // Scripts of one turn travel together, as WebKit's evaluations do.
    _laneOutbox.push_back(id);
    // A flush is already due in one of the two forms, and it will take this id along.
    if (_laneFlushSource || _laneFlushAfterPosted) {
      return;
    }
    // Results of posted work (workers, devices) leave once this turn's posted work has run,
    // not a turn later.
    _laneFlushAfterPosted =
        RunLoop::main().afterPostedWork([alive = std::weak_ptr<GtkWebView*>(_alive)] {
          if (const auto self = alive.lock()) {
            GtkWebView* view = *self;
            view->_laneFlushAfterPosted = false;
            view->flushLaneOutbox();
          }
        });
    // When the run loop does not take the callback, an idle source does the flush instead. At
    // default priority it does not wait behind lower-priority idle work.
    if (!_laneFlushAfterPosted) {
      _laneFlushSource = g_idle_add_full(
          G_PRIORITY_DEFAULT,
          +[](gpointer data) -> gboolean {
            auto* self = static_cast<GtkWebView*>(data);
            // Cleared before the flush, because returning G_SOURCE_REMOVE ends the source and the
            // destructor must not remove a dead id.
            self->_laneFlushSource = 0;
            RunLoop::main().shieldFatalError([self] { self->flushLaneOutbox(); });
            return G_SOURCE_REMOVE;
          },
          this, nullptr);
    }
    return;
  }
  _pending.push_back({std::string(script), std::move(completion)});
  scheduleFlush();
}

bool GtkWebView::evaluateWithBytes(std::string_view script, std::shared_ptr<const Bytes> bytes,
                                   std::function<std::string()> asText, Completion completion) {
  // On false nothing was sent or stored, and the completion will not be called, so the caller has
  // to send the script another way. During a reply the bytes cannot travel, as the scripts
  // collected there are sent as JSON text.
  if (_replyScripts || !_laneUp) {
    return false;
  }
  const std::uint64_t id = ++_lastLaneId;
  // The payload is the script's length as eight raw bytes, then the script, then the bytes. For a
  // script of 20 characters the bytes therefore begin at offset 28. The length needs a named
  // variable, since the view passed to send() points at it.
  const std::uint64_t length = script.size();
  const std::string_view bytesText(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Were the lane to close before the page answers, the script goes through WebKit as text.
  _laneEvaluations.emplace(id, PendingScript{{}, std::move(completion), std::move(asText)});
  // Those waiting go first.
  if (!sendLaneOutbox() ||
      !_lane->send(lane::Kind::EvaluateWithBytes, id,
                   {std::string_view(reinterpret_cast<const char*>(&length), sizeof length), script,
                    bytesText})) {
    closeLane("an evaluation could not be sent");
  }
  return true;
}

void GtkWebView::evaluateDirectly(PendingScript pending) {
  // asText() is called only here, so the bytes are turned into text only when the lane could not
  // deliver them.
  evaluateDirectly(pending.asText ? pending.asText() : pending.script,
                   std::move(pending.completion));
}

void GtkWebView::scheduleFlush() {
  // One source serves all scripts queued before it runs, which lets flushEvaluations() send them
  // together.
  if (_flushSource) {
    return;
  }
  _flushSource = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<GtkWebView*>(data);
        self->_flushSource = 0;
        RunLoop::main().shieldFatalError([self] { self->flushEvaluations(); });
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void GtkWebView::flushEvaluations() {
  // The idle callback has already cleared the id; this covers a call made while the source is
  // still waiting.
  if (_flushSource) {
    g_source_remove(_flushSource);
    _flushSource = 0;
  }
  // WebKit may run a later evaluation before the scripts of an earlier reply; they wait and
  // travel with the reply to the page's answers instead.
  if (!_awaitingAnswers.empty()) {
    return;
  }
  auto scripts = std::exchange(_pending, {});
  // A single script skips the JSON wrapping and the combined script, and its answer is the plain
  // text of its value.
  if (scripts.size() == 1) {
    evaluateDirectly(scripts.front().script, std::move(scripts.front().completion));
  } else if (!scripts.empty()) {
    evaluateTogether(std::move(scripts));
  }
}

void GtkWebView::evaluateDirectly(const std::string& script, Completion completion) {
  // The failure flag is ignored, so a script that failed and one that yields undefined both give
  // the completion an empty string.
  auto* evaluation =
      new Evaluation{_alive, [completion = std::move(completion)](std::string answer, bool) {
                       if (completion) {
                         completion(std::move(answer));
                       }
                     }};
  webkit_web_view_evaluate_javascript(_view.get(), script.data(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr,
                                      _cancellable.get(), evaluated, evaluation);
}

void GtkWebView::evaluateTogether(std::vector<PendingScript> scripts) {
  // The scripts travel as a JSON array of strings inside one script, and the answers come back as
  // a JSON array in the same order. After a failure or unreadable JSON the parse yields a
  // non-array, and completeAnswers() then gives each completion an empty string.
  Json texts = Json::array();
  for (const auto& pending : scripts) {
    texts.push_back(pending.script);
  }
  const std::string script = combinedScript(jsonText(texts));
  auto* evaluation = new Evaluation{
      _alive, [this, scripts = std::move(scripts)](std::string answers, bool) mutable {
        completeAnswers(std::move(scripts), Json::parse(answers, nullptr, false));
      }};
  webkit_web_view_evaluate_javascript(_view.get(), script.data(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr,
                                      _cancellable.get(), evaluated, evaluation);
}

void GtkWebView::completeAnswers(std::vector<PendingScript> scripts, Json answers,
                                 std::size_t first) {
  // A completion may destroy the host, and this view with it.
  const std::weak_ptr<GtkWebView*> alive = _alive;
  for (std::size_t i = 0; i < scripts.size() && !alive.expired(); ++i) {
    auto& script = scripts[i].script;
    auto& completion = scripts[i].completion;
    // The offset skips leading elements that are not answers. For a page reply [7,"a",null] with
    // first = 1, script 0 gets "a" and script 1 finds null, so it is evaluated again through
    // WebKit.
    const std::size_t at = first + i;
    Json* answer = answers.is_array() && at < answers.size() ? &answers[at] : nullptr;
    if (answer && answer->is_null()) {
      // The page's policy refused eval; WebKit's own evaluation is not bound by it.
      evaluateDirectly(script, std::move(completion));
    } else if (completion) {
      // Moved out: an answer may be a batch of tens of megabytes.
      completion(answer && answer->is_string() ? std::move(answer->get_ref<std::string&>())
                                               : std::string());
    }
  }
}

// Messages of the page.

bool GtkWebView::handleMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
  // A message is the secret, one character for its kind, then the body. 'B' brings a batch for the
  // host, and 'A' brings the answers to scripts sent in an earlier reply. Each path answers the
  // message, since the page is waiting for the reply.
  std::string text = textOf(value);
  JSCContext* context = jsc_value_get_context(value);
  const auto answer = [&](const std::string& body) {
    const GObjectPtr<JSCValue> replyValue(jsc_value_new_string(context, body.c_str()));
    webkit_script_message_reply_return_value(reply, replyValue.get());
  };
  if (!text.starts_with(_secret) || text.size() < _secret.size() + 1) {
    log("mavrel: refused a message that did not come from the host's page (a frame's?)");
    answer({});
    return TRUE;
  }
  const char kind = text[_secret.size()];
  // In place: a batch of the page may be tens of megabytes.
  std::string body = std::move(text.erase(0, _secret.size() + 1));
  // Scripts waiting for the next turn go first, so the page sees evaluations in order.
  if (_flushSource) {
    g_source_remove(_flushSource);
    _flushSource = 0;
  }
  // From here evaluate() appends to collected, which starts with the scripts already waiting.
  // outer is non-null only when this message is handled inside another one, and it is put back
  // afterwards.
  std::vector<PendingScript> collected = std::exchange(_pending, {});
  std::vector<PendingScript>* outer = std::exchange(_replyScripts, &collected);
  // The page's commands and the completions may destroy the host, and this view with it.
  const std::weak_ptr<GtkWebView*> alive = _alive;
  RunLoop::main().shieldFatalError([&] {
    if (kind == 'B' && _onScriptMessage) {
      _onScriptMessage(std::move(body));
    } else if (kind == 'A') {
      auto answers = Json::parse(body, nullptr, false);
      // Swapping with an empty string frees the text at once, so a large body and its parsed form
      // are not both kept during the completions.
      std::string().swap(body);
      if (answers.is_array() && !answers.empty() && answers[0].is_number_unsigned()) {
        const auto found = _awaitingAnswers.find(answers[0].get<std::uint64_t>());
        if (found != _awaitingAnswers.end()) {
          // Taken out of the map before the completions run, because they may cause further
          // changes to it.
          auto scripts = std::move(found->second);
          _awaitingAnswers.erase(found);
          completeAnswers(std::move(scripts), std::move(answers), 1);
        }
      }
    }
  });
  // No member may be touched from here on. The answer needs only the reply and the context, so the
  // page still gets an empty one.
  if (alive.expired()) {
    answer({});
    return TRUE;
  }
  _replyScripts = outer;
  // The inner message leaves its scripts to the outer reply, after those already collected there,
  // and itself answers with nothing to run.
  if (_replyScripts) {
    for (auto& pending : collected) {
      _replyScripts->push_back(std::move(pending));
    }
    collected.clear();
  }
  if (collected.empty()) {
    answer({});
    if (!_pending.empty()) {
      scheduleFlush();
    }
    return TRUE;
  }
  // The reply is a JSON array of the id and the scripts, such as [7,"s1","s2"]. The page later
  // sends kind 'A' with [7,"a1","a2"], and the id leads back to the completions stored below.
  const std::uint64_t id = ++_lastReplyId;
  Json scripts = Json::array({id});
  for (const auto& pending : collected) {
    scripts.push_back(pending.script);
  }
  _awaitingAnswers.emplace(id, std::move(collected));
  answer(jsonText(scripts));
  return TRUE;
}

void GtkWebView::handleHostMessage(JSCValue* value) {
  const std::string text = textOf(value);
  // The size must match exactly, as these messages consist of the secret and one character with no
  // body.
  if (!text.starts_with(_secret) || text.size() != _secret.size() + 1) {
    log("mavrel: refused a message that did not come from the host's page (a frame's?)");
    return;
  }
  switch (text.back()) {
    case 'C':
      if (_onClose) {
        _onClose();
      }
      break;
    case 'R':
      currentPlatform().devices().deviceReady();
      if (_onDeviceReady) {
        _onDeviceReady();
      }
      break;
    default:
      break;
  }
}

void GtkWebView::handlePageError(const std::string& report) {
  const auto error = parsePageError(report);
  if (!error) {
    return;
  }
  for (const auto& line : pageErrorLines(*error)) {
    log(line);
  }
  if (_onPageError) {
    _onPageError(*error);
  }
}

// The fast lane.

bool GtkWebView::handleUserMessage(WebKitUserMessage* message) {
  // FALSE leaves messages of other names to WebKit's default handling.
  if (g_strcmp0(webkit_user_message_get_name(message), "mavrel-lane") != 0) {
    return FALSE;
  }
  openLane(message);
  return TRUE;
}

void GtkWebView::openLane(WebKitUserMessage* request) {
  // A new web process asks: whatever lane the page had is gone with the old one.
  auto waiting = dropLane();
  auto ends = _bridge && _laneAllowed && laneSwitchedOn() ? lane::makeLanePair() : std::nullopt;
  if (!ends) {
    // An answer without parameters tells the web process that it gets no lane. Evaluations then
    // keep going through WebKit, since _laneUp is still false.
    webkit_user_message_send_reply(request, webkit_user_message_new("mavrel-lane", nullptr));
  } else {
    _lane = std::make_unique<PageLane>(
        std::move(ends->first),
        PageLane::Handlers{[this](lane::Frame frame) { handleLaneFrame(std::move(frame)); },
                           [this](std::string fault) { closeLane(fault); }});
    const GObjectPtr<GUnixFDList> fds(g_unix_fd_list_new());
    // This end goes to the web process with the reply. The list duplicates the descriptor, so its
    // copy does not depend on ends, which goes at the end of this block.
    g_unix_fd_list_append(fds.get(), ends->second.get(), nullptr);
    webkit_user_message_send_reply(
        request, webkit_user_message_new_with_fd_list(
                     "mavrel-lane", g_variant_new("(s)", _laneURL.c_str()), fds.get()));
  }
  // These were meant for the previous lane and go through WebKit now, in the order of their ids.
  for (auto& [id, pending] : waiting) {
    evaluateDirectly(std::move(pending));
  }
}

void GtkWebView::sendLaneURL(const std::string& url) {
  if (url == _laneURL) {
    return;
  }
  // Remembered even without a lane, because openLane() puts the address into its reply when a web
  // process asks later.
  _laneURL = url;
  if (_lane) {
    webkit_web_view_send_message_to_page(
        _view.get(), webkit_user_message_new("mavrel-lane-url", g_variant_new("(s)", url.c_str())),
        nullptr, nullptr, nullptr);
  }
}

bool GtkWebView::sendLaneOutbox() {
  const auto ids = std::exchange(_laneOutbox, {});
  // Nothing to send counts as success; false is kept for a failed send, on which the callers close
  // the lane.
  if (ids.empty() || !_lane) {
    return true;
  }
  if (ids.size() == 1) {
    return _lane->send(lane::Kind::Evaluate, ids.front(), _laneEvaluations[ids.front()].script);
  }
  std::vector<std::string> scripts;
  scripts.reserve(ids.size());
  for (const auto id : ids) {
    scripts.push_back(_laneEvaluations[id].script);
  }
  // Ids in one outbox are consecutive, because evaluateWithBytes() empties it right after taking
  // an id of its own. So the first id and the count describe the whole batch: ids 5, 6 and 7 are
  // stored as 5 with 3, and an answer to 5 covers all three.
  _laneBatches[ids.front()] = ids.size();
  return _lane->send(lane::Kind::EvaluateMany, ids.front(), lane::packTexts(scripts));
}

void GtkWebView::answerLaneEvaluations(std::uint64_t first, std::size_t count,
                                       std::vector<std::string> answers) {
  // A completion may destroy the host, and this view with it.
  const std::weak_ptr<GtkWebView*> alive = _alive;
  for (std::size_t i = 0; i < count && !alive.expired(); ++i) {
    const auto found = _laneEvaluations.find(first + i);
    // An earlier completion in this loop may have closed the lane, and closeLane() has then
    // already passed the rest to WebKit.
    if (found == _laneEvaluations.end()) {
      continue;
    }
    // Moved out and erased before the completion runs, so a lane closed from inside it does not
    // evaluate the script a second time.
    PendingScript pending = std::move(found->second);
    _laneEvaluations.erase(found);
    if (i >= answers.size()) {
      evaluateDirectly(std::move(pending));
    } else if (pending.completion) {
      pending.completion(std::move(answers[i]));
    }
  }
}

void GtkWebView::handleLaneFrame(lane::Frame frame) {
  switch (frame.kind) {
    case lane::Kind::Batch: {
      // Without a handler the batch is dropped.
      if (!_onScriptMessage) {
        return;
      }
      // The batch's commands may destroy the host, and this view with it.
      const std::weak_ptr<GtkWebView*> alive = _alive;
      _onScriptMessage(frame.takeBytes());
      // The answers of the batch's commands go at once, one round trip per call.
      if (!alive.expired()) {
        flushLaneOutbox();
      }
      return;
    }
    case lane::Kind::BatchWithBytes:
      takeBatchWithBytes(frame.bytes());
      return;
    case lane::Kind::Answer:
      answerLaneEvaluations(frame.id, 1, {frame.takeBytes()});
      return;
    case lane::Kind::NotEvaluated:
    case lane::Kind::Answers: {
      const auto batch = _laneBatches.find(frame.id);
      // Only batches of several scripts are recorded, so an unknown id stands for a single
      // evaluation.
      const std::size_t count = batch == _laneBatches.end() ? 1 : batch->second;
      if (batch != _laneBatches.end()) {
        _laneBatches.erase(batch);
      }
      std::vector<std::string> answers;
      if (frame.kind == lane::Kind::Answers) {
        const auto texts = lane::unpackTexts(frame.bytes());
        // With a different number of texts the answers cannot be matched to their scripts.
        // closeLane() then evaluates them all through WebKit, which works because they are still
        // in _laneEvaluations.
        if (!texts || texts->size() != count) {
          closeLane("the page's side answered other evaluations than it was sent");
          return;
        }
        answers.assign(texts->begin(), texts->end());
      }
      // Those the page's side did not run go through WebKit.
      answerLaneEvaluations(frame.id, count, std::move(answers));
      return;
    }
    case lane::Kind::Up:
      // The lane is used only if the document that reports itself is the one the view shows. If
      // the report comes before the commit, _laneUp stays false until handleLoadChanged() compares
      // the addresses again.
      _laneDocument = withoutFragment(frame.bytes());
      _laneUp = _laneDocument == withoutFragment(currentURL());
      return;
    case lane::Kind::Down:
      _laneDocument.clear();
      _laneUp = false;
      return;
    case lane::Kind::Evaluate:
    case lane::Kind::EvaluateWithBytes:
    case lane::Kind::EvaluateMany:
      break;
  }
  closeLane("the page's side sent a frame only the host sends");
}

void GtkWebView::takeBatchWithBytes(std::string_view payload) {
  const auto texts = lane::unpackTexts(payload);
  // The payload needs at least the batch text and an eight-byte number; each text after those is
  // one buffer. Four texts therefore mean two buffers.
  if (!texts || texts->size() < 2 || (*texts)[1].size() != sizeof(std::uint64_t)) {
    closeLane("the page's side sent a batch with bytes that does not hold them");
    return;
  }
  if (!_onBatchWithBytes) {
    return;
  }
  BatchBytes bytes;
  // Copied bytewise, since the number may lie at any address within the payload.
  std::memcpy(&bytes.first, (*texts)[1].data(), sizeof bytes.first);
  bytes.buffers.assign(texts->begin() + 2, texts->end());
  const std::weak_ptr<GtkWebView*> alive = _alive;
  _onBatchWithBytes(std::string((*texts)[0]), std::move(bytes));
  if (!alive.expired()) {
    flushLaneOutbox();
  }
}

void GtkWebView::closeLane(const std::string& fault) {
  // Makes a second call harmless, for instance when a failed send and the lane's own fault handler
  // both report the same end.
  if (!_lane) {
    return;
  }
  if (!fault.empty()) {
    logf("mavrel: closed the page's fast lane ({}); the page goes on through WebKit's messages.",
         fault);
  }
  // Unanswered: the page's side never ran them, or went before it could answer.
  for (auto& [id, pending] : dropLane()) {
    evaluateDirectly(std::move(pending));
  }
}

std::map<std::uint64_t, GtkWebView::PendingScript> GtkWebView::dropLane() {
  _lane.reset();
  _laneUp = false;
  _laneDocument.clear();
  _laneOutbox.clear();
  _laneBatches.clear();
  // A std::map runs in the order of its ids, so a caller that evaluates the returned scripts again
  // keeps the order in which they were asked for.
  return std::exchange(_laneEvaluations, {});
}

void GtkWebView::flushLaneOutbox() {
  if (!sendLaneOutbox()) {
    closeLane("an evaluation could not be sent");
  }
}

// Navigation.

URLRequest GtkWebView::makeRequest(const Url& url, bool topLevel) {
  URLRequest request;
  request.url = url;
  request.mainDocumentURL = url;
  // For a frame the main document is the page now shown, which makes it differ from the request's
  // own URL. If the current address cannot be parsed, the request's URL stays in both places.
  if (!topLevel) {
    if (const auto page = Url::parse(currentURL())) {
      request.mainDocumentURL = *page;
    }
  }
  request.serial = ++_lastSerial;
  request.initiatedByMainFrame = topLevel;
  return request;
}

bool GtkWebView::decideNavigation(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const auto url = Url::parse(uri ? uri : "");
  if (!url || !_delegate) {
    return FALSE;
  }
  const auto type =
      static_cast<NavigationType>(webkit_navigation_action_get_navigation_type(action));
  const std::string page = currentURL();
  // Matches the navigation with the load the host asked for last, leaving the fragment out. The
  // request then keeps the host's fields and serial and takes only the address from WebKit.
  const bool hostLoad = _hostLoad && withoutFragment(_hostLoad->url.absoluteString()) ==
                                         withoutFragment(url->absoluteString());
  const bool samePage =
      !page.empty() && withoutFragment(page) == withoutFragment(url->absoluteString());
  URLRequest request;
  if (hostLoad) {
    request = *_hostLoad;
    request.url = *url;
    request.mainDocumentURL = *url;
  } else if (page.empty() || (type == NavigationType::Reload && samePage)) {
    request = makeRequest(*url, true);
    // A reload keeps the serial of the request it repeats, while makeRequest() would have given it
    // a new one.
    if (type == NavigationType::Reload && _request) {
      request.serial = _request->serial;
    }
  } else {
    // A frame's load of the page's own address, a fragment change of the page and a frame's
    // navigation of the top all look alike here: each is a frame's until its load shows
    // otherwise, and none is a signal of the page.
    request = makeRequest(*url, false);
    // An open-web page hands nothing to other applications: its delegate decides every URL.
    if (_bridge && !canHandleRequest(request)) {
      // Another application's scheme: only the top-level page's own navigation goes out. WebKit
      // fails it as a load of the top (then it is decided), a frame's fails in the frame.
      _externalNavigation = url->absoluteString();
      webkit_policy_decision_use(decision);
      return TRUE;
    }
  }
  // With a script message handler in place, a navigation to this scheme is not marked as the main
  // frame's; without one it is.
  if (url->scheme() == "qix") {
    request.initiatedByMainFrame = !_onScriptMessage;
  }
  const bool allowed = _delegate->shouldStartLoad(*this, request, type);
  if (!allowed) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Records that the delegate has already decided this as a top-level load, so
  // announceStartedLoad() does not ask it a second time.
  _topLevelAnnounced = request.url == request.mainDocumentURL;
  webkit_policy_decision_use(decision);
  return TRUE;
}

void GtkWebView::announceStartedLoad() {
  if (_topLevelAnnounced || !_delegate) {
    _topLevelAnnounced = false;
    return;
  }
  // A navigation decided as a frame's turned out to be the page's own.
  const auto url = Url::parse(currentURL());
  if (!url) {
    return;
  }
  URLRequest request = makeRequest(*url, true);
  // The policy was granted when this still looked like a frame's load, so a refusal can now only
  // take effect by stopping the load.
  if (!_delegate->shouldStartLoad(*this, request, NavigationType::Other)) {
    webkit_web_view_stop_loading(_view.get());
  }
}

void GtkWebView::reportStartedLoad() {
  // The delegate is asked about the load before it hears that the load started.
  announceStartedLoad();
  if (_delegate) {
    _delegate->didStartLoad(*this);
  }
}

void GtkWebView::handleLoadChanged(int event) {
  switch (static_cast<WebKitLoadEvent>(event)) {
    case WEBKIT_LOAD_STARTED:
      _failed = false;
      // It may be the page's move to another application, which starts no page: that shows
      // only when the load commits or fails.
      if (_externalNavigation) {
        // The started report is put off: a commit or an ordinary failure makes it up, while the
        // failure of the external address itself drops it.
        _startHeld = true;
        break;
      }
      reportStartedLoad();
      break;
    case WEBKIT_LOAD_REDIRECTED:
      break;
    case WEBKIT_LOAD_COMMITTED: {
      // A commit shows that the page stayed in this view, so a later failure must not be taken for
      // its move to another application.
      _externalNavigation.reset();
      if (std::exchange(_startHeld, false)) {
        reportStartedLoad();
      }
      const auto url = Url::parse(currentURL());
      // If the committed page is the one the host asked for, its request is kept with the address
      // WebKit really shows. Otherwise the page navigated by itself and gets a new top-level
      // request with its own serial.
      if (_hostLoad && url &&
          withoutFragment(_hostLoad->url.absoluteString()) == url->withoutFragment()) {
        _request = *_hostLoad;
        _request->url = *url;
      } else if (url) {
        _request = makeRequest(*url, true);
      }
      _hostLoad.reset();
      // A document of another process (a page of another site) never tells the lane it left.
      _laneUp = _lane && !_laneDocument.empty() && _laneDocument == withoutFragment(currentURL());
      // The document that was to answer these is gone.
      auto waiting = std::exchange(_awaitingAnswers, {});
      const std::weak_ptr<GtkWebView*> alive = _alive;
      for (auto& [id, scripts] : waiting) {
        if (alive.expired()) {
          return;
        }
        // A null value is no array, so each completion gets an empty string and no script runs in
        // the new document.
        completeAnswers(std::move(scripts), Json(), 0);
      }
      if (alive.expired()) {
        return;
      }
      // flushEvaluations() held these back while answers were awaited; nothing is awaited now, so
      // they can leave.
      if (!_pending.empty()) {
        scheduleFlush();
      }
      break;
    }
    case WEBKIT_LOAD_FINISHED:
      // Logged at the first finished load and after that only when the route has changed.
      if (_bridge && _laneLogged != std::optional<bool>(_laneUp)) {
        _laneLogged = _laneUp;
        log(_laneUp ? "mavrel: the page's bridge uses the fast lane."
                    : "mavrel: the page's bridge uses WebKit's messages (no fast lane).");
      }
      // WebKit reports a finished load after a failed one too. The flag, cleared at each start,
      // keeps the delegate from hearing both didFailLoad() and didFinishLoad().
      if (!_failed && _delegate) {
        _delegate->didFinishLoad(*this);
      }
      break;
  }
}

void GtkWebView::handleLoadFailed(const std::string& uri, const GError* error) {
  _failed = true;
  if (_externalNavigation && *_externalNavigation == uri) {
    // The top-level page's own navigation to another application's URL: WebKit cannot load it,
    // and it is decided now, as the page's.
    _externalNavigation.reset();
    _startHeld = false;
    if (const auto url = Url::parse(uri); url && _delegate) {
      URLRequest request = makeRequest(*url, true);
      (void)_delegate->shouldStartLoad(*this, request, NavigationType::Other);
    }
    return;
  }
  if (std::exchange(_startHeld, false)) {
    reportStartedLoad();
  }
  if (!_delegate) {
    return;
  }
  const std::string domain = g_quark_to_string(error->domain);
  // The domain is passed as text beside the mapped code, so the receiver can still tell apart
  // errors that share the code -1.
  _delegate->didFailLoad(
      *this, WebError{domain, webErrorCode(error), fmt::format("{} ({})", error->message, uri)});
}

void GtkWebView::handleWebProcessTerminated(int reason) {
  const char* why = "was terminated";
  if (reason == WEBKIT_WEB_PROCESS_CRASHED) {
    why = "crashed";
  } else if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) {
    why = "exceeded its memory limit";
  }
  const std::string page = currentURL();
  // The page's pending answers will never come.
  _awaitingAnswers.clear();
  dropLane();
  // The first termination leads to one reload. After a second one, a page without the bridge is
  // left empty, while for a page with the bridge the error ends the attempt.
  if (_reloadedAfterTermination && !_bridge) {
    // An open-web page that keeps ending its process ends only itself, never the host.
    logf("mavrel: the web process of the page {} again ({}); the page stays empty.", why, page);
    return;
  }
  if (_reloadedAfterTermination) {
    throw FatalError(
        fmt::format("mavrel: the web process of the page {} again ({}); giving up.", why, page));
  }
  _reloadedAfterTermination = true;
  logf("mavrel: the web process of the page {} ({}); reloading the page.", why, page);
  webkit_web_view_reload(_view.get());
}

void GtkWebView::loadRequest(const URLRequest& request) {
  if (_filterPending) {
    _heldLoad = [this, request] { loadRequest(request); };
    return;
  }
  // Kept so that decideNavigation() and the commit can recognise this load. The new serial sets it
  // apart from an earlier load of the same address.
  _hostLoad = request;
  _hostLoad->serial = ++_lastSerial;
  // Sent before the load begins, so the web process knows the expected address by the time the
  // document arrives.
  sendLaneURL(request.url.absoluteString());
  WebKitURIRequest* uriRequest = webkit_uri_request_new(request.url.absoluteString().c_str());
  webkit_web_view_load_request(_view.get(), uriRequest);
  g_object_unref(uriRequest);
}

void GtkWebView::loadHTMLString(std::string_view html, const std::optional<Url>& baseURL) {
  if (_filterPending) {
    // The text is copied, since the caller's view of it may be gone when the filter is ready.
    _heldLoad = [this, text = std::string(html), baseURL] { loadHTMLString(text, baseURL); };
    return;
  }
  const std::string base = baseURL ? baseURL->absoluteString() : std::string("about:blank");
  _hostLoad = URLRequest{*Url::parse(base), *Url::parse(base)};
  _hostLoad->serial = ++_lastSerial;
  // Without a base the lane gets an empty address, although the request itself is recorded as
  // about:blank.
  sendLaneURL(baseURL ? base : std::string());
  const std::string text(html);
  webkit_web_view_load_html(_view.get(), text.c_str(), baseURL ? base.c_str() : nullptr);
}

std::string GtkWebView::currentURL() const {
  // URI is null before content has begun loading.
  const char* uri = webkit_web_view_get_uri(_view.get());
  return uri ? uri : "";
}

bool GtkWebView::canGoBack() const {
  return webkit_web_view_can_go_back(_view.get());
}
bool GtkWebView::canGoForward() const {
  return webkit_web_view_can_go_forward(_view.get());
}
void GtkWebView::goBack() {
  webkit_web_view_go_back(_view.get());
}
void GtkWebView::goForward() {
  webkit_web_view_go_forward(_view.get());
}

void GtkWebView::setSetting(std::string_view name, const WebViewSetting& value) {
  WebKitSettings* settings = webkit_web_view_get_settings(_view.get());
  // A value of another type is ignored, and so is an unknown name.
  if (name == "mediaPlaybackRequiresUserAction") {
    if (const bool* required = std::get_if<bool>(&value)) {
      webkit_settings_set_media_playback_requires_user_gesture(settings, *required);
    }
  } else if (name == "fastLane") {
    if (const bool* allowed = std::get_if<bool>(&value)) {
      // Read when a web process asks for a lane, so the change does not close one that is already
      // open.
      _laneAllowed = *allowed;
    }
  }
}

void GtkWebView::setBackgroundColor(std::uint32_t rgba) {
  // The bytes are red, green, blue and alpha from the highest down: 0xff000080 gives red 1.0,
  // green and blue 0 and alpha 128/255, about 0.5.
  const GdkRGBA color{static_cast<float>((rgba >> 24) & 0xff) / 255.0f,
                      static_cast<float>((rgba >> 16) & 0xff) / 255.0f,
                      static_cast<float>((rgba >> 8) & 0xff) / 255.0f,
                      static_cast<float>(rgba & 0xff) / 255.0f};
  webkit_web_view_set_background_color(_view.get(), &color);
}

std::string GtkWebView::defaultUserAgent() {
  // Fresh settings give WebKit's own string, whatever setUserAgent() has set on this view.
  const GObjectPtr<WebKitSettings> fresh(webkit_settings_new());
  const char* userAgent = webkit_settings_get_user_agent(fresh.get());
  const std::string text = userAgent ? userAgent : "";
  return _headless ? text + " Headless" : text;
}

void GtkWebView::setUserAgent(std::string_view userAgent) {
  const std::string text(userAgent);
  webkit_settings_set_user_agent(webkit_web_view_get_settings(_view.get()), text.c_str());
}

bool GtkWebView::canHandleRequest(const URLRequest& request) const {
  // Schemes that load within the view. For a page with the bridge, decideNavigation() treats any
  // other scheme as another application's.
  static constexpr std::array kSchemes = {"http", "https", "file",    "data",  "about",
                                          "blob", "qix",   "mvlfile", "mvlapp"};
  const auto& scheme = request.url.scheme();
  return std::find(kSchemes.begin(), kSchemes.end(), scheme) != kSchemes.end();
}

}  // namespace mavrel
