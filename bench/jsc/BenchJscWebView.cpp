// The cost of the two calls every bridge round trip is made of: evaluating a short script in the
// page, and a message from the page to the host and the host's answer back.
#include <benchmark/benchmark.h>

#include <string>

#include <glib.h>

#include "backends/jsc/JscWebView.h"
#include "base/RunLoop.h"

namespace mavrel {
namespace {

class FinishWatcher final : public WebViewDelegate {
 public:
  void didFinishLoad(WebView&) override { finished = true; }
  bool finished = false;
};

void loadPage(JscWebView& view, const char* html) {
  FinishWatcher watcher;
  view.setDelegate(&watcher);
  view.loadHTMLString(html, std::nullopt);
  RunLoop::main().runUntil([&] { return watcher.finished; }, std::chrono::seconds(5));
  view.setDelegate(nullptr);
}

void evaluate_short_script(benchmark::State& state) {
  JscWebView view;
  loadPage(view, "<script>var queue = []; function fetchMessages() { return ''; }</script>");
  std::string answer;
  for (auto _ : state) {
    view.evaluate("fetchMessages()", [&](std::string text) { answer = std::move(text); });
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(evaluate_short_script);

// Page posts, the host answers with a short script that makes the page post again.
void message_round_trip(benchmark::State& state) {
  JscWebView view;
  long received = 0;
  view.setScriptMessageHandler([&](std::string) { ++received; });
  loadPage(view,
           "<script>var n = 0; function ping() { "
           "window.webkit.messageHandlers.mavrel.postMessage('[\"Echo\",' + (++n) + ']'); }"
           "</script>");
  for (auto _ : state) {
    const long before = received;
    view.evaluate("ping()");
    while (received == before) {
      g_main_context_iteration(nullptr, TRUE);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(message_round_trip);

}  // namespace
}  // namespace mavrel
