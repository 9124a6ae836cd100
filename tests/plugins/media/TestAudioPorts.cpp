// The GStreamer player and recorder on real sound files made here, with the sink that keeps time
// without a sound card and the devices file's microphone.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "backends/jsc/JscPlatform.h"
#include "base/RunLoop.h"
#include "host/Platform.h"
#include "ports/Audio.h"
#include "ports/VideoRecorder.h"
#include "services/gstreamer/GstAudio.h"
#include "tests/plugins/media/SoundFiles.h"
#include "tests/support/TempDir.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;
using testing::kTestRate;
using testing::writeWav;
using testing::writeWavSeconds;

// One sample lasts 0.125 ms; durations and seek positions are compared this closely.
constexpr double kFrame = 1.0 / kTestRate;

// Counts "." and ".." too, and in /proc/self/fd the descriptor that opendir holds, so a count only
// has meaning against another one. A folder that can't be opened counts 0.
std::size_t entriesOf(const char* folder) {
  std::size_t count = 0;
  if (DIR* dir = opendir(folder)) {
    while (readdir(dir)) {
      ++count;
    }
    closedir(dir);
  }
  return count;
}

class AudioPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    installPlatform(std::make_unique<JscPlatform>(AppDirectories::under(dir.path() / "home")));
  }
  void TearDown() override {
    // Work still queued runs while the platform is installed; afterwards it would find none.
    RunLoop::main().runUntilIdle();
    installPlatform(nullptr);
  }

  void useDevices(std::string_view json) {
    // The JSON is not written to disk. Its path serves as the base for names in it, so "voice.wav"
    // is looked for beside the test's other files.
    currentPlatform().devices().use(DevicesFile::parse(json, dir.path() / "devices.json"));
  }

  /// Drives the loop until `done`, looking every few milliseconds: positions move without
  /// any event of the loop.
  static bool runUntil(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // The empty timer only wakes the loop so that `done` is looked at again, and it is held until
    // the loop returns. With a condition that is never true the call is a plain wait that lasts
    // for the timeout.
    const auto tick = RunLoop::main().startTimer(
        std::chrono::milliseconds(5), [] {}, true);
    return RunLoop::main().runUntil(done, timeout);
  }

  std::unique_ptr<AudioPlayer> preparedPlayer(const fs::path& file) {
    auto player = audioDevices()->createPlayer(file);
    std::string error;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this method has to return
    // the player.
    EXPECT_TRUE(player->prepare(error)) << error;
    return player;
  }

  testing::TempDir dir;
};

TEST_F(AudioPorts, a_wav_file_plays_for_its_length_and_ends_once) {
  writeWav(dir.path() / "tone.wav", 3000);
  const auto player = preparedPlayer(dir.path() / "tone.wav");
  EXPECT_NEAR(player->duration(), 3000.0 / kTestRate, kFrame);
  EXPECT_FALSE(player->playing());

  int ends = 0;
  bool success = false;
  player->onFinished = [&](bool successfully) {
    ++ends;
    success = successfully;
  };
  player->play();
  EXPECT_TRUE(player->playing());
  // The sink keeps real time: the position moves on while the sound plays.
  ASSERT_TRUE(runUntil([&] { return player->currentTime() > 0.05 || ends > 0; }));
  EXPECT_LT(player->currentTime(), player->duration());
  ASSERT_TRUE(runUntil([&] { return ends > 0; }));
  EXPECT_TRUE(success);
  EXPECT_FALSE(player->playing());
  // Gives a second end another 100 ms to show up before the count is checked.
  runUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(ends, 1);
}

TEST_F(AudioPorts, seeking_while_paused_moves_to_the_frame_and_play_goes_on_from_there) {
  writeWavSeconds(dir.path() / "tone.wav", 1.0);
  const auto player = preparedPlayer(dir.path() / "tone.wav");
  player->setCurrentTime(0.75);
  // The position is not read at once: the loop runs for 50 ms first to give the pipeline time to
  // carry out the seek.
  runUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_NEAR(player->currentTime(), 0.75, kFrame);
  // A position before the start counts as 0.
  player->setCurrentTime(-3);
  runUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_NEAR(player->currentTime(), 0, kFrame);
  // Leaves 0.1 s of the one second to play.
  player->setCurrentTime(0.9);
  bool ended = false;
  player->onFinished = [&](bool) { ended = true; };
  player->play();
  EXPECT_TRUE(runUntil([&] { return ended; }));
}

TEST_F(AudioPorts, a_looping_sound_ends_once_after_its_last_round) {
  writeWav(dir.path() / "click.wav", 400);
  const auto player = preparedPlayer(dir.path() / "click.wav");
  // A round is 400 frames, or 50 ms; the end of a round that is followed by another must not be
  // reported.
  player->setNumberOfLoops(2);
  int ends = 0;
  player->onFinished = [&](bool) { ++ends; };
  player->play();
  ASSERT_TRUE(runUntil([&] { return ends > 0; }));
  runUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(ends, 1);
  EXPECT_FALSE(player->playing());
}

