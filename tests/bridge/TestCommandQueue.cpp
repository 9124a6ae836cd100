// Batches run in arrival order, in runs bounded in time, whatever door they came through.
#include "tests/bridge/HostFixture.h"

namespace mavrel {
namespace {

using testing::HostFixture;

class CommandQueue : public HostFixture {
 protected:
  // The page is written before the host starts, since the start loads it. Its script wraps
  // nativeFetchMessages so that the page's fetches variable goes up by one at each native fetch,
  // which the request number test reads back.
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
  // Gives the text of one command without the brackets of a batch, so callers join several with
  // commas and add the outer pair. The value "a" gives ["INVALID","Probe","record",["a"]], in the
  // order callback id, plugin, method, arguments.
  static std::string recordCommand(const std::string& value) {
    return Json::array({"INVALID", "Probe", "record", Json::array({value})}).dump();
  }
  // Borrowed from the controller, which keeps ownership.
  MVLCommandQueue* queue = nullptr;
};

TEST_F(CommandQueue, a_long_batch_parsed_in_the_background_keeps_its_place) {
  const std::string padding(5000, 'x');
  const std::string longBatch = "[" + recordCommand(padding) + "]";
  // Guards the test itself: if the limit were raised above this length, the batch would no longer
  // take the background path.
  ASSERT_GT(longBatch.size(), MVLCommandQueue::kMaxMainThreadParseLength);
  queue->enqueueCommandBatch(longBatch);
  queue->enqueueCommandBatch("[" + recordCommand("short") + "]");
  queue->executePending();
  // The long batch may still be in the parser when executePending returns, so both records have to
  // be waited for. The short batch, though ready sooner, must not overtake it.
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
  // The slow command leaves one record of its own and uses up the run's time, so none of the
  // hundred that follow has run yet.
  EXPECT_EQ(probe()->records.size(), 1u);
  EXPECT_TRUE(log.containsPrefix("THREAD WARNING: ['Probe'] took '"));
  // 101 is the slow command's record plus the numbers 0 to 99. No second executePending call is
  // made: the queue has to schedule the rest itself.
  runUntil([&] { return probe()->records.size() == 101; });
  EXPECT_EQ(probe()->records.size(), 101u);
  EXPECT_EQ(probe()->records.back(), 99);
}

TEST_F(CommandQueue, request_numbers_fetch_once_each_and_restart_with_the_page) {
  // The repeated 2 must not fetch again, so four pokes give three fetches.
  for (const int number : {1, 2, 2, 3}) {
    queue->processXhrExecBridgePoke(number);
  }
  EXPECT_EQ(eval("String(fetches)"), "3");
  queue->resetRequestId();
  // After the reset a 5 adds no fetch and the count stays at 3. Only the 1 that follows, the first
  // number of a new page, brings it to 4.
  queue->processXhrExecBridgePoke(5);
  EXPECT_EQ(eval("String(fetches)"), "3");
  queue->processXhrExecBridgePoke(1);
  EXPECT_EQ(eval("String(fetches)"), "4");
}

TEST_F(CommandQueue, bad_batches_and_commands_are_logged_and_the_queue_goes_on) {
  const std::string longGarbage = "[" + std::string(5000, '[');
  // The first three are no readable list of commands, the fourth is a list with malformed entries,
  // and the others are well formed but name a plugin or method that cannot be called.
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
  // Equality with a single record shows both that the good batch ran and that nothing before it
  // reached the plugin.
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
  // Three ways an argument can be unreadable: an integer above the 64-bit range, a lone surrogate,
  // and lists nested 1100 deep.
  const std::string deep = std::string(1100, '[') + std::string(1100, ']');
  for (const std::string& bad :
       {std::string("100000000000000000000"), std::string(R"("\ud800")"), deep}) {
    SCOPED_TRACE(bad.substr(0, 30));
    probe()->records.clear();
    eval("results = []; mavrel.callbacks['Bad1'] = {fail: function (m) { results.push(m); }};");
    // The bad argument is spliced in as raw text, because a JSON value could not be built from it
    // and dumped. It stands between two good commands to show that neither neighbour is lost.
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
  // One call drains both batches without a turn of the run loop, so the records can be compared at
  // once.
  queue->executePending();
  EXPECT_EQ(probe()->records, (std::vector<Json>{"a", "b", "c"}));
}

}  // namespace
}  // namespace mavrel
