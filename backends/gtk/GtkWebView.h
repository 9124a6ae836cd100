#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/GObjectPtr.h"
#include "base/Json.h"
#include "base/LaneFrame.h"
#include "ports/BinaryEvaluation.h"
#include "ports/WebView.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitNetworkSession WebKitNetworkSession;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitPolicyDecision WebKitPolicyDecision;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _WebKitUserContentFilter WebKitUserContentFilter;
typedef struct _WebKitUserContentFilterStore WebKitUserContentFilterStore;
typedef struct _JSCValue JSCValue;
typedef struct _GCancellable GCancellable;
typedef struct _GtkWidget GtkWidget;
typedef struct _GError GError;
typedef struct _WebKitUserMessage WebKitUserMessage;

namespace mavrel {

class PageLane;
struct PageError;

/// The page's web view on WebKitGTK 6.0.
///
/// Where WebKit differs from the web view contract, and what stands in:
/// - Evaluation is asynchronous: the completion runs when the page answers, on a later turn.
///   Scripts evaluated in one turn travel together in one evaluation; scripts evaluated while a
///   message of the page is being handled travel back in that message's reply (and later ones
///   wait for the page's answers to it, since WebKit may run an evaluation before an earlier
///   reply), so a plugin's answer to a call costs one round trip. The page runs replied scripts
///   with `eval` (a result callback is read as JSON instead); where the page's content security
///   policy refuses `eval`, the script is evaluated again by WebKit directly.
/// - `decide-policy` cannot tell a frame's navigation from the page's, nor who started it. A
///   navigation counts as top-level when the host started it, or once `load-changed` reports its
///   start (it is announced to the delegate again at that point, as a top-level request); until
///   then it is treated as a frame's, also when it only changes the fragment of the page shown (a
///   frame may load the page's own address). A navigation to another application's scheme is
///   let through to WebKit, which cannot load it: it is decided when the load of the top fails,
///   as the page's own; a frame's fails in the frame and is never handed out. A load of the top
///   that starts meanwhile is reported once it commits or fails otherwise.
/// - The page's library signals through the messenger, so a "qix:" navigation counts as the
///   page's only while the page has no messenger, and a fragment change never signals: neither
///   can be told from a frame's. A refused hash change still happens: WebKit cannot refuse it.
/// - `load-changed` reports the top-level page only: frames never start or finish. A failed load
///   never shows WebKit's own error page.
/// - The messenger `window.webkit.messageHandlers.mavrel` is offered to every frame by WebKit; a
///   script injected into the top frame alone tags the page's messages with a secret of this
///   view, and untagged messages (those of frames) are refused and logged.
/// - Page settings that a desktop web view lacks (pagination, keyboard, inline playback,
///   incremental rendering, scroll bounce and deceleration) are accepted and ignored.
/// - Page console lines, uncaught errors and unhandled rejections of every frame reach the log as
///   "[page] ..." lines (errors with their place and stack, `PageErrors.h`).
/// - When the web process ends (`web-process-terminated`), the page is reloaded once; a second
///   end stops the run with a `FatalError`. A `FatalError` of the host never unwinds through
///   WebKit: it is kept by the run loop and thrown by its driver.
/// - Beside WebKit's messages, the page's web process may ask for a lane of its own (a socket pair,
///   `PageLane`): the top document of the app's origin then sends its batches there, and
///   evaluations travel there while that document is shown. Evaluations the page's side could not
///   run go through WebKit; when the lane closes, those still waiting do too. `MAVREL_LANE=0` or
///   the preference `FastLane` false keeps every page on WebKit's messages.
/// - Requests of ordinary schemes never reach the host: the request filter becomes a WebKit
///   content filter (block everything, then let through what the filter allows), which WebKit
///   applies to the documents and subresources of every frame. It compiles asynchronously, and
///   loads wait for it.
class GtkWebView final : public WebView, public BinaryEvaluation {
 public:
  struct Configuration {
    WebKitNetworkSession* networkSession = nullptr;
    bool developerExtras = false;
    /// The default user agent ends in "Headless".
    bool headless = false;
    /// False for pages of the open web (the in-app browser): a web context of their own without
    /// the host's schemes, and no page scripts or messengers of the host.
    bool bridge = true;
  };

  explicit GtkWebView(const Configuration& configuration);
  ~GtkWebView() override;
  GtkWebView(const GtkWebView&) = delete;
  GtkWebView& operator=(const GtkWebView&) = delete;

  void evaluate(std::string_view script, Completion completion = {}) override;
  bool evaluateWithBytes(std::string_view script, std::shared_ptr<const Bytes> bytes,
                         std::function<std::string()> asText, Completion completion) override;
  void loadRequest(const URLRequest& request) override;
  void loadHTMLString(std::string_view html, const std::optional<Url>& baseURL) override;
  std::optional<URLRequest> request() const override { return _request; }
  std::string currentURL() const override;
  void setDelegate(WebViewDelegate* delegate) override { _delegate = delegate; }

  bool canGoBack() const override;
  bool canGoForward() const override;
  void goBack() override;
  void goForward() override;

  void setSetting(std::string_view name, const WebViewSetting& value) override;
  void setScrollBounces(bool) override {}
  void setNormalDecelerationRate() override {}
  void setBackgroundColor(std::uint32_t rgba) override;

  std::string defaultUserAgent() override;
  void setUserAgent(std::string_view userAgent) override;
  bool canHandleRequest(const URLRequest& request) const override;
  void setRequestFilter(std::optional<RequestFilter> filter) override;

