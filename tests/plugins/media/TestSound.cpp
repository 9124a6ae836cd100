// The sound plugin through the real bridge: a page in the jsc engine plays and records
// through its page module; GStreamer plays into the sink that keeps time.
#include <gmock/gmock.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "base/NotificationCenter.h"
#include "core/Notifications.h"
#include "plugins/file/MVLFile.h"
#include "plugins/media/MVLSound.h"
#include "ports/Audio.h"
#include "services/gstreamer/GstAudio.h"
#include "tests/core/bridge/HostFixture.h"
#include "tests/plugins/filetransfer/TransferServer.h"
#include "tests/plugins/media/SoundFiles.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;

// Rows come from two channels. Status calls give [src, kind, value], where kind 1 is a state (2
// running, 3 paused, 4 stopped), 2 the duration, 3 the position and 9 an error. Callbacks give
// [label, "ok" or "error", value]. Expected lists mix both in the order of arrival.
class Sound : public testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    MVLPluginRegistry::shared().registerClass<MVLSound>("MVLSound");
    MVLPluginRegistry::shared().registerClass<MVLFile>("MVLFile");
    // The page calls this service "Media", and plugin() below looks the instance up by the same
    // name.
    writeConfig(R"(<widget>
      <feature name="Media"><param name="ios-package" value="MVLSound"/></feature>
      <feature name="File"><param name="ios-package" value="MVLFile"/></feature>
    </widget>)");
  }

  void useDevices(std::string_view json) const {
    currentPlatform().devices().use(DevicesFile::parse(json, dir.path() / "devices.json"));
  }

  /// A page whose status calls and callbacks land in `results` as [src, kind, value]; "ok" and
  /// "error" for callbacks.
  void writeSoundPage(std::string_view script) const {
    std::ifstream in(fs::path(MAVREL_PAGE_LIBRARY_DIR) / "mavrel-media.js");
    std::stringstream module;
    module << in.rdbuf();
    writeFile("www/mavrel-media.js", module.str());
    // Media.onStatus is wrapped, not replaced: each call is recorded and then passed on, so the
    // Media objects keep working. An id without a Media object is recorded as itself, which is how
    // "end" shows up. finish() asks the position of that unknown id and so yields ["end", 3, -1]
    // and then ["end", "ok", -1].
    dir.write("app/www/index.html", R"(<html><head><script src="mavrel.js"></script>
      <script src="mavrel-media.js"></script></head><body><script>
      var results = [];
      var Media = mavrel.require('mavrel/media');
      var onStatus = Media.onStatus;
      Media.onStatus = function (id, kind, value) {
        results.push([Media.get(id) ? Media.get(id).src : id, kind, value]);
        onStatus(id, kind, value);
      };
      function sound(src) {
        return new Media(src, null, function (e) { results.push([src, 'error', e.code, e.message]); });
      }
      function send(action, args, label) {
        label = label || action;
        mavrel.require('mavrel/exec')(function (value) { results.push([label, 'ok', value]); },
          function (value) { results.push([label, 'error', value]); }, 'Media', action, args);
      }
      // Answers after every action sent before it.
      function finish() { send('getCurrentPositionAudio', ['end'], 'end'); }
      document.addEventListener('deviceready', function () {)" +
                                        std::string(script) + "\n});</script></body></html>");
  }

  /// Waits for the entry, then answers every entry so far.
  Json waitFor(const Json& entry) {
    // The outcome of the wait is not checked here. If the entry never comes, the caller's own
    // expectations fail on the returned list, which shows what did arrive. Entries are compared
    // whole, so a duration must match exactly.
    runUntil([&] {
      const auto all = results();
      return std::find(all.begin(), all.end(), entry) != all.end();
    });
    return results();
  }

  static bool has(const Json& all, const Json& entry) {
    return std::find(all.begin(), all.end(), entry) != all.end();
  }

  // The cast relies on the mapping made in SetUp, and the call needs a started host, as the
  // controller creates the plugin.
  MVLSound& plugin() { return *static_cast<MVLSound*>(controller->getCommandInstance("Media")); }
  fs::path temporary() const { return currentPlatform().directories().temporary; }
};

