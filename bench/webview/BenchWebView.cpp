// Round trips through the bridge in the real WebKitGTK web view, on the fast lane and on WebKit's
// messages (the same app with the lane switched off), beside a plain binding written here (a script
// message handler answered by evaluating a reply function in the page), and the cold start of the
// demo app beside a bare WebKitGTK load of the same page. Prints "name value unit" lines; an
// argument keeps only the figures whose names contain it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include "backends/gtk/Display.h"
#include "backends/gtk/GtkPlatform.h"
#include "backends/gtk/GtkWebView.h"
#include "base/GObjectPtr.h"
#include "base/Json.h"
#include "base/Log.h"
#include "base/RunLoop.h"
#include "core/MVLPluginRegistry.h"
#include "core/MVLViewController.h"
#include "examples/echo/MVLEcho.h"
#include "plugins/file/MVLFile.h"

namespace {

using namespace mavrel;
using Clock = std::chrono::steady_clock;

// The limit for one page script or one start. A script that exceeds it ends the program, as
// runInPage shows.
constexpr auto kStepTimeout = std::chrono::seconds(120);
constexpr int kStartupRounds = 5;

// Holds one answer at a time: captureResults fills it from the log and runInPage empties it before
// each script. Scripts therefore have to run one after another.
std::optional<std::string> lastResult;
std::string filter;

// A substring test, so "lane" selects all figures of that path, and an empty filter selects
// everything.
bool wanted(std::string_view name) {
  return name.find(filter) != std::string_view::npos;
}

// Flushed line by line, so the figures already measured are out even if a later step ends the
// program.
void print(std::string_view name, double value, std::string_view unit) {
  std::printf("%.*s %.3f %.*s\n", static_cast<int>(name.size()), name.data(), value,
              static_cast<int>(unit.size()), unit.data());
  std::fflush(stdout);
}

// The log sink for the whole run. "[page] bench-result: 1234.5" leaves "1234.5" in lastResult;
// lines that speak of a failure or an error go to stderr, and the rest are dropped.
void captureResults(std::string_view line) {
  constexpr std::string_view kResult = "[page] bench-result: ";
  if (line.starts_with(kResult)) {
    lastResult = std::string(line.substr(kResult.size()));
  } else if (line.find("failure") != std::string_view::npos ||
             line.find("ERROR") != std::string_view::npos) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }
}

// The list must not be empty, because the middle element is read without a check. Five values give
// index 2.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Presents the window at once and leaves its destruction to the caller.
GtkWidget* windowWith(GtkWidget* content) {
  GtkWidget* window = gtk_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 800);
  gtk_window_set_child(GTK_WINDOW(window), content);
  gtk_window_present(GTK_WINDOW(window));
  return window;
}

// An application folder with the page-side library beside the benchmark page.
std::filesystem::path prepareApp(const std::filesystem::path& root) {
  const auto app = root / "app";
  std::filesystem::copy(MAVREL_BENCH_APP_DIR, app, std::filesystem::copy_options::recursive);
  std::filesystem::copy_file(MAVREL_PAGE_LIBRARY, app / "www" / "mavrel.js");
  return app;
}

// Answers each "ping" message at once: the cost of a round trip through WebKit alone.
void installPing(GtkWebView& webView) {
  WebKitUserContentManager* content =
      webkit_web_view_get_user_content_manager(webView.webkitWebView());
  // Registered with a reply, so postMessage in the page returns a promise that the handler below
  // settles directly, with no script evaluated.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ping", nullptr);
  g_signal_connect(
      content, "script-message-with-reply-received::ping",
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                     gpointer) -> gboolean {
        // The empty answer is made in the message's own JavaScript context, and the pointer drops
        // this reference after the reply. Returning TRUE tells WebKit that the message has been
        // handled.
        const GObjectPtr<JSCValue> answer(jsc_value_new_string(jsc_value_get_context(value), ""));
        webkit_script_message_reply_return_value(reply, answer.get());
        return TRUE;
      }),
      nullptr);
}

