// Batches run in arrival order, in runs bounded in time, whatever door they came through.
#include <gmock/gmock.h>

#include "tests/core/bridge/HostFixture.h"

namespace mavrel {
namespace {

using testing::HostFixture;

class CommandQueue : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    writePage("index.html", R"(
      var exec = mavrel.require('mavrel/exec');
      var fetches = 0;
      var fetch = exec.nativeFetchMessages;
      exec.nativeFetchMessages = function () { fetches++; return fetch(); };)");
    startAndWaitForDeviceReady();
    queue = controller->commandQueue().get();
  }
  static std::string recordCommand(const std::string& value) {
    return Json::array({"INVALID", "Probe", "record", Json::array({value})}).dump();
  }
  MVLCommandQueue* queue = nullptr;
};

TEST_F(CommandQueue, a_long_batch_parsed_in_the_background_keeps_its_place) {
  const std::string padding(5000, 'x');
  const std::string longBatch = "[" + recordCommand(padding) + "]";
  ASSERT_GT(longBatch.size(), MVLCommandQueue::kMaxMainThreadParseLength);
  queue->enqueueCommandBatch(longBatch);
  queue->enqueueCommandBatch("[" + recordCommand("short") + "]");
  queue->executePending();
  runUntil([&] { return probe()->records.size() == 2; });
  EXPECT_EQ(probe()->records, (std::vector<Json>{padding, "short"}));
}

TEST_F(CommandQueue, a_slow_command_ends_the_run_and_the_rest_follow_on_a_later_turn) {
  Json batch = Json::array({Json::array({"INVALID", "Probe", "slow", Json::array()})});
  for (int i = 0; i < 100; ++i) {
    batch.push_back(Json::array({"INVALID", "Probe", "record", Json::array({i})}));
  }
  queue->enqueueCommandBatch(batch.dump());
  queue->executePending();
  EXPECT_EQ(probe()->records.size(), 1u);
  EXPECT_TRUE(log.containsPrefix("THREAD WARNING: ['Probe'] took '"));
  runUntil([&] { return probe()->records.size() == 101; });
  EXPECT_EQ(probe()->records.size(), 101u);
  EXPECT_EQ(probe()->records.back(), 99);
}

TEST_F(CommandQueue, request_numbers_fetch_once_each_and_restart_with_the_page) {
  for (const int number : {1, 2, 2, 3}) {
    queue->processXhrExecBridgePoke(number);
  }
  EXPECT_EQ(eval("String(fetches)"), "3");
  queue->resetRequestId();
  queue->processXhrExecBridgePoke(5);
  EXPECT_EQ(eval("String(fetches)"), "3");
  queue->processXhrExecBridgePoke(1);
  EXPECT_EQ(eval("String(fetches)"), "4");
}

TEST_F(CommandQueue, bad_batches_and_commands_are_logged_and_the_queue_goes_on) {
  const std::string longGarbage = "[" + std::string(5000, '[');
  for (const std::string& bad :
       {std::string("not json"), std::string("{\"a\": 1}"), longGarbage,
        std::string("[1, [\"id\"]]"), std::string("[[\"INVALID\", \"Nobody\", \"x\", []]]"),
        std::string("[[\"INVALID\", \"Probe\", \"nope\", []]]"),
        std::string("[[\"INVALID\", \"Ghost\", \"x\", []]]"),
        std::string("[[\"INVALID\", \"\", \"x\", []]]")}) {
    queue->enqueueCommandBatch(bad);
  }
  queue->enqueueCommandBatch("[" + recordCommand("still running") + "]");
  queue->executePending();
  runUntil([&] { return !probe()->records.empty(); });
  EXPECT_EQ(probe()->records, (std::vector<Json>{"still running"}));
  EXPECT_TRUE(log.containsPrefix("NSString JSONObject error: "));
  EXPECT_TRUE(
      log.contains("ERROR: Plugin 'Nobody' not found, or is not a MVLPlugin. Check your "
                   "plugin mapping in config.xml."));
  EXPECT_TRUE(log.contains("ERROR: Method 'nope:' not defined in Plugin 'Probe'"));
  EXPECT_TRUE(log.contains("MVLPlugin class MVLNoSuchClass (pluginName: Ghost) does not exist."));
  EXPECT_TRUE(log.contains("ERROR: Classname and/or methodName not found for command."));
}

