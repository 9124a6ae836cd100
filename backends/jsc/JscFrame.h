#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <jsc/jsc.h>

#include "backends/jsc/Forward.h"
#include "base/GObjectPtr.h"
#include "base/Url.h"
#include "ports/WebView.h"

namespace mavrel {

/// One document of a jsc web view, the top page or a frame, in a JavaScriptCore context of
/// its own. Owned by its web view (the top page) or by its parent frame. Frames are shared only
/// so that posted work (timers, frame loads, messages) can hold weak links: work of a document
/// that is gone must never run.
class JscFrame final : public std::enable_shared_from_this<JscFrame> {
 public:
  /// `frameKey` names the frame's element in the parent's document; 0 for the top page.
  JscFrame(JscWebView& view, JscFrame* parent, int frameKey, Url url);
  ~JscFrame();
  JscFrame(const JscFrame&) = delete;
  JscFrame& operator=(const JscFrame&) = delete;

  /// Runs the document up to "DOMContentLoaded"; "load" and the finish follow on a later turn,
  /// once the frames it started meanwhile have loaded.
  void load(std::string_view html);
  /// The text of the last value of the script; empty for undefined, null or an exception.
  std::string evaluate(std::string_view script);

  /// The document's location, which follows hash changes.
  const Url& url() const { return _url; }
  bool isComplete() const { return _complete; }

  /// Stops every native and timer of this document and its frames, which leave soon after.
  void detach();
  /// Ends the load without a finish: a new top-level load replaces the page.
  void stopLoading();

 private:
  // Natives of the page environment, called by JavaScriptCore with this frame as user data.
  static void onLog(int level, JSCValue* text, JscFrame* self);
  static void onSetTimer(int id, double delay, JscFrame* self);
  static void onNavigate(const char* url, gboolean replace, JscFrame* self);
  static void onReload(JscFrame* self);
  static void onClose(JscFrame* self);
  static void onNavigateFrame(int frameKey, const char* url, JscFrame* self);
  static void onRemoveFrame(int frameKey, JscFrame* self);
  static void onLoadScript(int scriptKey, const char* url, JscFrame* self);
  static void onPostMessage(JSCValue* message, JscFrame* self);
  static void onDeviceReady(JscFrame* self);
  static JSCValue* onRequest(const char* method, const char* url, const char* headers,
                             gboolean cors, JscFrame* self);

  bool isTop() const { return _parent == nullptr; }
  /// The bridge's result call made without compiling a script; null when `script` is not one.
  GObjectPtr<JSCValue> callBridgeCallback(std::string_view script);
  void installEnvironment();
  void defineNative(JSCValue* natives, const char* name, GCallback callback,
                    std::initializer_list<GType> parameters, GType returnType = G_TYPE_NONE);
  template <typename... Args>
  void callHook(JSCValue* hook, Args... args);
  bool reportException(std::string_view where = {});
  void publishLocation();
  void runMarkup(std::string_view html);
  void runScript(std::string_view code, const std::string& sourceURL, int line);
  void fireTimer(int id);

  URLRequest requestFor(const Url& url, const Url& mainDocumentURL,
                        bool initiatedByMainFrame) const;
  void changeHash(const Url& target);
  void navigateSelfLater(const Url& target, NavigationType type);
  void navigateChild(int frameKey, const Url& url, NavigationType type, bool initiatedByMainFrame,
                     bool blocking);
  /// This document and its frames, all the way down.
  std::size_t frameCount() const;
  bool mayLoadFrame(const Url& url) const;
  // Loads that start before the document's "load" event delay it until they settle.
  bool beginBlockingLoad();
  void settleChild(bool blocking);
  void childCompleted(JscFrame& child);
  void maybeComplete();

  JscWebView& _view;
  JscFrame* _parent;
  const int _frameKey;
  Url _url;
  GObjectPtr<JSCContext> _context;
  GObjectPtr<JSCValue> _timerHook;
  GObjectPtr<JSCValue> _locationHook;
  GObjectPtr<JSCValue> _hashChangeHook;
  GObjectPtr<JSCValue> _lifecycleHook;
  GObjectPtr<JSCValue> _parsedHook;
  GObjectPtr<JSCValue> _scriptDoneHook;
  GObjectPtr<JSCValue> _scriptLoadedHook;
  GObjectPtr<JSCValue> _frameLoadedHook;
  std::map<int, std::shared_ptr<JscFrame>> _children;
  std::set<int> _attachedFrames;
  int _blockingLoads = 0;
  bool _blocksParent = false;
  bool _scriptsDone = false;
  bool _complete = false;
  bool _detached = false;
};

}  // namespace mavrel
