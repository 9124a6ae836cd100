/*
 * Scales one picture file into another from the command line. The arguments become a mode, two
 * paths, a target size and a quality; the input is read whole into memory, scaled there, and
 * written out in the format that the output name selects. Each stage runs after the one before it
 * has succeeded, so a mistake or an unreadable picture is reported before the output is touched.
 * Mistakes in the arguments answer 2 with the usage text, and failures of reading, scaling or
 * writing answer 1.
 */
#include "app/commands/ImageCommand.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/Files.h"
#include "base/Text.h"
#include "images/PictureScaling.h"

namespace mavrel {
namespace {

constexpr char kUsage[] =
    "usage: mavrel image fit|fill IN OUT --width W --height H [--quality Q]\n"
    "\n"
    "Scales a JPEG or PNG picture, turned upright from its EXIF orientation.\n"
    "  fit           fit inside W x H, keeping the aspect ratio\n"
    "  fill          fill W x H exactly, cropping the overflow around the centre\n"
    "  --width W     target width in pixels (may be fractional)\n"
    "  --height H    target height in pixels (may be fractional)\n"
    "  --quality Q   JPEG quality 1 to 100 (default 50)\n"
    "OUT is written as PNG when its name ends in .png, as JPEG otherwise.\n";

constexpr int kUsageError = 2;
constexpr int kFailure = 1;

struct Arguments {
  ScaleMode mode = ScaleMode::Fit;
  std::string input;
  std::string output;
  // Width and height have no default; staying empty is how the parser notices that one was left
  // out.
  std::optional<double> width;
  std::optional<double> height;
  int quality = 50;
};

// The whole text must be a finite number. "12.5" passes, "12px" stops at the "p" and is refused,
// and so are "inf" and "nan", which from_chars itself accepts.
std::optional<double> parseNumber(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// Answers the arguments, or the error line for a usage mistake.
Outcome<Arguments> parseArguments(int argc, char** argv) {
  if (argc < 1) {
    return Failure{"missing fit or fill"};
  }
  Arguments args;
  const std::string_view mode = argv[0];
  if (mode != "fit" && mode != "fill") {
    return Failure{fmt::format("unknown mode \"{}\"; expected fit or fill", mode)};
  }
  args.mode = mode == "fit" ? ScaleMode::Fit : ScaleMode::Fill;
  // Counts the paths seen so far: the first is the input, the second the output, and a third is
  // refused. Options may stand between them.
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--width" || arg == "--height" || arg == "--quality") {
      if (i + 1 >= argc) {
        return Failure{fmt::format("{} needs a value", arg)};
      }
      // The next word is taken as the value even if it looks like an option, so "--width --height"
      // fails as not being a number.
      const std::string_view text = argv[++i];
      const auto number = parseNumber(text);
      if (!number) {
        return Failure{fmt::format("{} needs a number, not \"{}\"", arg, text)};
      }
      if (arg == "--width") {
        args.width = number;
      } else if (arg == "--height") {
        args.height = number;
      } else if (*number < 1 || *number > 100 || *number != std::floor(*number)) {
        // Comparing with floor refuses fractions: 80.5 has the floor 80 and fails, while "80.0"
        // passes as 80. The range is tested before the conversion to int below.
        return Failure{fmt::format("--quality must be a whole number from 1 to 100")};
      } else {
        args.quality = int(*number);
      }
    } else if (arg.starts_with("--")) {
      return Failure{fmt::format("unknown option {}", arg)};
    } else if (positional == 0) {
      args.input = arg;
      ++positional;
    } else if (positional == 1) {
      args.output = arg;
      ++positional;
    } else {
      return Failure{fmt::format("unexpected argument \"{}\"", arg)};
    }
  }
  if (positional < 2) {
    return Failure{"IN and OUT are required"};
  }
  if (!args.width || !args.height) {
    return Failure{"--width and --height are required"};
  }
  return args;
}

std::optional<Bytes> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  // The extra parentheses around the first iterator keep this a variable; without them it would
  // declare a function.
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file does not set the bad bit, so an empty file gives empty data and a
  // read error gives none.
  if (in.bad()) {
    return std::nullopt;
  }
  return data;
}

// The length is tested first because the subtraction below is unsigned and would wrap for a
// shorter path. Case is ignored, so "OUT.PNG" counts.
bool hasPngName(std::string_view path) {
  if (path.size() < 4) {
    return false;
  }
  return asciiLowercase(path.substr(path.size() - 4)) == ".png";
}

}  // namespace

int runImageCommand(int argc, char** argv) {
  // Help is looked for before parsing, so it is answered even among arguments that would be
  // refused.
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  auto args = parseArguments(argc, argv);
  if (!args) {
    std::fprintf(stderr, "mavrel image: %s\n%s", args.error().c_str(), kUsage);
    return kUsageError;
  }
  const auto input = readFile(args->input);
  if (!input) {
    std::fprintf(stderr, "mavrel image: cannot read %s\n", args->input.c_str());
    return kFailure;
  }
  // Both sizes can be read without a test, since parseArguments refuses a command line that lacks
  // either. The quality is passed on for PNG output as well.
  const ScaleRequest request{args->mode,
                             {*args->width, *args->height},
                             hasPngName(args->output) ? PictureFormat::Png : PictureFormat::Jpeg,
                             args->quality};
  auto scaled = scalePictureData(*input, request);
  if (!scaled) {
    std::fprintf(stderr, "mavrel image: %s: %s\n", args->input.c_str(), scaled.error().c_str());
    return kFailure;
  }
  // A result that tests true means failure here, unlike the two steps above.
  if (writeFileAtomically(args->output, std::as_bytes(std::span(scaled->data)))) {
    std::fprintf(stderr, "mavrel image: cannot write %s\n", args->output.c_str());
    return kFailure;
  }
  // The size printed is the one the scaler reports, in whole pixels, and not the one requested,
  // which may be fractional.
  std::printf("%s: %dx%d\n", args->output.c_str(), scaled->size.width, scaled->size.height);
  return 0;
}

}  // namespace mavrel