TEST_F(Sound, a_sound_of_the_page_plays_with_its_duration_and_stops_at_its_end) {
  // 2400 samples at 8000 a second give the 0.3 seconds expected as the duration.
  testing::writeWav(appDir() / "www" / "bell.wav", 2400);
  writeSoundPage(R"(
    // The sound starts once its player is made: the position is asked a while after that.
    var bell = new Media('bell.wav', null, null, function (state) {
      if (state === Media.MEDIA_RUNNING) {
        setTimeout(function () { send('getCurrentPositionAudio', [bell.id]); }, 100);
      }
    });
    bell.play();
  )");
  startAndWaitForDeviceReady();
  const auto all = waitFor({"bell.wav", 1, 4});
  EXPECT_TRUE(log.contains("Found resource 'bell.wav' in the web folder."));
  EXPECT_TRUE(log.contains("Playing audio sample 'bell.wav'"));
  EXPECT_TRUE(log.contains("Finished playing audio sample 'bell.wav'"));
  ASSERT_GE(all.size(), 4u) << all.dump();
  // The duration is reported before the running state, so a page knows the length once the sound
  // plays.
  EXPECT_EQ(all[0], Json({"bell.wav", 2, 0.3}));
  EXPECT_EQ(all[1], Json({"bell.wav", 1, 2}));
  // The position query answers twice: as a status call, then as the result.
  EXPECT_EQ(all[2][1], 3);
  // Asked about 100 ms into a sound of 300 ms, the position must lie strictly inside it. The exact
  // value depends on timing, so the next check compares the two answers with each other.
  EXPECT_GT(all[2][2].get<double>(), 0);
  EXPECT_LT(all[2][2].get<double>(), 0.3);
  EXPECT_EQ(all[3], Json({"getCurrentPositionAudio", "ok", all[2][2]}));
  runUntil([] { return false; }, std::chrono::milliseconds(100));
  const auto last = results();
  // After a further wait the stopped state must still be there once: the end of the sound may not
  // be reported twice.
  EXPECT_EQ(std::count(last.begin(), last.end(), Json({"bell.wav", 1, 4})), 1);
}

TEST_F(Sound, pause_seek_and_stop_report_their_states_and_positions) {
  testing::writeWavSeconds(appDir() / "www" / "long.wav", 3.0);
  writeSoundPage(R"(
    var long = sound('long.wav');
    long.play();
    long.pause();
    send('getCurrentPositionAudio', [long.id]);
    long.seekTo(1500);
    long.seekTo(-200);
    long.seekTo(5000);
    long.stop();
    sound('long.wav').release();
    finish();
  )");
  startAndWaitForDeviceReady();
  const auto all = waitFor({"end", "ok", -1});
  // Actions answered only by status calls leave no callback waiting in the page.
  EXPECT_EQ(eval("String(Object.keys(mavrel.callbacks).length)"), "0");
  // The position is -1 while paused. Seeking takes milliseconds and reports seconds: 1500 gives
  // 1.5, -200 is held at 0, and 5000 lies past the 3 seconds, so the sound goes back to 0 and
  // stops. The explicit stop reports state 4 again. Releasing the second sound, which never
  // played, adds nothing.
  EXPECT_EQ(all, Json::parse(R"([
    ["long.wav", 2, 3.0], ["long.wav", 1, 2],
    ["long.wav", 1, 3],
    ["long.wav", 3, -1], ["getCurrentPositionAudio", "ok", -1],
    ["long.wav", 3, 1.5],
    ["long.wav", 3, 0],
    ["long.wav", 3, 0], ["long.wav", 1, 4],
    ["long.wav", 1, 4],
    ["end", 3, -1], ["end", "ok", -1]])"));
}

