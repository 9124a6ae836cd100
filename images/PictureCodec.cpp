/*
 * Recognises JPEG and PNG data by its first bytes, reads size and orientation, decodes to the
 * premultiplied pixels of `Picture` and encodes pictures back. Decoding runs the inspection first,
 * so a size outside the limits is refused before a raster is allocated. A JPEG may be decoded at a
 * reduced scale and takes its orientation from its EXIF segment; a PNG is decoded at full size and
 * marked upright. Library errors come back as `Failure` text.
 */
#include "images/PictureCodec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <png.h>
#include <turbojpeg.h>

#include "images/JpegSegments.h"

namespace mavrel {
namespace {

constexpr bool kLittleEndian = std::endian::native == std::endian::little;
// cairo's ARGB32 pixel is one native 32-bit word, so its byte order follows the machine's.
constexpr int kTurboPixelFormat = kLittleEndian ? TJPF_BGRA : TJPF_ARGB;
constexpr png_uint_32 kPngPixelFormat = kLittleEndian ? PNG_FORMAT_BGRA : PNG_FORMAT_ARGB;
// A warning means damaged data (a truncated file among them); the scan limit stops progressive
// files built to make the decoder loop for a long time.
constexpr int kDecodeFlags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;

// Ties a decoder or encoder handle to its scope, so early returns need no cleanup.
struct TurboDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TurboHandle = std::unique_ptr<void, TurboDeleter>;

bool startsWith(std::span<const std::uint8_t> data, std::initializer_list<std::uint8_t> magic) {
  // The length is tested first, because `std::equal` reads as many bytes from `data` as `magic`
  // has.
  return data.size() >= magic.size() && std::equal(magic.begin(), magic.end(), data.begin());
}

bool isPng(std::span<const std::uint8_t> data) {
  return startsWith(data, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'});
}

bool isJpeg(std::span<const std::uint8_t> data) {
  return startsWith(data, {0xff, 0xd8});
}

// The message is read from the handle, so this has to run before the handle is destroyed.
Failure turboFailure(const char* what, void* handle) {
  return Failure{fmt::format("{}: {}", what, tjGetErrorStr2(handle))};
}

Failure sizeFailure(PixelSize size) {
  return Failure{fmt::format("picture size {}x{} is outside 1x1 to {}x{} and {} pixels", size.width,
                             size.height, kMaxPictureSide, kMaxPictureSide, kMaxPicturePixels)};
}

Outcome<PictureInfo> inspectJpeg(std::span<const std::uint8_t> data) {
  TurboHandle handle(tjInitDecompress());
  if (!handle) {
    return Failure{"cannot start the JPEG decoder"};
  }
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(handle.get(), data.data(), data.size(), &width, &height, &subsampling,
                          &colorspace) != 0) {
    return turboFailure("unreadable JPEG header", handle.get());
  }
  if (width <= 0 || height <= 0) {
    // The decoder reads a header cut before its frame as tables only, without a size.
    return Failure{"damaged JPEG data: the header has no picture size"};
  }
  PictureInfo info{PictureFormat::Jpeg, {width, height}, Orientation::Up};
  // A missing or unreadable orientation does not fail the picture; it then counts as upright.
  info.orientation = exifOrientationOfJpeg(data).value_or(Orientation::Up);
  return info;
}

Outcome<PictureInfo> inspectPng(std::span<const std::uint8_t> data) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) {
    return Failure{fmt::format("unreadable PNG header: {}", image.message)};
  }
  // This frees the reader's state; `width` and `height` are plain fields and stay readable.
  png_image_free(&image);
  if (image.width > kMaxPictureSide || image.height > kMaxPictureSide) {
    return sizeFailure({kMaxPictureSide + 1, kMaxPictureSide + 1});
  }
  return PictureInfo{PictureFormat::Png, {int(image.width), int(image.height)}, Orientation::Up};
}

// The smallest scaling factor of the decoder whose raster still covers `needed` once turned.
tjscalingfactor reductionFor(const PictureInfo& info, PixelSize needed) {
  tjscalingfactor best{1, 1};
  if (needed.width <= 0 || needed.height <= 0) {
    return best;
  }
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  const bool perpendicular = isPerpendicular(info.orientation);
  // `needed` is in displayed terms while the decoder scales the stored raster, so the sides are
  // exchanged for perpendicular orientations.
  const int neededWidth = perpendicular ? needed.height : needed.width;
  const int neededHeight = perpendicular ? needed.width : needed.height;
  for (int i = 0; factors && i < count; ++i) {
    const tjscalingfactor f = factors[i];
    // Cross-multiplying compares the fractions without division, and starting from 1/1 keeps
    // enlarging factors out. An upright 4000x3000 picture with 900x700 needed takes 1/4
    // (1000x750), as 1/8 (500x375) is too small.
    const bool smaller = f.num * best.denom < best.num * f.denom;
    if (smaller && TJSCALED(info.storedSize.width, f) >= neededWidth &&
        TJSCALED(info.storedSize.height, f) >= neededHeight) {
      best = f;
    }
  }
  return best;
}