  void setScriptMessageHandler(std::function<void(std::string message)> handler) override;
  void setBatchWithBytesHandler(
      std::function<void(std::string batch, BatchBytes bytes)> handler) override;
  void setCloseHandler(std::function<void()> handler) override { _onClose = std::move(handler); }

  /// Called once per page when its "deviceready" event has fired.
  void setDeviceReadyHandler(std::function<void()> handler) { _onDeviceReady = std::move(handler); }
  /// Called after the log lines of each uncaught error or unhandled rejection of a frame.
  void setPageErrorHandler(std::function<void(const PageError&)> handler) {
    _onPageError = std::move(handler);
  }

  WebKitWebView* webkitWebView() const { return _view.get(); }
  GtkWidget* widget() const;

 private:
  struct PendingScript {
    std::string script;
    Completion completion;
    // Set for a script given bytes: its text alone, made only if the lane cannot take it.
    std::function<std::string()> asText = {};
  };

  void installPageScripts();
  void scheduleFlush();
  void flushEvaluations();
  void evaluateDirectly(const std::string& script, Completion completion);
  /// A script the lane did not run, as text.
  void evaluateDirectly(PendingScript pending);
  void evaluateTogether(std::vector<PendingScript> scripts);
  // Answers the scripts from a list of answer texts, starting at `first`.
  void completeAnswers(std::vector<PendingScript> scripts, Json answers, std::size_t first = 0);

  bool decideNavigation(WebKitPolicyDecision* decision);
  void announceStartedLoad();
  void reportStartedLoad();
  void handleLoadChanged(int event);
  void handleLoadFailed(const std::string& uri, const GError* error);
  // Reloads the page once; a second end of the web process ends the run with a `FatalError`.
  void handleWebProcessTerminated(int reason);
  bool handleMessage(JSCValue* value, WebKitScriptMessageReply* reply);
  void handleHostMessage(JSCValue* value);
  void handlePageError(const std::string& report);
  URLRequest makeRequest(const Url& url, bool topLevel);
  bool handleUserMessage(WebKitUserMessage* message);
  void openLane(WebKitUserMessage* request);
  void handleLaneFrame(lane::Frame frame);
  void takeBatchWithBytes(std::string_view payload);
  void closeLane(const std::string& fault);
  // Ends the lane and all it was doing; answers the evaluations it had not answered.
  std::map<std::uint64_t, PendingScript> dropLane();
  void sendLaneURL(const std::string& url);
  // False when the lane could not take them.
  bool sendLaneOutbox();
  // As `sendLaneOutbox`, closing a lane that could not take them.
  void flushLaneOutbox();
  // Completes `count` evaluations from id `first` with `answers`; those past its end go through
  // WebKit.
  void answerLaneEvaluations(std::uint64_t first, std::size_t count,
                             std::vector<std::string> answers);
  void compileFilter(const Json& rules, bool fallback);
  void filterCompiled(WebKitUserContentFilter* filter, const GError* error, bool fallback);

  GObjectPtr<WebKitUserContentManager> _content;
  GObjectPtr<WebKitWebView> _view;
  bool _bridge = true;
  GObjectPtr<GCancellable> _cancellable;
  std::vector<unsigned long> _viewHandlers;
  std::vector<unsigned long> _contentHandlers;
  const std::string _secret;
  const bool _headless;

  WebViewDelegate* _delegate = nullptr;
  std::function<void(std::string)> _onScriptMessage;
  std::function<void(std::string, BatchBytes)> _onBatchWithBytes;
  std::function<void()> _onClose;
  std::function<void()> _onDeviceReady;
  std::function<void(const PageError&)> _onPageError;

  // Loads wait while the engine compiles the request filter: none may pass unfiltered.
  GObjectPtr<WebKitUserContentFilterStore> _filterStore;
  std::string _filterFolder;
  std::uint64_t _filterGeneration = 0;
  bool _filterPending = false;
  // The schemes the last filter kept from frames, which the fail-closed filter keeps too.
  std::vector<std::string> _privateSchemes;
  std::function<void()> _heldLoad;

  std::optional<URLRequest> _request;
  // A load the host started and whose start has not been seen yet.
  std::optional<URLRequest> _hostLoad;
  bool _topLevelAnnounced = false;
  // The last navigation to another application's scheme, until a load of the top commits or fails.
  std::optional<std::string> _externalNavigation;
  bool _startHeld = false;
  bool _failed = false;
  bool _reloadedAfterTermination = false;
  std::uint64_t _lastSerial = 0;

  std::vector<PendingScript> _pending;
  unsigned _flushSource = 0;
  std::vector<PendingScript>* _replyScripts = nullptr;
  std::map<std::uint64_t, std::vector<PendingScript>> _awaitingAnswers;
  std::uint64_t _lastReplyId = 0;
  // The fast lane: up while the shown top document has it.
  bool _laneAllowed = true;
  std::unique_ptr<PageLane> _lane;
  bool _laneUp = false;
  // The top document that last reported the lane, without its fragment.
  std::string _laneDocument;
  std::string _laneURL;
  std::map<std::uint64_t, PendingScript> _laneEvaluations;
  std::uint64_t _lastLaneId = 0;
  // Evaluations of this turn not sent yet, and the sizes of those sent together by first id.
  std::vector<std::uint64_t> _laneOutbox;
  std::map<std::uint64_t, std::size_t> _laneBatches;
  unsigned _laneFlushSource = 0;
  bool _laneFlushAfterPosted = false;
  // Which path the log last named, so that reloads do not repeat it.
  std::optional<bool> _laneLogged;
  // Lets asynchronous WebKit callbacks see that the view is gone.
  std::shared_ptr<GtkWebView*> _alive;
};

}  // namespace mavrel
