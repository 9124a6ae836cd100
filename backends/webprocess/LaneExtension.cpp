// The web process's half of the fast lane: it asks the host for its end of a socket pair for each
// page, and gives the top document of the app's origin, and no other, a native function that sends
// the page's command batches to the host; the host's evaluations come back on the same socket and
// run on this process's main thread.

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <webkit/webkit-web-process-extension.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/LaneFrame.h"
#include "base/ScriptRunner.h"

namespace {

using mavrel::FileDescriptor;
namespace lane = mavrel::lane;

constexpr const char* kFunctionName = "__mavrelLane";
constexpr const char* kBytesName = "__mavrelLaneBytes";

struct PageLane {
  std::uint64_t pageId = 0;
  FileDescriptor socket;
  guint watch = 0;
  std::string origin;
  // The main world's context of the top document that has the function; null while it has none.
  JSCContext* context = nullptr;
  // The context's `mvlRun`, made at its first batch of scripts; the page cannot reach it.
  JSCValue* runner = nullptr;
  // Which document's function may send: a function kept from an earlier document may not.
  std::uint64_t document = 0;

  ~PageLane() {
    if (watch) {
      g_source_remove(watch);
    }
    forgetContext();
  }

  void forgetContext() {
    if (runner) {
      g_object_unref(std::exchange(runner, nullptr));
    }
    if (context) {
      g_object_unref(std::exchange(context, nullptr));
    }
  }
};

std::map<std::uint64_t, std::unique_ptr<PageLane>>& lanes() {
  static std::map<std::uint64_t, std::unique_ptr<PageLane>> all;
  return all;
}

PageLane* laneOf(std::uint64_t pageId) {
  const auto found = lanes().find(pageId);
  return found == lanes().end() ? nullptr : found->second.get();
}

std::string originOf(const char* uri) {
  g_autoptr(GUri) parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr;
  if (!parsed || !g_uri_get_host(parsed) || !*g_uri_get_host(parsed)) {
    return {};
  }
  std::string origin = std::string(g_uri_get_scheme(parsed)) + "://" + g_uri_get_host(parsed);
  if (g_uri_get_port(parsed) != -1) {
    origin += ":" + std::to_string(g_uri_get_port(parsed));
  }
  return origin;
}

void closeLane(std::uint64_t pageId, const char* why) {
  if (why) {
    g_message("mavrel: the fast lane of page %" G_GUINT64_FORMAT " closed: %s", pageId, why);
  }
  lanes().erase(pageId);
}

std::string textOf(JSCValue* value) {
  if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value)) {
    return {};
  }
  g_autofree char* text = jsc_value_to_string(value);
  return text ? text : "";
}

// The script of the frame; its bytes, if it has them, become `__mavrelLaneBytes` in `context`.
// JavaScriptCore keeps ArrayBuffers in memory of its own (an outside buffer would end the
// process), so they are copied there once.
std::optional<std::string_view> scriptOf(const lane::Frame& frame, JSCContext* context) {
  const std::string_view payload = frame.bytes();
  if (frame.kind == lane::Kind::Evaluate) {
    return payload;
  }
  std::uint64_t length = 0;
  if (payload.size() < sizeof length) {
    return std::nullopt;
  }
  std::memcpy(&length, payload.data(), sizeof length);
  if (length > payload.size() - sizeof length) {
    return std::nullopt;
  }
  const std::size_t offset = sizeof length + length;
  const std::size_t size = payload.size() - offset;
  const std::string make = "new ArrayBuffer(" + std::to_string(size) + ")";
  g_autoptr(JSCValue) buffer = jsc_context_evaluate(context, make.c_str(), -1);
  gsize made = 0;
  void* data = buffer && jsc_value_is_array_buffer(buffer)
                   ? jsc_value_array_buffer_get_data(buffer, &made)
                   : nullptr;
  if (made != size || (size && !data)) {
    jsc_context_clear_exception(context);
    return std::nullopt;
  }
  if (size) {
    std::memcpy(data, payload.data() + offset, size);
  }
  jsc_context_set_value(context, kBytesName, buffer);
  return std::string_view(payload.data() + sizeof length, length);
}

// The text of the script's result; WebKit's own evaluation answers a script that threw with an
// error, which the host reads as no answer.
std::string run(JSCContext* context, std::string_view script) {
  g_autoptr(JSCValue) result =
      jsc_context_evaluate(context, script.data(), static_cast<gssize>(script.size()));
  const bool threw = jsc_context_get_exception(context) != nullptr;
  jsc_context_clear_exception(context);
  return threw ? std::string() : textOf(result);
}