TEST_F(AudioPorts, sources_that_hold_no_sound_fail_to_prepare_without_a_pipeline_left) {
  writeWavSeconds(dir.path() / "whole.wav", 0.5);
  fs::copy_file(dir.path() / "whole.wav", dir.path() / "header-cut.wav");
  // Twenty bytes end right after the length of the fmt chunk, before the first value of the
  // format.
  testing::truncateFile(dir.path() / "header-cut.wav", 20);
  dir.write("text.wav", "These are words, not sound.\n");
  dir.write("empty.wav", "");
  for (const char* name : {"missing.wav", "header-cut.wav", "text.wav", "empty.wav"}) {
    SCOPED_TRACE(name);
    auto player = audioDevices()->createPlayer(dir.path() / name);
    std::string error;
    EXPECT_FALSE(player->prepare(error));
    EXPECT_FALSE(error.empty());
    // The player is still alive here, so a failed prepare must let go of its pipeline itself.
    EXPECT_EQ(livePipelines(), 0);
  }
}

TEST_F(AudioPorts, a_cut_off_sound_plays_what_it_holds_and_ends) {
  writeWavSeconds(dir.path() / "cut.wav", 1.0);
  // The 44 header bytes and 800 samples of two bytes: 0.1 s of sound under a header that promises
  // 1 s. The test leaves open whether the end counts as a success; it only has to come.
  testing::truncateFile(dir.path() / "cut.wav", 44 + 2 * 800);
  const auto player = preparedPlayer(dir.path() / "cut.wav");
  std::optional<bool> ended;
  player->onFinished = [&](bool successfully) { ended = successfully; };
  player->play();
  EXPECT_TRUE(runUntil([&] { return ended.has_value(); }));
}

TEST_F(AudioPorts, the_scripted_microphone_records_its_input_into_a_wav_file_of_its_length) {
  writeWav(dir.path() / "voice.wav", 3200);
  useDevices(R"({"microphone": {"input": "voice.wav"}})");
  const auto devices = audioDevices();
  ASSERT_TRUE(devices->hasMicrophone());
  EXPECT_EQ(devices->microphoneAuthorization(), MediaAuthorization::Granted);
  auto recorder = devices->createRecorder(dir.path() / "note.wav");
  std::optional<bool> finished;
  int levels = 0;
  recorder->onFinished = [&](bool successfully) { finished = successfully; };
  recorder->onLevel = [&](double level) {
    EXPECT_GE(level, 0);
    EXPECT_LE(level, 1);
    ++levels;
  };
  std::string error;
  ASSERT_TRUE(recorder->record(std::nullopt, error)) << error;
  EXPECT_TRUE(recorder->recording());
  // The input ends the recording, as a microphone that falls silent for good.
  ASSERT_TRUE(runUntil([&] { return finished.has_value(); }));
  EXPECT_TRUE(*finished);
  EXPECT_GT(levels, 0);
  EXPECT_FALSE(recorder->recording());
  const auto player = preparedPlayer(dir.path() / "note.wav");
  // 3200 frames are 0.4 s; the tolerance is one frame at 44100 per second plus 1 ms.
  EXPECT_NEAR(player->duration(), 3200.0 / kTestRate, 1.0 / 44100 + 1e-3);
}

TEST_F(AudioPorts, a_time_limit_and_a_stop_end_a_recording_with_a_playable_file) {
  useDevices(R"({"microphone": {"pipeline": "audiotestsrc"}})");
  const auto devices = audioDevices();
  // Both rounds write note.wav, so the second has to replace the file of the first.
  for (const bool limited : {true, false}) {
    SCOPED_TRACE(limited ? "time limit" : "stop");
    auto recorder = devices->createRecorder(dir.path() / "note.wav");
    std::optional<bool> finished;
    recorder->onFinished = [&](bool successfully) { finished = successfully; };
    std::string error;
    ASSERT_TRUE(recorder->record(limited ? std::optional(0.3) : std::nullopt, error)) << error;
    if (!limited) {
      // Lets about 0.3 s be recorded, as long as the limit of the other round, so one set of
      // checks fits both.
      runUntil([] { return false; }, std::chrono::milliseconds(300));
      recorder->stop();
    }
    ASSERT_TRUE(runUntil([&] { return finished.has_value(); }));
    EXPECT_TRUE(*finished);
    const auto player = preparedPlayer(dir.path() / "note.wav");
    // The file holds what was recorded: as long as the recorder says.
    EXPECT_NEAR(player->duration(), recorder->currentTime(), 0.1);
    // Rules out a file that is valid but nearly empty, which the comparison with the recorder
    // alone could let through.
    EXPECT_GT(player->duration(), 0.2);
  }
}