// The message comes in through a one-way handler and the answer goes back as a script. For
// {"i":7,"v":"x"} the page is made to run baselineReply(7,"x"), with i telling it which call is
// answered.
void installBaseline(GtkWebView& webView) {
  WebKitUserContentManager* content =
      webkit_web_view_get_user_content_manager(webView.webkitWebView());
  webkit_user_content_manager_register_script_message_handler(content, "baseline", nullptr);
  g_signal_connect(
      content, "script-message-received::baseline",
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, gpointer view) {
        // The page has to send JSON text: a plain object would turn into "[object Object]" here
        // and could not be parsed.
        g_autofree char* text = jsc_value_to_string(value);
        const auto message = Json::parse(text, nullptr, false);
        // dump() writes v as JSON, so a string keeps its quotes and escapes and stands as a proper
        // argument in the script.
        const std::string script =
            fmt::format("baselineReply({},{})", message.value("i", 0), message["v"].dump());
        webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), -1, nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
      }),
      webView.webkitWebView());
}

// Starts a script in the page and keeps the main loop turning until the page logs its result,
// which reaches lastResult through captureResults. The script has to log exactly one number.
double runInPage(WebView& webView, const std::string& script) {
  // Without this the previous script's answer would end the wait at once.
  lastResult.reset();
  webView.evaluate(script);
  if (!RunLoop::main().runUntil([] { return lastResult.has_value(); }, kStepTimeout)) {
    std::fprintf(stderr, "bench: no answer to %s\n", script.c_str());
    // A missing answer ends the whole benchmark, since a late one could be taken for the result of
    // the next script.
    std::exit(1);
  }
  return std::stod(*lastResult);
}

// Rates take the largest value and times the smallest, so higherIsBetter must fit the unit. At
// least one round is needed, as the result is read from the list unchecked.
double bestOf(int rounds, WebView& webView, const std::string& script, bool higherIsBetter) {
  std::vector<double> values;
  for (int i = 0; i < rounds; ++i) {
    values.push_back(runInPage(webView, script));
  }
  return higherIsBetter ? *std::max_element(values.begin(), values.end())
                        : *std::min_element(values.begin(), values.end());
}

