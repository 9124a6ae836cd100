// A page calls plugins through the page-side library and gets its callbacks, over each signal.
#include "tests/core/bridge/HostFixture.h"

#include "core/MVLCommandDelegateImpl.h"

namespace mavrel {
namespace {

using testing::HostFixture;

class Bridge : public HostFixture {};

constexpr std::string_view kRoundTrips = R"(
  var exec = mavrel.require('mavrel/exec');
  function record(label) {
    return function () {
      var parts = Array.prototype.map.call(arguments, function (value) {
        return value instanceof ArrayBuffer ? 'bytes:' + Array.prototype.join.call(new Uint8Array(value), ',')
                                            : JSON.stringify(value);
      });
      results.push(label + ' ' + parts.join(' '));
    };
  }
  document.addEventListener('deviceready', function () {
    if (location.search) exec.setJsToNativeBridgeMode(location.search.substring(1));
    exec(record('ok'), record('fail'), 'Echo', 'echo', ["it's \"quoted\"\n"]);
    exec(record('ok'), record('fail'), 'echo', 'echo', [{a: [1, null, true]}]);
    exec(record('ok'), record('fail'), 'ECHO', 'echo', [new Uint8Array([0, 1, 254, 255])]);
    exec(record('ok'), record('fail'), 'Echo', 'echoMultiPart', ['x', new Uint8Array([7]).buffer]);
    exec(record('ok'), record('fail'), 'Echo', 'fail', [{code: 3}]);
    exec(record('ok'), record('fail'), 'Echo', 'echoAsync', [42]);
  });
)";

TEST_F(Bridge, round_trips_over_every_signal) {
  for (const std::string mode : {"", "?message", "?iframe", "?hash"}) {
    SCOPED_TRACE(mode);
    writePage("index.html", kRoundTrips);
    writeConfig(std::string(R"(<widget><content src="index.html)") + mode + R"("/>
      <feature name="Echo"><param name="ios-package" value="MVLEcho"/></feature></widget>)");
    startAndWaitForDeviceReady();
    const auto answers = waitForResults(6);
    ASSERT_EQ(answers.size(), 6u) << answers.dump();
    const Json expected = Json::array({
        R"(ok "it's \"quoted\"\n")",
        R"(ok {"a":[1,null,true]})",
        "ok bytes:0,1,254,255",
        R"(ok "x" bytes:7)",
        R"(fail {"code":3})",
        "ok 42",
    });
    EXPECT_EQ(answers, expected);
    controller.reset();
  }
}

TEST_F(Bridge, keep_callback_delivers_every_result_then_drops_the_callback) {
  writePage("index.html", R"(
    document.addEventListener('deviceready', function () {
      mavrel.require('mavrel/exec')(function (n) { results.push(n); }, null, 'Echo', 'count', [3]);
    });)");
  startAndWaitForDeviceReady();
  EXPECT_EQ(waitForResults(3), Json::array({1, 2, 3}));
  EXPECT_EQ(eval("String(Object.keys(mavrel.callbacks).length)"), "0");
}

TEST_F(Bridge, a_foreign_frame_cannot_hand_over_commands) {
  // The frame's script signals like the bridge would, with a batch of its own in the hash.
  writeFile("www/frame.html", R"(<html><body><script>
    location.hash = '%01' + encodeURIComponent('[["INVALID","Probe","record",["hash from frame"]]]');
    location.href = 'qix://ready/1';
  </script></body></html>)");
  writePage("index.html", R"(
    var exec = mavrel.require('mavrel/exec');
    var fetches = 0;
    var fetch = exec.nativeFetchMessages;
    exec.nativeFetchMessages = function () { fetches++; return fetch(); };
    document.addEventListener('deviceready', function () {
      var frame = document.createElement('iframe');
      frame.onload = function () { setTimeout(function () { results.push('frame done'); }, 50); };
      frame.src = 'frame.html';
      document.body.appendChild(frame);
    });)");
  startAndWaitForDeviceReady();
  waitForResults(1);
  EXPECT_TRUE(probe()->records.empty());
  EXPECT_EQ(eval("String(fetches)"), "0");
}

TEST_F(Bridge, results_of_a_running_command_reach_the_page_before_the_next_command) {
  writePage("index.html", R"(
    var exec = mavrel.require('mavrel/exec');
    document.addEventListener('deviceready', function () {
      exec(function () { results.push('first answered'); }, null, 'Probe', 'record', ['first']);
      exec(function () { results.push('second answered'); }, null, 'Probe', 'record', ['second']);
    });)");
  startAndWaitForDeviceReady();
  waitForResults(2);
  // The second command was fetched in the answer of the first callback's evaluation.
  EXPECT_EQ(results(), Json::array({"first answered", "second answered"}));
  EXPECT_EQ(probe()->records, (std::vector<Json>{"first", "second"}));
}

TEST_F(Bridge, results_of_a_hash_batch_are_deferred_past_the_hash_change) {
  writePage("index.html", R"(
    var answered = false;
    document.addEventListener('deviceready', function () {
      var exec = mavrel.require('mavrel/exec');
      exec.setJsToNativeBridgeMode('hash');
      exec(function () { answered = true; results.push('answered'); }, null, 'Echo', 'echo', [1]);
      results.push('after signal, answered=' + answered);
    });)");
  startAndWaitForDeviceReady();
  EXPECT_EQ(waitForResults(2), Json::array({"after signal, answered=false", "answered"}));
}

TEST_F(Bridge, callback_ids_are_checked_before_anything_reaches_the_page) {
  writePage("index.html", "");
  startAndWaitForDeviceReady();
  auto& delegate = *controller->commandDelegate();
  const auto ok = MVLPluginResult::resultWithStatus(MVLCommandStatus::OK);
  log.clear();
  delegate.sendPluginResult(ok, "INVALID");
  EXPECT_TRUE(log.lines().empty());
  for (const std::string& bad :
       {std::string(101, 'a'), std::string("has space"), std::string("quote'"), std::string()}) {
    log.clear();
    delegate.sendPluginResult(ok, bad);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"Invalid callback id received by sendPluginResult"})
        << bad;
  }
  EXPECT_TRUE(delegate.isValidCallbackId(std::string(100, 'a')));
  EXPECT_TRUE(delegate.isValidCallbackId("Echo12.a_b-c"));
}