// The page's `mvlRun`, or null if it could not be made.
JSCValue* runnerOf(PageLane& page) {
  if (!page.runner) {
    const std::string make =
        "(function () {" + std::string(mavrel::kScriptRunner) + "\n return mvlRun; })()";
    JSCValue* runner = jsc_context_evaluate(page.context, make.c_str(), -1);
    jsc_context_clear_exception(page.context);
    if (runner && !jsc_value_is_function(runner)) {
      g_clear_object(&runner);
    }
    page.runner = runner;
  }
  return page.runner;
}

// The scripts run in one evaluation, as through WebKit; one the page's policy refused `eval`
// runs alone, as this process's evaluations are not bound by it.
std::vector<std::string> runAll(PageLane& page, const std::vector<std::string_view>& scripts) {
  JSCContext* context = page.context;
  g_autoptr(GPtrArray) texts = g_ptr_array_new_with_free_func(g_object_unref);
  for (const auto script : scripts) {
    g_autoptr(GBytes) bytes = g_bytes_new(script.data(), script.size());
    g_ptr_array_add(texts, jsc_value_new_string_from_bytes(context, bytes));
  }
  // A script may bring a new document, which forgets the page's runner while it runs.
  g_autoptr(JSCValue) runner = runnerOf(page) ? JSC_VALUE(g_object_ref(page.runner)) : nullptr;
  g_autoptr(JSCValue) list = jsc_value_new_array_from_garray(context, texts);
  g_autoptr(JSCValue) results =
      runner ? jsc_value_function_call(runner, JSC_TYPE_VALUE, list, G_TYPE_NONE) : nullptr;
  jsc_context_clear_exception(context);
  const bool listed = results && jsc_value_is_array(results);
  std::vector<std::string> answers;
  answers.reserve(scripts.size());
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    g_autoptr(JSCValue) answer =
        listed ? jsc_value_object_get_property_at_index(results, static_cast<guint>(i)) : nullptr;
    if (answer && jsc_value_is_string(answer)) {
      answers.push_back(textOf(answer));
    } else if (listed && answer && !jsc_value_is_null(answer)) {
      answers.emplace_back();
    } else {
      answers.push_back(run(context, scripts[i]));
    }
  }
  return answers;
}

// The answers of the frame's scripts, or none when the frame does not hold what its kind says.
std::optional<std::vector<std::string>> answersOf(const lane::Frame& frame, PageLane& page) {
  JSCContext* context = page.context;
  if (frame.kind == lane::Kind::EvaluateMany) {
    const auto scripts = lane::unpackTexts(frame.bytes());
    if (!scripts) {
      return std::nullopt;
    }
    return runAll(page, *scripts);
  }
  const auto script = scriptOf(frame, context);
  if (!script) {
    return std::nullopt;
  }
  // A lone script takes the runner too: a result's callback is read as JSON, not compiled.
  if (frame.kind == lane::Kind::Evaluate) {
    return runAll(page, {*script});
  }
  std::vector<std::string> answers{run(context, *script)};
  if (frame.kind == lane::Kind::EvaluateWithBytes) {
    g_autoptr(JSCValue) global = jsc_context_get_global_object(context);
    jsc_value_object_delete_property(global, kBytesName);
  }
  return answers;
}

void evaluate(PageLane& page, const lane::Frame& frame) {
  if (!page.context) {
    lane::sendFrame(page.socket.get(), lane::Kind::NotEvaluated, frame.id, {});
    return;
  }
  // A script may close the lane and free the page's context while it runs.
  g_autoptr(JSCContext) context = JSC_CONTEXT(g_object_ref(page.context));
  const auto answers = answersOf(frame, page);
  // A script may have closed the lane (a navigation does not run in it, a close might).
  if (laneOf(page.pageId) != &page) {
    return;
  }
  if (!answers) {
    closeLane(page.pageId, "the host sent a frame the page could not take");
  } else if (frame.kind == lane::Kind::EvaluateMany) {
    lane::sendFrame(page.socket.get(), lane::Kind::Answers, frame.id, lane::packTexts(*answers));
  } else {
    lane::sendFrame(page.socket.get(), lane::Kind::Answer, frame.id, answers->front());
  }
}

