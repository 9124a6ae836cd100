// Fits a 4000 x 3000 JPEG into 1024 x 1024 at quality 50 with the `mavrel image` command and with
// vipsthumbnail and ImageMagick's convert, each as its own process on the same file, and prints
// the median wall time of each. Run with "image ..." it is the `mavrel image` command itself, so
// that every contender pays for starting a process.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/commands/ImageCommand.h"
#include "images/PictureCodec.h"
#include "images/PictureScaling.h"

extern char** environ;

namespace {

using namespace mavrel;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 7;

// Something like a photo: smooth light, edges and fine noise, so the coder has real work.
Bytes makeSourceJpeg() {
  auto picture = Picture::create({4000, 3000}, Picture::Fill::Uninitialized);
  std::uint32_t seed = 12345;
  for (int y = 0; y < 3000; ++y) {
    for (int x = 0; x < 4000; ++x) {
      seed = seed * 1664525 + 1013904223;
      const int noise = int(seed >> 28) - 8;
      const double wave = std::sin(x * 0.01) * std::cos(y * 0.013);
      const bool disc = (x - 2600) * (x - 2600) + (y - 1200) * (y - 1200) < 700 * 700;
      auto channel = [&](double base) {
        return std::uint32_t(std::clamp(int(base + 60 * wave) + noise, 0, 255));
      };
      const std::uint32_t r = channel(disc ? 200 : 90 + x * 0.03);
      const std::uint32_t g = channel(disc ? 80 : 120 + y * 0.02);
      const std::uint32_t b = channel(disc ? 40 : 160 - x * 0.02);
      picture->pixels()[std::size_t(y) * 4000 + x] = 0xff000000u | r << 16 | g << 8 | b;
    }
  }
  return *encodeJpeg(*picture, 92);
}

// Wall time of one run of a program, or a negative number when it could not run or failed.
double runMs(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const auto& arg : command) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const auto end = Clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Median of kRuns timed runs after one untimed run that warms the file cache.
template <typename Run>
double medianMs(Run run) {
  if (run() < 0) {
    return -1;
  }
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    const double ms = run();
    if (ms < 0) {
      return -1;
    }
    times.push_back(ms);
  }
  return median(times);
}

void report(const char* name, double ms) {
  if (ms < 0) {
    std::fprintf(stderr, "%s: could not run, left out\n", name);
    return;
  }
  std::printf("%s %.1f ms\n", name, ms);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "image") {
    return runImageCommand(argc - 2, argv + 2);
  }
  const auto dir =
      std::filesystem::temp_directory_path() / ("mavrel-bench-images-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string source = (dir / "source.jpg").string();
  const Bytes jpeg = makeSourceJpeg();
  std::ofstream(source, std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));

  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const std::string out = (dir / "out.jpg").string();
  report("image.fit1024.mavrel", medianMs([&] {
           return runMs({self, "image", "fit", source, out, "--width", "1024", "--height", "1024",
                         "--quality", "50"});
         }));
  report("image.fit1024.mavrel_inprocess", medianMs([&] {
           const auto start = Clock::now();
           std::ifstream in(source, std::ios::binary);
           const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
           const auto scaled = scalePictureData(data, {ScaleMode::Fit, {1024, 1024}});
           if (!scaled) {
             return -1.0;
           }
           std::ofstream(out, std::ios::binary)
               .write(reinterpret_cast<const char*>(scaled->data.data()),
                      std::streamsize(scaled->data.size()));
           return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
         }));
  report("image.fit1024.vipsthumbnail", medianMs([&] {
           return runMs({"vipsthumbnail", source, "--size", "1024x1024", "-o",
                         (dir / "vips.jpg").string() + "[Q=50]"});
         }));
  report("image.fit1024.convert", medianMs([&] {
           return runMs({"/usr/bin/convert", source, "-resize", "1024x1024", "-quality", "50",
                         (dir / "convert.jpg").string()});
         }));
  if (!std::getenv("MAVREL_BENCH_KEEP"))
    std::filesystem::remove_all(dir);
  return 0;
}