TEST_F(CommandQueue, an_unreadable_argument_costs_only_its_command_and_answers_its_callback) {
  const std::string deep = std::string(1100, '[') + std::string(1100, ']');
  for (const std::string& bad :
       {std::string("100000000000000000000"), std::string(R"("\ud800")"), deep}) {
    SCOPED_TRACE(bad.substr(0, 30));
    probe()->records.clear();
    eval("results = []; mavrel.callbacks['Bad1'] = {fail: function (m) { results.push(m); }};");
    queue->enqueueCommandBatch("[" + recordCommand("before") + R"(,["Bad1","Probe","record",[)" +
                               bad + "]]," + recordCommand("after") + "]");
    queue->executePending();
    runUntil([&] { return probe()->records.size() == 2; });
    EXPECT_EQ(probe()->records, (std::vector<Json>{"before", "after"}));
    const auto answers = waitForResults(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(
        answers[0].get<std::string>().starts_with("The command's arguments cannot be read: "))
        << answers;
    EXPECT_TRUE(log.containsPrefix("ERROR: Dropping a command that cannot be read: "));
  }
}

TEST_F(CommandQueue, commands_caused_during_a_run_execute_in_the_same_run_after_waiting_ones) {
  queue->enqueueCommandBatch("[" + recordCommand("a") + "," + recordCommand("b") + "]");
  queue->enqueueCommandBatch("[" + recordCommand("c") + "]");
  queue->executePending();
  EXPECT_EQ(probe()->records, (std::vector<Json>{"a", "b", "c"}));
}

// What one message of the page may carry is bounded: the page library keeps its messages within
// the bounds, and the host refuses a message past them from a page that does not.
class MessageBounds : public HostFixture {
 protected:
  // Messages of tens of megabytes, also in sanitizer builds.
  static constexpr std::chrono::seconds kLongWait{120};

  /// Starts a page that runs `script` once the bridge is up.
  void startWith(std::string_view script) {
    writePage("index.html",
              "var exec = mavrel.require('mavrel/exec');\n"
              "document.addEventListener('deviceready', function () {\n" +
                  std::string(script) + "\n});");
    startAndWaitForDeviceReady();
  }
  std::size_t linesStartingWith(std::string_view prefix) const {
    const auto lines = log.lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(),
                      [prefix](const auto& line) { return line.starts_with(prefix); }));
  }
  std::size_t largestRecord() {
    std::size_t largest = 0;
    for (const auto& record : probe()->records) {
      largest = std::max(largest, record.is_string() ? record.get<std::string>().size() : 0);
    }
    return largest;
  }
};

TEST_F(MessageBounds, a_call_too_large_for_a_message_fails_unsent_and_large_calls_pass) {
  startWith(R"(
    function call(label, argument) {
      exec(function () { results.push([label, 'ok']); },
           function (error) { results.push([label, 'fail', error]); },
           'Probe', 'record', [argument]);
    }
    results.push(['bounds', exec.maxMessageLength, exec.maxMessageCommands]);
    call('over', 'x'.repeat(exec.maxMessageLength));
    // Fewer characters than the bound, more UTF-8 bytes: the host counts bytes.
    call('over in bytes', '\u00e9'.repeat(exec.maxMessageLength / 2));
    // Three calls of a third of a message each: two messages, both taken.
    for (var i = 0; i < 3; i++) {
      call('large', 'y'.repeat(exec.maxMessageLength / 3));
    }
  )");
  ASSERT_TRUE(runUntil([&] { return results().size() == 6; }, kLongWait)) << results().dump();
  const auto answers = results();
  EXPECT_EQ(answers[0], Json::array({"bounds", MVLCommandQueue::kMaxBatchLength,
                                     MVLCommandQueue::kMaxBatchCommands}));
  for (const auto& answer : {answers[1], answers[2]}) {
    ASSERT_EQ(answer.size(), 3u) << answer;
    EXPECT_EQ(answer[1], "fail") << answer;
    EXPECT_TRUE(answer[2].get<std::string>().starts_with(
        "The call Probe.record is too large for the host: "))
        << answer;
  }
  EXPECT_EQ(std::count(answers.begin(), answers.end(), Json::array({"large", "ok"})), 3);
  EXPECT_EQ(probe()->records.size(), 3u);
  EXPECT_EQ(largestRecord(), MVLCommandQueue::kMaxBatchLength / 3);
  EXPECT_EQ(linesStartingWith("[page] ERROR: mavrel: The call Probe.record is too large"), 2u);
  EXPECT_FALSE(log.containsPrefix("ERROR: Refusing a command batch"));
}