TEST_F(Sound, sources_that_cannot_play_answer_error_calls_and_never_hang) {
  testing::TransferServer server;
  testing::writeWav(appDir() / "www" / "good.wav", 800);
  // The body is a local string, so SOUP_MEMORY_COPY is needed: the message must own its bytes
  // after the handler returns.
  server.route("/good.wav", [&](SoupServerMessage* message) {
    std::ifstream in(appDir() / "www" / "good.wav", std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), {});
    soup_server_message_set_status(message, 200, nullptr);
    soup_server_message_set_response(message, "audio/wav", SOUP_MEMORY_COPY, body.data(),
                                     body.size());
  });
  server.route("/missing.wav", [](SoupServerMessage* message) {
    soup_server_message_set_status(message, 404, nullptr);
  });
  writeFile("www/words.wav", "not a sound at all");
  testing::writeWav(appDir() / "www" / "cut.wav", 800);
  // 30 bytes are less than a plain 44-byte WAV header, so the file starts like a sound but cannot
  // be read as one.
  testing::truncateFile(appDir() / "www" / "cut.wav", 30);
  const auto base = server.url("/");
  // Every source is played from the same script, and finish() comes last, so its answer means that
  // all of them, downloads included, have been dealt with.
  writeSoundPage(R"(
    ['nowhere.wav', 'words.wav', 'cut.wav', '/etc/hostname', 'documents://../../x.wav',
     'mvlfile://localhost/temporary/../../x.wav', ')" +
                 base + R"(missing.wav', ')" + base + R"(good.wav'].forEach(function (src) {
      sound(src).play();
    });
    finish();
  )");
  startAndWaitForDeviceReady();
  const auto all = waitFor({"end", "ok", -1});
  // Code 1 with this message marks sources that could not be turned into a usable file. Sources
  // that were found but failed to load or decode get code 4 with an empty message. The nested
  // pairs become a JSON object.
  const auto cannotUse = [](const std::string& src) {
    return Json(
        {src, 9, {{"code", 1}, {"message", "Cannot use audio file from resource '" + src + "'"}}});
  };
  EXPECT_TRUE(has(all, cannotUse("nowhere.wav"))) << all.dump();
  EXPECT_TRUE(log.contains("Unknown resource 'nowhere.wav'"));
  EXPECT_TRUE(has(all, Json({"words.wav", 9, {{"code", 4}, {"message", ""}}})));
  EXPECT_TRUE(has(all, Json({"cut.wav", 9, {{"code", 4}, {"message", ""}}})));
  EXPECT_TRUE(has(all, cannotUse("/etc/hostname")));
  EXPECT_TRUE(has(all, cannotUse("documents://../../x.wav")));
  EXPECT_TRUE(has(all, cannotUse("mvlfile://localhost/temporary/../../x.wav")));
  EXPECT_TRUE(has(all, Json({base + "missing.wav", 9, {{"code", 4}, {"message", ""}}})));
  EXPECT_TRUE(log.contains("Unable to download audio from: " + base + "missing.wav"));
  EXPECT_TRUE(has(all, Json({base + "good.wav", 2, 0.1})));
  EXPECT_TRUE(has(all, Json({base + "good.wav", 1, 2})));
  // good.wav is the last source in the list, so its request is the last one the server saw. The
  // download must name the same user agent as the web view.
  EXPECT_EQ(server.requests().back().header("User-Agent"), controller->userAgent());
}