gboolean readable(int, GIOCondition condition, gpointer data) {
  const auto pageId = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data));
  // A few frames per wake keep other sources of the main loop running.
  for (int i = 0; i < 64; ++i) {
    PageLane* page = laneOf(pageId);
    if (!page) {
      return G_SOURCE_REMOVE;
    }
    if (i > 0 && !lane::frameWaiting(page->socket.get())) {
      return G_SOURCE_CONTINUE;
    }
    if (i == 0 && !(condition & G_IO_IN)) {
      page->watch = 0;
      // The host ends a lane when its page goes: nothing to report.
      closeLane(pageId, nullptr);
      return G_SOURCE_REMOVE;
    }
    auto outcome = lane::readFrame(page->socket.get());
    if (!outcome.frame) {
      page->watch = 0;
      closeLane(pageId, outcome.fault.empty() ? nullptr : outcome.fault.c_str());
      return G_SOURCE_REMOVE;
    }
    const auto kind = outcome.frame->kind;
    if (kind != lane::Kind::Evaluate && kind != lane::Kind::EvaluateWithBytes &&
        kind != lane::Kind::EvaluateMany) {
      page->watch = 0;
      closeLane(pageId, "the host sent a frame that only a page sends");
      return G_SOURCE_REMOVE;
    }
    evaluate(*page, *outcome.frame);
  }
  return G_SOURCE_CONTINUE;
}

struct FunctionData {
  std::uint64_t pageId;
  std::uint64_t document;
};

// The bytes of an ArrayBuffer or a view of one, in the page's own memory; none for anything else.
std::optional<std::string_view> bytesOf(JSCValue* value) {
  gsize size = 0;
  const char* data = nullptr;
  if (jsc_value_is_array_buffer(value)) {
    data = static_cast<const char*>(jsc_value_array_buffer_get_data(value, &size));
  } else if (jsc_value_is_typed_array(value)) {
    data = static_cast<const char*>(jsc_value_typed_array_get_data(value, nullptr));
    size = jsc_value_typed_array_get_size(value);
  } else {
    return std::nullopt;
  }
  return size ? std::string_view(data, size) : std::string_view();
}

// A batch whose binary arguments, numbered from `first`, travel beside it, as `packTexts` lays
// them out. The bytes are read where the page keeps them, so the values are held meanwhile.
class BatchWithBytes {
 public:
  BatchWithBytes() = default;
  // Its parts point into itself.
  BatchWithBytes(const BatchWithBytes&) = delete;
  BatchWithBytes& operator=(const BatchWithBytes&) = delete;

  // False when the page gave anything but a list of binary values or a whole number.
  bool take(std::string text, JSCValue* buffers, JSCValue* first) {
    if (!jsc_value_is_array(buffers) || !jsc_value_is_number(first)) {
      return false;
    }
    const double number = jsc_value_to_double(first);
    if (!(number >= 0 && number < 9007199254740992.0) ||
        number != static_cast<double>(static_cast<std::uint64_t>(number))) {
      return false;
    }
    _first = static_cast<std::uint64_t>(number);
    g_autoptr(JSCValue) length = jsc_value_object_get_property(buffers, "length");
    const double count = jsc_value_to_double(length);
    _text = std::move(text);
    _parts = {_text, {reinterpret_cast<const char*>(&_first), sizeof _first}};
    std::size_t total = _text.size();
    for (guint i = 0; i < count; ++i) {
      JSCValue* value = jsc_value_object_get_property_at_index(buffers, i);
      _held.emplace_back(value, g_object_unref);
      const auto bytes = bytesOf(value);
      if (!bytes || (total += bytes->size()) > lane::kMaxPayload) {
        return false;
      }
      _parts.push_back(*bytes);
    }
    return true;
  }

  // Without binary values the batch goes as a plain one.
  bool send(int socket) const {
    if (_parts.size() == 2) {
      return lane::sendFrame(socket, lane::Kind::Batch, 0, _text);
    }
    std::vector<std::uint64_t> lengths;
    for (const auto part : _parts) {
      lengths.push_back(part.size());
    }
    std::vector<std::string_view> pieces;
    for (std::size_t i = 0; i < _parts.size(); ++i) {
      pieces.emplace_back(reinterpret_cast<const char*>(&lengths[i]), sizeof lengths[i]);
      pieces.push_back(_parts[i]);
    }
    return lane::sendFrame(socket, lane::Kind::BatchWithBytes, 0, pieces);
  }

 private:
  std::string _text;
  std::uint64_t _first = 0;
  std::vector<std::string_view> _parts;
  std::vector<std::unique_ptr<JSCValue, decltype(&g_object_unref)>> _held;
};