TEST_F(AudioPorts, recording_where_no_file_can_be_written_fails_at_the_start) {
  useDevices(R"({"microphone": {"pipeline": "audiotestsrc"}})");
  auto recorder = audioDevices()->createRecorder(dir.path() / "no-such-folder" / "note.wav");
  std::string error;
  // The failure comes from record itself, without running the loop.
  EXPECT_FALSE(recorder->record(std::nullopt, error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(recorder->recording());
  EXPECT_EQ(livePipelines(), 0);
}

TEST_F(AudioPorts, microphone_permission_follows_the_devices_file) {
  useDevices(R"({"microphone": {"authorization": "undetermined", "pipeline": "audiotestsrc"},
                 "answers": [{"screen": "permission", "allow": false}]})");
  const auto devices = audioDevices();
  EXPECT_EQ(devices->microphoneAuthorization(), MediaAuthorization::Undetermined);
  std::optional<bool> granted;
  devices->requestMicrophone([&](bool answer) { granted = answer; });
  // The answer may come only from the loop, not inside the call. The scripted refusal then also
  // becomes the new authorization.
  EXPECT_FALSE(granted.has_value());
  ASSERT_TRUE(runUntil([&] { return granted.has_value(); }));
  EXPECT_FALSE(*granted);
  EXPECT_EQ(devices->microphoneAuthorization(), MediaAuthorization::Denied);
}

TEST_F(AudioPorts, a_jsc_run_without_a_scripted_microphone_has_none) {
  EXPECT_FALSE(audioDevices()->hasMicrophone());
}

TEST_F(AudioPorts, players_made_played_and_dropped_leave_no_pipeline_thread_or_descriptor) {
  writeWav(dir.path() / "blip.wav", 80);
  // The player is destroyed as the lambda ends, when its 10 ms of sound may still be playing, so
  // this also covers teardown in mid-play.
  const auto cycle = [&] {
    auto player = preparedPlayer(dir.path() / "blip.wav");
    player->play();
  };
  // The first cycles load GStreamer's plugins and start its shared threads.
  for (int i = 0; i < 5; ++i) {
    cycle();
  }
  RunLoop::main().runUntilIdle();
  const auto threads = entriesOf("/proc/self/task");
  const auto descriptors = entriesOf("/proc/self/fd");
  // Over 1000 cycles even one thread or descriptor left by each stands out against the counts
  // taken after the warm-up.
  for (int i = 0; i < 1000; ++i) {
    cycle();
  }
  RunLoop::main().runUntilIdle();
  EXPECT_EQ(livePipelines(), 0);
  // GStreamer's thread pool may keep a few idle threads; a leak would keep one per cycle.
  EXPECT_LE(entriesOf("/proc/self/task"), threads + 4);
  EXPECT_EQ(entriesOf("/proc/self/fd"), descriptors);
}

TEST_F(AudioPorts, camera_frames_become_a_webm_file_of_their_size_and_length) {
  std::string error;
  auto recorder = createVideoRecorder(dir.path() / "clip.webm", error);
  ASSERT_TRUE(recorder) << error;
  // Four bytes a pixel, all of the same value; i * 16 reaches 224 at most and so fits a byte.
  const auto frame = [](int width, int height, std::uint8_t shade) {
    return CameraFrame{width, height,
                       std::make_shared<const std::vector<std::uint8_t>>(
                           static_cast<std::size_t>(width) * height * 4, shade)};
  };
  // Fifteen frames 40 ms apart put the last at 560 ms, the 0.56 s expected below. The frames of 32
  // by 32 lie halfway between and must change neither size nor length.
  for (int i = 0; i < 15; ++i) {
    recorder->addFrame(frame(64, 48, static_cast<std::uint8_t>(i * 16)),
                       std::chrono::milliseconds(40 * i));
    // A frame of another size, as when the camera switches, is left out.
    recorder->addFrame(frame(32, 32, 0), std::chrono::milliseconds(40 * i + 20));
  }
  std::optional<bool> complete;
  recorder->finish([&](bool whole) { complete = whole; });
  ASSERT_TRUE(runUntil([&] { return complete.has_value(); }));
  EXPECT_TRUE(*complete);
  const auto facts = discoverMedia(dir.path() / "clip.webm");
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->videoSize, std::pair(64, 48));
  EXPECT_NEAR(facts->duration, 0.56, 0.05);
  EXPECT_FALSE(facts->hasAudio);
}

TEST_F(AudioPorts, a_video_without_frames_is_not_complete) {
  std::string error;
  auto recorder = createVideoRecorder(dir.path() / "empty.webm", error);
  ASSERT_TRUE(recorder) << error;
  std::optional<bool> complete;
  // Creating the recorder succeeds without a frame; the failure shows only in the answer to
  // finish.
  recorder->finish([&](bool whole) { complete = whole; });
  ASSERT_TRUE(runUntil([&] { return complete.has_value(); }));
  EXPECT_FALSE(*complete);
}

}  // namespace
}  // namespace mavrel