// `path`: "lane" or "message", the prefix of the figures; the app of the message path has the
// lane switched off.
void benchRoundTrips(const std::filesystem::path& app, std::string_view path) {
  // Each path gets its own controller and web view, so nothing in the page carries over from one
  // path to the other.
  MVLViewController controller{Package(app)};
  controller.viewDidLoad();
  auto& webView = dynamic_cast<GtkWebView&>(*controller.webView());
  installBaseline(webView);
  installPing(webView);
  GtkWidget* window = windowWith(webView.widget());
  // The scripts need the page library, so nothing is measured until the device is ready.
  bool ready = false;
  webView.setDeviceReadyHandler([&ready] { ready = true; });
  RunLoop::main().runUntil([&ready] { return ready; }, kStepTimeout);

  // The name is only the end of the figure's name in kBridgeSteps, where the path goes in front,
  // but the full name in kPeerSteps. The warm-up runs the same page function as the script with
  // smaller counts.
  struct Step {
    std::string_view name;
    std::string_view warmUp;
    std::string_view script;
    bool higherIsBetter;
    std::string_view unit;
  };
  // A first pass of each warms up both sides.
  constexpr Step kBridgeSteps[] = {
      {"sequential", "benchSequential('bridge', 500)", "benchSequential('bridge', 3000)", true,
       "calls/s"},
      {"pipelined", "benchPipelined('bridge', 1000, 1)", "benchPipelined('bridge', 1000, 5)", true,
       "calls/s"},
      {"binary_1mib", "benchBinary(1048576, 2)", "benchBinary(1048576, 10)", false, "ms"},
      {"read_20mb", "benchRead('mvlfile://localhost/temporary/big.bin', 1)",
       "benchRead('mvlfile://localhost/temporary/big.bin', 10)", true, "MB/s"},
      {"read_binary_string_20mb",
       "benchRead('mvlfile://localhost/temporary/mixed.bin', 1, 'readAsBinaryString')",
       "benchRead('mvlfile://localhost/temporary/mixed.bin', 3, 'readAsBinaryString')", true,
       "MB/s"},
  };
  // The peers do not depend on the path: measured once, beside the lane.
  constexpr Step kPeerSteps[] = {
      {"baseline.webview.sequential", "benchSequential('baseline', 500)",
       "benchSequential('baseline', 3000)", true, "calls/s"},
      {"baseline.webview.pipelined", "benchPipelined('baseline', 1000, 1)",
       "benchPipelined('baseline', 1000, 5)", true, "calls/s"},
      {"floor.webview.ping", "benchPing(500)", "benchPing(3000)", true, "calls/s"},
      {"file.fetch.mvlfile.webview", "benchFetch('mvlfile://localhost/temporary/big.bin', 1)",
       "benchFetch('mvlfile://localhost/temporary/big.bin', 5)", true, "MB/s"},
  };
  // Tests the filter first, so an unwanted figure costs no warm-up either. The warm-up's result is
  // thrown away, then the best of three runs is printed.
  const auto measure = [&](const Step& step, const std::string& name) {
    if (!wanted(name)) {
      return;
    }
    runInPage(webView, std::string(step.warmUp));
    print(name, bestOf(3, webView, std::string(step.script), step.higherIsBetter), step.unit);
  };
  // Gives names such as "lane.sequential" and "message.read_20mb", so the two paths can be
  // compared step by step.
  for (const auto& step : kBridgeSteps) {
    measure(step, fmt::format("{}.{}", path, step.name));
  }
  if (path == "lane") {
    for (const auto& step : kPeerSteps) {
      measure(step, std::string(step.name));
    }
  }
  // The handler holds a reference to the local ready and must not outlive it.
  webView.setDeviceReadyHandler({});
  // Takes the view out before the window is destroyed, because the controller still holds it until
  // the function returns.
  gtk_window_set_child(GTK_WINDOW(window), nullptr);
  gtk_window_destroy(GTK_WINDOW(window));
}

// The same app beside it with the preference that keeps the page on WebKit's messages.
std::filesystem::path withoutLane(const std::filesystem::path& app) {
  // A sibling folder, since a copy placed inside the app would lie within the tree being copied.
  const auto copy = app.parent_path() / "app-message";
  std::filesystem::copy(app, copy, std::filesystem::copy_options::recursive);
  std::ifstream in(copy / "config.xml");
  std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "</widget>" has 9 characters; the preference takes its place and the tag is written again
  // behind it. A config without the tag makes find return npos, and replace then throws.
  config.replace(config.find("</widget>"), 9,
                 "<preference name=\"FastLane\" value=\"false\" />\n</widget>");
  // The temporary stream closes at the end of the statement, so the changed file is on disk before
  // the path is returned.
  std::ofstream(copy / "config.xml") << config;
  return copy;
}

double hostStartup() {
  // Starts before the controller is built, so the figure includes creating the host and its web
  // view as well as loading the page.
  const auto started = Clock::now();
  bool ready = false;
  GtkWidget* window = nullptr;
  {
    MVLViewController controller{Package(MAVREL_DEMO_APP_DIR)};
    controller.viewDidLoad();
    auto& webView = dynamic_cast<GtkWebView&>(*controller.webView());
    webView.setDeviceReadyHandler([&ready] { ready = true; });
    window = windowWith(webView.widget());
    RunLoop::main().runUntil([&ready] { return ready; }, kStepTimeout);
    // Taken before the clean-up, so taking the window down is not counted.
    const double elapsed =
        std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    webView.setDeviceReadyHandler({});
    gtk_window_set_child(GTK_WINDOW(window), nullptr);
    gtk_window_destroy(GTK_WINDOW(window));
    return elapsed;
  }
}

