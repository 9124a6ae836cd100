/*
 * Makes the WAV files for the audio tests at run time, whole or cut short, so a test can derive
 * the expected duration from the numbers it passes.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace mavrel::testing {

inline constexpr int kTestRate = 8000;

/// A mono 16-bit PCM WAV file of a 440 Hz tone, `frames` samples long.
inline void writeWav(const std::filesystem::path& file, int frames, int rate = kTestRate) {
  std::vector<std::int16_t> samples(static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    samples[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate));
  }
  const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  const auto put32 = [&out](std::uint32_t value) { out.write(reinterpret_cast<char*>(&value), 4); };
  const auto put16 = [&out](std::uint16_t value) { out.write(reinterpret_cast<char*>(&value), 2); };
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first eight bytes: 36 more header bytes plus the data, so the
  // samples start at byte 44. The integers go out in the machine's byte order, which must be
  // little-endian as WAV is.
  put32(36 + dataBytes);
  out.write("WAVEfmt ", 8);
  put32(16);
  put16(1);
  put16(1);
  put32(static_cast<std::uint32_t>(rate));
  put32(static_cast<std::uint32_t>(rate * 2));
  put16(2);
  put16(16);
  out.write("data", 4);
  put32(dataBytes);
  out.write(reinterpret_cast<const char*>(samples.data()), dataBytes);
}

inline void writeWavSeconds(const std::filesystem::path& file, double seconds) {
  writeWav(file, static_cast<int>(std::lround(seconds * kTestRate)));
}

/// The first `bytes` bytes of a sound file: what an interrupted copy leaves.
inline void truncateFile(const std::filesystem::path& file, std::uintmax_t bytes) {
  // What is left of the header still states the old sizes.
  std::filesystem::resize_file(file, bytes);
}

}  // namespace mavrel::testing