TEST_F(Bridge, a_string_with_a_single_quote_reaches_the_page_intact) {
  writePage("index.html", R"(
    mavrel.callbacks['Cb1'] = {success: function (m) { results.push(m); }};)");
  startAndWaitForDeviceReady();
  controller->commandDelegate()->sendPluginResult(
      MVLPluginResult::resultWithStatusMessageAsString(MVLCommandStatus::OK, "it's </script>"),
      "Cb1");
  EXPECT_EQ(waitForResults(1), Json::array({"it's </script>"}));
}

TEST_F(Bridge, deviceready_is_sticky_for_late_listeners) {
  writePage("index.html", R"(
    document.addEventListener('deviceready', function () {
      setTimeout(function () {
        document.addEventListener('deviceready', function () { results.push('late'); });
        document.addEventListener('deviceready', {handleEvent: function (event) {
          results.push('late object ' + event.type + ' ' + (this.handleEvent !== undefined));
        }});
        results.push('added');
      }, 0);
    });)");
  startAndWaitForDeviceReady();
  EXPECT_EQ(waitForResults(3), Json::array({"late", "late object deviceready true", "added"}));
}

TEST_F(Bridge, commands_wait_when_the_messenger_is_gone_before_the_flush) {
  writePage("index.html", R"(
    var exec = mavrel.require('mavrel/exec');
    document.addEventListener('deviceready', function () {
      results.push(exec.getJsToNativeBridgeMode());
      exec(function (m) { results.push(m); }, null, 'Probe', 'record', ['kept']);
      // A page library that replaces the global before the bridge's flush runs.
      window.webkit = undefined;
    });)");
  startAndWaitForDeviceReady();
  EXPECT_EQ(waitForResults(2), Json::array({"message", "recorded"}));
  EXPECT_EQ(probe()->records, (std::vector<Json>{"kept"}));
}

TEST_F(Bridge, results_from_workers_arrive_while_hash_batches_run) {
  // Each hash signal runs its batch with delayed results while workers answer earlier calls.
  writePage("index.html", R"(
    var exec = mavrel.require('mavrel/exec');
    document.addEventListener('deviceready', function () {
      exec.setJsToNativeBridgeMode('hash');
      var n = 0;
      (function next() {
        exec(function (value) { results.push(value); }, null, 'Echo', 'echoAsync', [n]);
        if (++n < 40) setTimeout(next, 0);
      })();
    });)");
  startAndWaitForDeviceReady();
  EXPECT_EQ(waitForResults(40).size(), 40u);
}

TEST_F(Bridge, page_requests_reach_request_interception_in_jsc) {
  writePage("index.html", R"(
    var exec = mavrel.require('mavrel/exec');
    var fetches = 0;
    var fetchMessages = exec.nativeFetchMessages;
    exec.nativeFetchMessages = function () { fetches++; return fetchMessages(); };
    document.addEventListener('deviceready', function () {
      fetch('https://blocked.example/data').then(function (response) {
        return response.text().then(function (body) { results.push(response.status + ' ' + body); });
      });
      var poke = new XMLHttpRequest();
      poke.open('HEAD', 'qix://ready/!qix_exec');
      poke.setRequestHeader('rc', '1');
      poke.onload = function () { results.push('poke ' + poke.status + ' fetches ' + fetches); };
      poke.send();
    });)");
  startAndWaitForDeviceReady();
  auto answers = waitForResults(2);
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers,
            Json::array({"401 ERROR whitelist rejection: url='https://blocked.example/data'",
                         "poke 200 fetches 0"}));
  // The poke's fetch runs on the main loop after the answer.
  EXPECT_TRUE(runUntil([&] { return eval("String(fetches)") == "1"; }));
}

TEST_F(Bridge, a_command_may_end_the_host_during_a_delayed_flush) {
  writePage("index.html", "");
  startAndWaitForDeviceReady();
  probe()->onEndHost = [this] { controller.reset(); };
  // Only the host holds its delegate; the flush must not touch it once the host is gone.
  MVLCommandDelegateImpl* delegate = controller->commandDelegate().get();
  controller->commandQueue()->enqueueCommandBatch(R"([["INVALID","Probe","endHost",[]]])");
  delegate->flushCommandQueueWithDelayedJs();
  EXPECT_FALSE(controller);
  runUntilIdle();
}

}  // namespace
}  // namespace mavrel