double bareStartup(WebKitNetworkSession* session) {
  // Starts before the view is created, as in hostStartup, so both sides pay for a new view and its
  // window.
  const auto started = Clock::now();
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session, nullptr));
  GtkWidget* window = windowWith(GTK_WIDGET(view));
  bool finished = false;
  // Ends on the finished load, while the host's figure ends on its own ready signal, which a bare
  // view does not have.
  const auto handler = g_signal_connect(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, bool* done) {
        if (event == WEBKIT_LOAD_FINISHED) {
          *done = true;
        }
      }),
      &finished);
  const auto page = std::filesystem::path(MAVREL_DEMO_APP_DIR) / "www" / "index.html";
  // The demo page is loaded straight from disk. g_filename_to_uri takes only absolute paths, so
  // MAVREL_DEMO_APP_DIR must be one.
  g_autofree char* uri = g_filename_to_uri(page.c_str(), nullptr, nullptr);
  webkit_web_view_load_uri(view, uri);
  RunLoop::main().runUntil([&finished] { return finished; }, kStepTimeout);
  const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  // finished lives on this stack frame, so the handler goes before the web process is ended and
  // the function returns.
  g_signal_handler_disconnect(view, handler);
  webkit_web_view_terminate_web_process(view);
  gtk_window_destroy(GTK_WINDOW(window));
  return elapsed;
}

// No round is dropped here; with five of each, the median keeps a slow first start from setting
// the figure.
void benchStartup(GtkPlatform& platform) {
  std::vector<double> host;
  std::vector<double> bare;
  // Alternating rounds share the warm-up of the network process fairly.
  for (int i = 0; i < kStartupRounds; ++i) {
    host.push_back(hostStartup());
    bare.push_back(bareStartup(platform.networkSession()));
  }
  print("startup.deviceready", median(host), "ms");
  print("startup.bare_load", median(bare), "ms");
}

}  // namespace

int main(int argc, char** argv) {
  ensureDisplay(argc, argv);
  // An argument runs only the figures whose names contain it.
  filter = argc > 1 ? argv[1] : "";
  gtk_init();
  const auto root = std::filesystem::temp_directory_path() /
                    fmt::format("mavrel-bench-webview-{}", static_cast<long>(getpid()));
  std::filesystem::create_directories(root);
  // Must be in place before the first script runs, because results come back only through the log.
  setLogSink(captureResults);
  MVLPluginRegistry::shared().registerClass<MVLEcho>("MVLEcho");
  MVLPluginRegistry::shared().registerClass<MVLFile>("MVLFile");
  auto platform =
      std::make_unique<GtkPlatform>(AppDirectories::under(root / "data"), GtkPlatform::Options{});
  // Taken before ownership moves to installPlatform. The object stays where it is, so the
  // reference holds until the platform is removed at the end.
  GtkPlatform& gtkPlatform = *platform;
  installPlatform(std::move(platform));
  const auto app = prepareApp(root);
  // 20 MB in the temporary file system, for the mvlfile fetch.
  std::filesystem::create_directories(root / "data" / "tmp");
  std::ofstream(root / "data" / "tmp" / "big.bin", std::ios::binary)
      << std::string(20'000'000, 'm');
  // Every byte value, for the binary string, whose text grows with bytes above 127.
  std::string mixed(20'000'000, '\0');
  // 31 is odd, so any 256 bytes in a row hold each value once: 0, 31, 62 and so on, wrapping at i
  // = 9 to 279 - 256 = 23.
  for (std::size_t i = 0; i < mixed.size(); ++i) {
    mixed[i] = static_cast<char>(i * 31);
  }
  std::ofstream(root / "data" / "tmp" / "mixed.bin", std::ios::binary) << mixed;

  benchRoundTrips(app, "lane");
  // The copy is made after the lane's run has ended and its controller is gone, so the two apps
  // are never open together.
  benchRoundTrips(withoutLane(app), "message");
  // Tests the common prefix, as both startup figures are measured in the same rounds.
  if (wanted("startup.")) {
    benchStartup(gtkPlatform);
  }

  // Removes the platform before its data folder is deleted below; gtkPlatform must not be used
  // after this.
  installPlatform(nullptr);
  std::error_code ignored;
  // A folder that cannot be removed does not change the exit code, since the figures are already
  // printed.
  std::filesystem::remove_all(root, ignored);
  return 0;
}