TEST_F(Sound, a_remote_sound_downloads_while_the_page_goes_on_and_later_calls_wait_for_it) {
  // Declared before the server and so destroyed after it, because its handler uses all three.
  std::mutex mutex;
  std::condition_variable releasedChanged;
  bool released = false;
  testing::TransferServer server;
  testing::writeWav(appDir() / "www" / "good.wav", 800);
  server.route("/slow.wav", [&](SoupServerMessage* message) {
    {
      // Bounded, so that a host that waits for this answer fails the test rather than hangs it.
      std::unique_lock lock(mutex);
      // The condition is tested before waiting and after each wake-up, so it does not matter
      // whether the release comes before or after the request.
      releasedChanged.wait_for(lock, std::chrono::seconds(5), [&] { return released; });
    }
    std::ifstream in(appDir() / "www" / "good.wav", std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), {});
    soup_server_message_set_status(message, 200, nullptr);
    soup_server_message_set_response(message, "audio/wav", SOUP_MEMORY_COPY, body.data(),
                                     body.size());
  });
  const auto src = server.url("/slow.wav");
  // The pause is sent while the download is held back. It must neither fail nor get lost, but wait
  // until the sound exists. The File call goes to another plugin and must not wait at all.
  writeSoundPage(R"(
    var slow = sound(')" +
                 src + R"(');
    slow.play();
    slow.pause();
    mavrel.require('mavrel/exec')(function () { results.push(['file', 'ok']); }, null, 'File',
      'requestAllPaths', []);
    finish();
  )");
  startAndWaitForDeviceReady();
  // Another plugin answers while the sound is still on its way.
  waitFor({"file", "ok"});
  {
    // The flag is changed under the mutex that the handler holds while it tests it; otherwise the
    // wake-up could fall between the test and the wait and be missed.
    const std::lock_guard lock(mutex);
    released = true;
  }
  releasedChanged.notify_all();
  const auto all = waitFor({"end", "ok", -1});
  // The order is the point: the File answer first, then duration, running and paused for the
  // sound, then the end. The position query behind finish() waits as well, since it was sent after
  // the play.
  EXPECT_EQ(all, Json::parse(R"([["file", "ok"], [")" + src + R"(", 2, 0.1], [")" + src +
                             R"(", 1, 2], [")" + src + R"(", 1, 3], ["end", 3, -1],
                             ["end", "ok", -1]])"));
}