TEST_F(MessageBounds, calls_past_the_count_of_a_message_travel_in_further_messages) {
  startWith(R"(
    var answered = 0;
    var failed = false;
    for (var i = 0; i < exec.maxMessageCommands + 5; i++) {
      exec(function () { answered++; },
           function (error) { if (!failed) results.push(error); failed = true; },
           'Probe', 'record', [i]);
    }
    exec(function () { results.push(answered); }, null, 'Probe', 'record', ['last']);
  )");
  ASSERT_TRUE(runUntil([&] { return !results().empty(); }, kLongWait)) << results().dump();
  EXPECT_EQ(results(), Json::array({MVLCommandQueue::kMaxBatchCommands + 5}));
  EXPECT_EQ(probe()->records.size(), MVLCommandQueue::kMaxBatchCommands + 6);
  EXPECT_FALSE(log.containsPrefix("ERROR: Refusing a command batch"));
}

TEST_F(MessageBounds, the_host_refuses_a_message_past_either_bound_and_fails_its_calls) {
  // A page that posts its own batches, as an older page library would.
  startWith(R"(
    var post = function (batch) { window.webkit.messageHandlers.mavrel.postMessage(batch); };
    window.failed = 0;
    function expectFailure(id, label) {
      mavrel.callbacks[id] = {
        success: function () { results.push([label, 'ok']); },
        fail: function (error) { failed++; if (label) results.push([label, error]); }
      };
    }
    expectFailure('Big1', 'too long');
    post('[["INVALID","Probe","record",[1]],["Big1","Probe","record",["' +
         'x'.repeat(exec.maxMessageLength) + '"]]]');
    var many = [];
    for (var i = 0; i <= exec.maxMessageCommands; i++) {
      expectFailure('Many' + i, i === 0 ? 'too many' : '');
      many.push('["Many' + i + '","Probe","record",[' + i + ']]');
    }
    post('[' + many.join(',') + ']');
    exec(function () { results.push(['after']); }, null, 'Probe', 'record', ['after']);
  )");
  ASSERT_TRUE(runUntil([&] { return results().size() == 3; }, kLongWait)) << results().dump();
  const auto answers = results();
  EXPECT_THAT(answers, ::testing::Contains(Json::array(
                           {"too long", fmt::format("The host refused the message that carried "
                                                    "this call: {} bytes, more than the {} one "
                                                    "message may carry.",
                                                    MVLCommandQueue::kMaxBatchLength + 65,
                                                    MVLCommandQueue::kMaxBatchLength)})));
  EXPECT_THAT(answers, ::testing::Contains(Json::array(
                           {"too many", fmt::format("The host refused the message that carried "
                                                    "this call: more than the {} commands one "
                                                    "message may carry.",
                                                    MVLCommandQueue::kMaxBatchCommands)})));
  // Answers for as many calls as a message may carry; the one past them is not answered.
  const auto failures = std::to_string(MVLCommandQueue::kMaxBatchCommands + 1);
  EXPECT_TRUE(runUntil([&] { return eval("String(failed)") == failures; }, kLongWait));
  runUntilIdle();
  EXPECT_EQ(eval("String(failed)"), failures);
  EXPECT_EQ(probe()->records, std::vector<Json>{"after"});
  EXPECT_EQ(linesStartingWith("ERROR: Refusing a command batch of "), 2u);
}

}  // namespace
}  // namespace mavrel