Outcome<Picture> decodeJpeg(std::span<const std::uint8_t> data, const PictureInfo& info,
                            PixelSize needed) {
  const tjscalingfactor factor = reductionFor(info, needed);
  const PixelSize rasterSize{TJSCALED(info.storedSize.width, factor),
                             TJSCALED(info.storedSize.height, factor)};
  // The decoder fills the pixels, so they are not cleared first; if it fails, the raster is
  // dropped unseen.
  auto picture = Picture::create(rasterSize, Picture::Fill::Uninitialized);
  if (!picture) {
    return Failure{"not enough memory for the picture"};
  }
  TurboHandle handle(tjInitDecompress());
  if (!handle) {
    return Failure{"cannot start the JPEG decoder"};
  }
  if (tjDecompress2(handle.get(), data.data(), data.size(),
                    reinterpret_cast<unsigned char*>(picture->pixels()), rasterSize.width,
                    picture->stride(), rasterSize.height, kTurboPixelFormat, kDecodeFlags) != 0) {
    return turboFailure("damaged JPEG data", handle.get());
  }
  // The raster may be smaller than the picture, so the full size is recorded for `size()` to work
  // from.
  picture->setStoredSize(info.storedSize);
  picture->setOrientation(info.orientation);
  return std::move(*picture);
}

void premultiply(Picture& picture) {
  std::uint32_t* pixel = picture.pixels();
  const std::size_t count = std::size_t(picture.rasterSize().width) * picture.rasterSize().height;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t p = pixel[i];
    const std::uint32_t a = p >> 24;
    if (a == 255) {
      continue;
    }
    // Adding 127 rounds to the nearest value: 200 at alpha 128 gives 25727 / 255 = 100. Alpha 0
    // turns the colour channels to 0.
    auto mul = [a](std::uint32_t c) { return (c * a + 127) / 255; };
    pixel[i] = a << 24 | mul(p >> 16 & 0xff) << 16 | mul(p >> 8 & 0xff) << 8 | mul(p & 0xff);
  }
}

Outcome<Picture> decodePng(std::span<const std::uint8_t> data, const PictureInfo& info) {
  // The raster is made before libpng starts, so a failed allocation leaves no reader state to
  // free.
  auto picture = Picture::create(info.storedSize, Picture::Fill::Uninitialized);
  if (!picture) {
    return Failure{"not enough memory for the picture"};
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) {
    return Failure{fmt::format("unreadable PNG header: {}", image.message)};
  }
  // Beginning the read sets `format` to match the file, so the wanted one is assigned after that
  // and before the pixels are read. libpng then converts to 8-bit channels with alpha not
  // multiplied in, which `premultiply` has to follow.
  image.format = kPngPixelFormat;
  if (!png_image_finish_read(&image, nullptr, picture->pixels(), picture->stride(), nullptr)) {
    const std::string message = image.message;
    png_image_free(&image);
    return Failure{fmt::format("damaged PNG data: {}", message)};
  }
  premultiply(*picture);
  return std::move(*picture);
}

}  // namespace

Outcome<PictureInfo> inspectPicture(std::span<const std::uint8_t> data) {
  Outcome<PictureInfo> info = isJpeg(data) ? inspectJpeg(data)
                              : isPng(data)
                                  ? inspectPng(data)
                                  : Outcome<PictureInfo>(Failure{"not a JPEG or PNG picture"});
  // The pixel count is checked here for both formats: 30000x4000 has sides in range but 120
  // million pixels, so it is refused.
  if (info && !isPossiblePictureSize(info->storedSize)) {
    return sizeFailure(info->storedSize);
  }
  return info;
}

// `needed` affects JPEG data alone, and the raster may still be larger than asked for, as the
// decoder offers a fixed set of scales.
Outcome<Picture> decodePicture(std::span<const std::uint8_t> data, PixelSize needed) {
  auto info = inspectPicture(data);
  if (!info) {
    return Failure{info.error()};
  }
  if (info->format == PictureFormat::Png) {
    return decodePng(data, *info);
  }
  return decodeJpeg(data, *info, needed);
}