TEST_F(Sound, a_recording_of_the_scripted_microphone_plays_back_with_its_length) {
  // 2000 samples at 8000 a second last 0.25 seconds, the length expected of the recording at the
  // end.
  testing::writeWav(dir.path() / "voice.wav", 2000);
  useDevices(R"({"microphone": {"input": "voice.wav"}})");
  // The playback is kept in a function of the window so that the test can start it after the
  // recording is finished, with the full path of the recorded file.
  writeSoundPage(R"(
    var note = sound('note.wav');
    note.startRecord();
    window.playBack = function () { sound(')" +
                 (temporary() / "note.wav").string() + R"(').play(); };
  )");
  startAndWaitForDeviceReady();
  // The input's end ends the recording.
  waitFor({"note.wav", 1, 4});
  EXPECT_TRUE(fs::exists(temporary() / "note.wav"));
  EXPECT_TRUE(log.contains("Started recording audio sample 'note.wav'"));
  EXPECT_TRUE(log.contains("Finished recording audio sample 'note.wav'"));
  eval("playBack()");
  const auto all = waitFor({(temporary() / "note.wav").string(), 1, 2});
  // The wait ends on the running state, the newest row, so the row before it is the duration. The
  // recording may differ from the input by 2 ms.
  EXPECT_NEAR(all[all.size() - 2][2].get<double>(), 0.25, 0.002) << all.dump();
}

TEST_F(Sound, a_recording_stopped_at_once_stops_once_it_has_started) {
  // A microphone that never ends by itself: only the stop ends the recording.
  useDevices(R"({"microphone": {}})");
  writeSoundPage(R"(
    var note = sound('once.wav');
    note.startRecord();
    note.stopRecord();
    finish();
  )");
  startAndWaitForDeviceReady();
  // The stop is sent before the recording has begun. It is held until then, so the running state
  // comes first, and "end" overtakes the stopped state because other calls are not held up.
  const auto all = waitFor({"once.wav", 1, 4});
  EXPECT_EQ(eval("String(Object.keys(mavrel.callbacks).length)"), "0");
  // One running row, two rows from finish() and one stopped row make at least four.
  ASSERT_GE(all.size(), 4u) << all.dump();
  EXPECT_EQ(all[0], Json({"once.wav", 1, 2})) << all.dump();
  EXPECT_EQ(all[1], Json({"end", 3, -1})) << all.dump();
  EXPECT_TRUE(log.contains("Stopped recording audio sample 'once.wav'"));
  EXPECT_TRUE(fs::exists(temporary() / "once.wav"));
}

TEST_F(Sound, recordings_where_the_page_may_not_write_fail_with_their_errors) {
  useDevices(R"({"microphone": {"pipeline": "audiotestsrc"}})");
  writeSoundPage(R"(
    ['note.m4a', '../escape.wav', 'documents://../escape.wav', '/etc/escape.wav',
     'mvlfile://localhost/bundle/escape.wav', 'missing-folder/note.wav'].forEach(function (src) {
      sound(src).startRecord();
    });
    finish();
  )");
  startAndWaitForDeviceReady();
  const auto all = waitFor({"end", "ok", -1});
  const auto error = [](const std::string& src, const std::string& message) {
    return Json({src, 9, {{"code", 1}, {"message", message}}});
  };
  EXPECT_TRUE(log.contains("Resource for recording must have wav extension"));
  // These are refused before any recording is tried, each with two errors: one from resolving the
  // source and one from the attempt to record at it. The first has the wrong extension; the others
  // point outside the places a page may write to.
  for (const std::string src : {"note.m4a", "../escape.wav", "documents://../escape.wav",
                                "mvlfile://localhost/bundle/escape.wav"}) {
    SCOPED_TRACE(src);
    EXPECT_TRUE(has(all, error(src, "Cannot use audio file from resource '" + src + "'")))
        << all.dump();
    EXPECT_TRUE(has(all, error(src, "Could not record audio at '" + src + "'")));
  }
  // A full path outside the folders is taken as a name inside the temporary folder.
  for (const std::string src : {"missing-folder/note.wav", "/etc/escape.wav"}) {
    // Both names were accepted, so the failure comes later, when the recorder cannot start in a
    // folder that does not exist.
    EXPECT_TRUE(has(all, error(src, "Failed to start recording using AVAudioRecorder")));
  }
  EXPECT_FALSE(fs::exists(dir.path() / "home" / "escape.wav"));
  // A failed start may not leave a pipeline behind.
  EXPECT_EQ(livePipelines(), 0);
}

TEST_F(Sound, media_ids_never_created_and_bad_arguments_change_nothing) {
  testing::writeWav(appDir() / "www" / "a.wav", 800);
  testing::writeWav(appDir() / "www" / "b.wav", 1600);
  // These actions bypass the Media objects, so the rows carry the ids. The id with quotes must
  // come back as plain text; run as script, it would set the variable that is checked at the end.
  // Creating "same" twice tests which source wins.
  writeSoundPage(R"(
    ['pausePlayingAudio', 'stopPlayingAudio', 'seekToAudio', 'setVolume', 'stopRecordingAudio',
     'release'].forEach(function (action) { send(action, ['ghost', 1]); });
    send('getCurrentPositionAudio', ['ghost']);
    send('getCurrentPositionAudio', ['q");window.__pwned=1;("'], 'quote');
    send('create', ['empty', '']);
    send('create', ['same', 'a.wav']);
    send('create', ['same', 'b.wav']);
    send('startPlayingAudio', ['same', 'b.wav']);
    send('setVolume', ['same', 7]);
    send('setVolume', ['same', -1]);
    send('setVolume', ['same', 'loud']);
    finish();
  )");
  startAndWaitForDeviceReady();
  const auto all = waitFor({"end", "ok", -1});
  // The six actions on the unknown id leave no rows; its position is -1. The empty source gets two
  // errors and no result. The duration of "same" is 0.1, the 800 samples of a.wav, and not the 0.2
  // of b.wav, so the first create holds. The odd volumes change nothing.
  EXPECT_EQ(all, Json::parse(R"([
    ["ghost", 3, -1], ["getCurrentPositionAudio", "ok", -1],
    ["q\");window.__pwned=1;(\"", 3, -1], ["quote", "ok", -1],
    ["empty", 9, {"code": 1, "message": "invalid media src argument"}],
    ["empty", 9, {"code": 1, "message": "Failed to initialize Media file with path "}],
    ["create", "ok", null], ["create", "ok", null],
    ["same", 2, 0.1], ["same", 1, 2],
    ["end", 3, -1], ["end", "ok", -1]])"));
  EXPECT_EQ(eval("String(window.__pwned)"), "undefined");
}

TEST_F(Sound, release_reset_and_memory_warnings_stop_everything_and_keep_recordings_whole) {
  testing::writeWavSeconds(appDir() / "www" / "long.wav", 3.0);
  useDevices(R"({"microphone": {"pipeline": "audiotestsrc"}})");
  writeSoundPage(R"(
    window.sounds = [sound('long.wav'), sound('kept.wav'), sound('long.wav'), sound('a.wav')];
    sounds[0].play();
    sounds[1].startRecord();
    sounds[2].play();
    sounds[3].startRecord();
  )");
  startAndWaitForDeviceReady();
  // The last sound in the script is running, so the three started before it are up too: two
  // players and two recorders, four pipelines.
  waitFor({"a.wav", 1, 2});
  EXPECT_EQ(livePipelines(), 4);
  // Lets kept.wav grow well past the 0.1 seconds that are asked of it below.
  runUntil([] { return false; }, std::chrono::milliseconds(200));
  eval("sounds[0].release(); sounds[1].release();");
  // A recording has to finish its file before its pipeline goes, so the count is awaited rather
  // than read at once.
  runUntil([] { return livePipelines() == 2; });
  EXPECT_EQ(livePipelines(), 2);
  EXPECT_TRUE(log.contains("Media with id " + eval("sounds[0].id") + " released"));
  // The released recording is a whole file: it plays.
  const auto player = audioDevices()->createPlayer(temporary() / "kept.wav");
  std::string error;
  EXPECT_TRUE(player->prepare(error)) << error;
  EXPECT_GT(player->duration(), 0.1);
  plugin().onMemoryWarning();
  // One pipeline remains, and it is the test's own player above. The plugin's two, one playing and
  // one recording, must both be gone.
  runUntil([] { return livePipelines() == 1; });
  EXPECT_EQ(plugin().cachedSounds(), 0u);
  EXPECT_EQ(livePipelines(), 1);
}

TEST_F(Sound, a_page_reset_stops_every_sound_and_empties_the_cache) {
  testing::writeWavSeconds(appDir() / "www" / "long.wav", 3.0);
  writeSoundPage("sound('long.wav').play(); sound('long.wav').play();");
  startAndWaitForDeviceReady();
  // Both play: their players are made.
  runUntil([&] {
    const auto all = results();
    return std::count(all.begin(), all.end(), Json({"long.wav", 1, 2})) == 2;
  });
  ASSERT_EQ(plugin().cachedSounds(), 2u);
  ASSERT_EQ(livePipelines(), 2);
  // Posted by hand in place of a real page load. Both counts are read straight afterwards without
  // turning the loop, so the plugin must have stopped its sounds by the time post() returns.
  NotificationCenter::shared().post(kPluginResetNotification, controller->webView(),
                                    controller->webView());
  EXPECT_EQ(plugin().cachedSounds(), 0u);
  EXPECT_EQ(livePipelines(), 0);
}

}  // namespace
}  // namespace mavrel