// The page library's way to the host: true when the batch went, false when the lane is gone or
// the batch's binary arguments were not what they should be.
gboolean sendBatch(JSCValue* batch, JSCValue* buffers, JSCValue* first, FunctionData* data) {
  PageLane* page = laneOf(data->pageId);
  if (!page || !page->context || page->document != data->document || !batch ||
      !jsc_value_is_string(batch)) {
    return FALSE;
  }
  g_autofree char* text = jsc_value_to_string(batch);
  // The page library always gives all three: a missing argument costs JavaScriptCore's glue an
  // exception, two orders of magnitude more than the call.
  if (buffers && !jsc_value_is_undefined(buffers)) {
    BatchWithBytes payload;
    if (!payload.take(text ? text : "", buffers, first)) {
      return FALSE;
    }
    if (!payload.send(page->socket.get())) {
      closeLane(data->pageId, "a batch could not be sent");
      return FALSE;
    }
    return TRUE;
  }
  if (!lane::sendFrame(page->socket.get(), lane::Kind::Batch, 0, text ? text : "")) {
    closeLane(data->pageId, "a batch could not be sent");
    return FALSE;
  }
  return TRUE;
}

void windowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* webPage, WebKitFrame* frame,
                         gpointer) {
  PageLane* page = laneOf(webkit_web_page_get_id(webPage));
  if (!page || !webkit_frame_is_main_frame(frame) || world != webkit_script_world_get_default()) {
    return;
  }
  ++page->document;
  const bool wasUp = page->context != nullptr;
  page->forgetContext();
  const std::string origin = originOf(webkit_frame_get_uri(frame));
  if (origin.empty() || origin != page->origin) {
    if (wasUp) {
      lane::sendFrame(page->socket.get(), lane::Kind::Down, 0, {});
    }
    return;
  }
  page->context = webkit_frame_get_js_context_for_script_world(frame, world);
  g_autoptr(JSCValue) function = jsc_value_new_function(
      page->context, kFunctionName, G_CALLBACK(sendBatch),
      new FunctionData{page->pageId, page->document},
      +[](gpointer data) { delete static_cast<FunctionData*>(data); }, G_TYPE_BOOLEAN, 3,
      JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  g_autoptr(JSCValue) global = jsc_context_get_global_object(page->context);
  jsc_value_object_define_property_data(global, kFunctionName, JSC_VALUE_PROPERTY_CONFIGURABLE,
                                        function);
  // The host keeps evaluating here only while its view shows this document.
  const char* uri = webkit_frame_get_uri(frame);
  lane::sendFrame(page->socket.get(), lane::Kind::Up, 0, uri ? uri : "");
}

void laneGiven(GObject* source, GAsyncResult* result, gpointer data) {
  const auto pageId = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data));
  g_autoptr(GError) error = nullptr;
  g_autoptr(WebKitUserMessage) reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  GUnixFDList* fds = reply ? webkit_user_message_get_fd_list(reply) : nullptr;
  GVariant* parameters = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  // A host without the lane for this page answers without a socket.
  if (!fds || g_unix_fd_list_get_length(fds) != 1 || !parameters ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) {
    return;
  }
  auto page = std::make_unique<PageLane>();
  page->pageId = pageId;
  page->socket = FileDescriptor(g_unix_fd_list_get(fds, 0, nullptr));
  const char* url = nullptr;
  g_variant_get(parameters, "(&s)", &url);
  page->origin = originOf(url);
  if (!page->socket) {
    return;
  }
  page->watch =
      g_unix_fd_add(page->socket.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                    readable, reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(pageId)));
  lanes()[pageId] = std::move(page);
}

gboolean messageReceived(WebKitWebPage* webPage, WebKitUserMessage* message, gpointer) {
  // The host names a new start page of the app: its origin is the lane's from now on.
  if (g_strcmp0(webkit_user_message_get_name(message), "mavrel-lane-url") != 0) {
    return FALSE;
  }
  GVariant* parameters = webkit_user_message_get_parameters(message);
  PageLane* page = laneOf(webkit_web_page_get_id(webPage));
  if (page && parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) {
    const char* url = nullptr;
    g_variant_get(parameters, "(&s)", &url);
    page->origin = originOf(url);
  }
  return TRUE;
}

void pageCreated(WebKitWebProcessExtension*, WebKitWebPage* webPage, gpointer) {
  const std::uint64_t pageId = webkit_web_page_get_id(webPage);
  g_signal_connect(webPage, "user-message-received", G_CALLBACK(messageReceived), nullptr);
  webkit_web_page_send_message_to_view(
      webPage, webkit_user_message_new("mavrel-lane", nullptr), nullptr, laneGiven,
      reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(pageId)));
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_process_extension_initialize(
    WebKitWebProcessExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(pageCreated), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(windowObjectCleared), nullptr);
}