// Encodes the raster as stored: orientation and stored size are neither applied nor written. A
// `quality` outside 1 to 100 is moved to the nearer end.
Outcome<Bytes> encodeJpeg(const Picture& picture, int quality) {
  TurboHandle handle(tjInitCompress());
  if (!handle) {
    return Failure{"cannot start the JPEG encoder"};
  }
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const PixelSize raster = picture.rasterSize();
  const int status =
      tjCompress2(handle.get(), reinterpret_cast<const unsigned char*>(picture.pixels()),
                  raster.width, picture.stride(), raster.height, kTurboPixelFormat, &buffer, &size,
                  TJSAMP_420, std::clamp(quality, 1, 100), 0);
  // The library allocates the buffer, as it is passed in as null. It gets an owner before the
  // status is checked, so a failed call frees it too.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(buffer, tjFree);
  if (status != 0) {
    return turboFailure("cannot encode JPEG", handle.get());
  }
  return Bytes(buffer, buffer + size);
}

Outcome<Bytes> encodePng(const Picture& picture) {
  const PixelSize raster = picture.rasterSize();
  std::vector<std::uint8_t> rgba(std::size_t(raster.width) * raster.height * 4);
  const std::size_t count = std::size_t(raster.width) * raster.height;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t p = picture.pixels()[i];
    const std::uint32_t a = p >> 24;
    // Undoes `premultiply`, with `a / 2` for rounding. 100 at alpha 128 gives 25564 / 128 = 199,
    // so a channel that began as 200 does not return exactly. Alpha 0 would divide by zero, and
    // the cap at 255 covers channels larger than their alpha.
    auto unmul = [a](std::uint32_t c) {
      return std::uint8_t(a == 0 ? 0 : std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
    };
    rgba[4 * i] = unmul(p >> 16 & 0xff);
    rgba[4 * i + 1] = unmul(p >> 8 & 0xff);
    rgba[4 * i + 2] = unmul(p & 0xff);
    rgba[4 * i + 3] = std::uint8_t(a);
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = raster.width;
  image.height = raster.height;
  image.format = PNG_FORMAT_RGBA;
  Bytes out(PNG_IMAGE_PNG_SIZE_MAX(image));
  // Goes in as the buffer's capacity, an upper bound from the macro, and comes out as the number
  // of bytes written, to which `out` is then cut.
  png_alloc_size_t size = out.size();
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) {
    return Failure{fmt::format("cannot encode PNG: {}", image.message)};
  }
  out.resize(size);
  return out;
}

std::optional<Orientation> exifOrientationOfJpeg(std::span<const std::uint8_t> data) {
  auto segments = jpegHeaderSegments(data);
  if (!segments) {
    return std::nullopt;
  }
  const auto exif = std::find_if(segments->begin(), segments->end(),
                                 [&](const JpegSegment& s) { return isExifSegment(data, s); });
  if (exif == segments->end()) {
    return std::nullopt;
  }
  // The TIFF data starts behind the 6-byte identifier, and offsets inside it count from there.
  // `isExifSegment` has established those 6 bytes, so the subtraction cannot wrap.
  const auto tiff = data.subspan(exif->payloadOffset() + 6, exif->payloadSize - 6);
  if (tiff.size() < 8) {
    return std::nullopt;
  }
  const bool bigEndian = tiff[0] == 'M' && tiff[1] == 'M';
  if (!bigEndian && !(tiff[0] == 'I' && tiff[1] == 'I')) {
    return std::nullopt;
  }
  auto read16 = [&](std::size_t at) -> std::uint32_t {
    return bigEndian ? tiff[at] << 8 | tiff[at + 1] : tiff[at + 1] << 8 | tiff[at];
  };
  auto read32 = [&](std::size_t at) -> std::uint32_t {
    return bigEndian ? read16(at) << 16 | read16(at + 2) : read16(at + 2) << 16 | read16(at);
  };
  const std::size_t ifd = read32(4);
  // Two bytes must remain for the entry count. At least 8 bytes are present by now, so `size() -
  // 2` cannot wrap.
  if (ifd > tiff.size() - 2) {
    return std::nullopt;
  }
  const std::size_t entries = read16(ifd);
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t entry = ifd + 2 + 12 * i;
    // The entry count comes from the data itself, so each 12-byte entry is checked against the end
    // before it is read.
    if (entry + 12 > tiff.size()) {
      return std::nullopt;
    }
    if (read16(entry) == 0x0112 && read16(entry + 2) == 3) {
      // EXIF numbers the orientations 1 to 8 in another order than the platform's tags.
      static constexpr Orientation kFromExif[] = {Orientation::Up,
                                                  Orientation::UpMirrored,
                                                  Orientation::Down,
                                                  Orientation::DownMirrored,
                                                  Orientation::LeftMirrored,
                                                  Orientation::Right,
                                                  Orientation::RightMirrored,
                                                  Orientation::Left};
      // A two-byte value sits at the start of the value field in either byte order, 8 bytes into
      // the entry. The value 6 picks index 5, `Right`.
      const std::uint32_t value = read16(entry + 8);
      if (value < 1 || value > 8) {
        return std::nullopt;
      }
      return kFromExif[value - 1];
    }
  }
  return std::nullopt;
}

}  // namespace mavrel
