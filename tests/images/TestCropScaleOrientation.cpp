/*
 * Checks the arithmetic and the drawing of picture scaling and orientation correction. Pictures
 * made of coloured quadrants or bands go in, and the size and corner colours that come out show
 * whether they were fitted, cropped or turned properly. Fitting uses the smaller of the two side
 * factors and filling the larger, and both work on the picture as displayed, after its orientation
 * tag. Surfaces that cannot be made give no picture and one log line.
 */
#include "images/CropScaleOrientation.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tests/images/PictureFixtures.h"

namespace mavrel {
namespace {

using testing::Corners;
using testing::cornersOf;
using testing::kBlue;
using testing::kGreen;
using testing::kRed;
using testing::kWhite;
using testing::quadrants;

struct FitCase {
  PixelSize picture;
  Size target;
  PixelSize expected;
};

TEST(CropScaleOrientation, fitted_size_keeps_aspect_and_truncates_sides) {
  // The smaller factor counts and fractions are cut off. For 3264 x 2448 it is 1024 / 3264, which
  // gives 1024 x 768; for 50 x 100 into 200 x 1000 it is 4, not 10, which gives 200 x 400. The
  // last case has factor 0.01, and 1 * 0.01 is cut to 0 rows.
  const FitCase cases[] = {
      {{3264, 2448}, {1024, 1024}, {1024, 768}},
      {{100, 50}, {30, 30}, {30, 15}},
      {{500, 500}, {100.7, 100.7}, {100, 100}},
      {{640, 480}, {640, 480}, {640, 480}},
      {{50, 100}, {200, 1000}, {200, 400}},  // enlarging works the same way
      {{1000, 1}, {10, 10}, {10, 0}},        // too thin to keep a whole row
  };
  for (const auto& c : cases) {
    const auto size = fittedSizeForSize(c.picture, c.target);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, c.expected) << c.picture.width << "x" << c.picture.height << " into "
                                 << c.target.width << "x" << c.target.height;
  }
}

TEST(CropScaleOrientation, fit_draws_the_whole_picture_into_the_fitted_size) {
  const auto fitted = imageByScalingNotCroppingForSize(quadrants(100, 50), {30, 30});
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->rasterSize(), (PixelSize{30, 15}));
  EXPECT_EQ(fitted->orientation(), Orientation::Up);
  EXPECT_EQ(cornersOf(*fitted), (Corners{kRed, kGreen, kBlue, kWhite}));
}

TEST(CropScaleOrientation, fit_to_the_same_size_redraws_the_same_pixels) {
  const Picture picture = quadrants(40, 20);
  const auto copy = imageByScalingNotCroppingForSize(picture, {40, 20});
  ASSERT_TRUE(copy);
  ASSERT_EQ(copy->rasterSize(), picture.rasterSize());
  // Equal corners would not be enough here: a factor of 1 must neither blend nor shift a single
  // pixel.
  EXPECT_TRUE(std::equal(picture.pixels(), picture.pixels() + 40 * 20, copy->pixels()));
}

TEST(CropScaleOrientation, impossible_surfaces_give_none_and_a_log_line) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Besides empty, negative and NaN targets there are ones too large to draw on. 20000 x 20000 is
  // refused although a side of 30000 is accepted in a later test, so the sides are not judged one
  // by one.
  const Size targets[] = {{0, 0},    {-10, 20},      {30, -1},      {100000, 100000},
                          {nan, 10}, {1e300, 1e300}, {20000, 20000}};
  const Picture picture = quadrants(40, 20);
  for (const Size target : targets) {
    // A new capture for each target, so the two expected lines come from the two calls just made.
    testing::LogCapture log;
    EXPECT_FALSE(imageByScalingNotCroppingForSize(picture, target)) << target.width;
    EXPECT_FALSE(imageByScalingAndCroppingForSize(picture, target)) << target.width;
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{"could not scale image", "could not scale image"}));
  }
}

TEST(CropScaleOrientation, fit_of_a_picture_too_thin_for_one_row_gives_none) {
  testing::LogCapture log;
  // The factor is 10 / 1000 = 0.01, and 2 * 0.01 = 0.02 is cut to 0 rows.
  EXPECT_FALSE(imageByScalingNotCroppingForSize(quadrants(1000, 2), {10, 10}));
  EXPECT_EQ(log.lines.size(), 1u);
}

TEST(CropScaleOrientation, fill_keeps_the_middle_and_crops_both_sides) {
  // Factors 0.5 and 1.0: the picture stays 200 x 100 and is drawn 50 pixels to the left.
  const Picture picture = testing::bands(200, 100, {kRed, kGreen, kBlue, kWhite});
  const auto filled = imageByScalingAndCroppingForSize(picture, {100, 100});
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->rasterSize(), (PixelSize{100, 100}));
  EXPECT_EQ(cornersOf(*filled), (Corners{kGreen, kBlue, kGreen, kBlue}));
  EXPECT_EQ(filled->pixelAt(49, 50), kGreen);
  EXPECT_EQ(filled->pixelAt(50, 50), kBlue);
}

TEST(CropScaleOrientation, fill_placement_offsets_follow_the_larger_factor) {
  struct Case {
    PixelSize picture;
    Size target;
    FillPlacement expected;
  };
  // The offset is half of what the target lacks. For 10 x 20 into 40 x 40 the factors are 4 and 2;
  // 4 gives 40 x 80, and y is (40 - 80) / 2 = -20.
  const Case cases[] = {
      {{200, 100}, {100, 100}, {-50, 0, 200, 100}}, {{100, 200}, {100, 100}, {0, -50, 100, 200}},
      {{400, 300}, {200, 150}, {0, 0, 200, 150}},  // equal factors
      {{100, 100}, {100, 100}, {0, 0, 100, 100}},   {{10, 20}, {40, 40}, {0, -20, 40, 80}},
  };
  for (const auto& c : cases) {
    const FillPlacement p = fillPlacementForSize(c.picture, c.target);
    EXPECT_DOUBLE_EQ(p.x, c.expected.x);
    EXPECT_DOUBLE_EQ(p.y, c.expected.y);
    EXPECT_DOUBLE_EQ(p.width, c.expected.width);
    EXPECT_DOUBLE_EQ(p.height, c.expected.height);
  }
}

TEST(CropScaleOrientation, fill_with_fractional_target_truncates_the_surface) {
  const auto filled = imageByScalingAndCroppingForSize(quadrants(40, 40), {20.9, 10.5});
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->rasterSize(), (PixelSize{20, 10}));
}

TEST(CropScaleOrientation, extreme_aspect_ratios_scale_without_overflowing_the_drawing) {
  // Filling a one-pixel-wide strip into a one-pixel-high box scales it by 30000.
  const auto strip = Picture::create({1, 30000});
  const auto filled = imageByScalingAndCroppingForSize(*strip, {30000, 1});
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->rasterSize(), (PixelSize{30000, 1}));
  // Fitting takes the smaller of the factors 30000 and 1, so the strip keeps its size.
  const auto fitted = imageByScalingNotCroppingForSize(*strip, {30000, 30000});
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->rasterSize(), (PixelSize{1, 30000}));
}

// A tag and the corner colours expected once a raster with that tag is turned upright.
struct OrientationCase {
  Orientation tag;
  Corners corners;
};

// Corner colours of a 40 x 20 quadrant raster turned upright under each tag.
const OrientationCase kOrientations[] = {
    {Orientation::Up, {kRed, kGreen, kBlue, kWhite}},
    {Orientation::Down, {kWhite, kBlue, kGreen, kRed}},
    {Orientation::Left, {kGreen, kWhite, kRed, kBlue}},
    {Orientation::Right, {kBlue, kRed, kWhite, kGreen}},
    {Orientation::UpMirrored, {kGreen, kRed, kWhite, kBlue}},
    {Orientation::DownMirrored, {kBlue, kWhite, kRed, kGreen}},
    {Orientation::LeftMirrored, {kRed, kBlue, kGreen, kWhite}},
    {Orientation::RightMirrored, {kWhite, kGreen, kBlue, kRed}},
};

TEST(CropScaleOrientation, correction_turns_each_orientation_upright) {
  for (const auto& c : kOrientations) {
    const Picture picture = quadrants(40, 20, c.tag);
    const auto upright = imageCorrectedForCaptureOrientation(picture);
    ASSERT_TRUE(upright);
    // A quarter turn swaps the sides. Under Right the raster turns clockwise, so its bottom left
    // blue comes to the top left and its red to the top right.
    const PixelSize expected = isPerpendicular(c.tag) ? PixelSize{20, 40} : PixelSize{40, 20};
    EXPECT_EQ(upright->rasterSize(), expected) << int(c.tag);
    EXPECT_EQ(upright->orientation(), Orientation::Up);
    EXPECT_EQ(cornersOf(*upright), c.corners) << "tag " << int(c.tag);
  }
}

TEST(CropScaleOrientation, correction_of_an_upright_picture_keeps_every_pixel) {
  // Bands are 37 / 3 = 12 wide and the left-over column 36 joins the last one. The odd sides and
  // the half-transparent middle colour would expose a shifted pixel or a changed alpha.
  const Picture picture = testing::bands(37, 11, {kRed, 0x80102030, kWhite});
  const auto upright = imageCorrectedForCaptureOrientation(picture);
  ASSERT_TRUE(upright);
  EXPECT_TRUE(std::equal(picture.pixels(), picture.pixels() + 37 * 11, upright->pixels()));
}

TEST(CropScaleOrientation, correction_with_an_explicit_tag_reads_the_raster_with_that_tag) {
  // The raster itself is tagged Up, yet the result has the corners listed for Right above, so the
  // argument wins over the picture's own tag.
  const auto turned = imageCorrectedForCaptureOrientation(quadrants(40, 20), 3);
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->rasterSize(), (PixelSize{20, 40}));
  EXPECT_EQ(cornersOf(*turned), (Corners{kBlue, kRed, kWhite, kGreen}));
}

TEST(CropScaleOrientation, correction_with_an_unknown_tag_turns_nothing) {
  for (const int tag : {-1, 8, 1000}) {
    const auto same =
        imageCorrectedForCaptureOrientation(quadrants(40, 20, Orientation::Right), tag);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->rasterSize(), (PixelSize{40, 20}));
    EXPECT_EQ(cornersOf(*same), (Corners{kRed, kGreen, kBlue, kWhite}));
  }
}

TEST(CropScaleOrientation, scaling_draws_the_displayed_form) {
  for (const auto& c : kOrientations) {
    const Picture picture = quadrants(80, 40, c.tag);
    const auto fitted = imageByScalingNotCroppingForSize(picture, {20, 20});
    ASSERT_TRUE(fitted);
    // Under a quarter-turn tag the 80 x 40 raster is displayed as 40 x 80, which fits 20 x 20 as
    // 10 x 20.
    const PixelSize expected = isPerpendicular(c.tag) ? PixelSize{10, 20} : PixelSize{20, 10};
    EXPECT_EQ(fitted->rasterSize(), expected);
    EXPECT_EQ(cornersOf(*fitted), c.corners) << "tag " << int(c.tag);
  }
}

TEST(CropScaleOrientation, a_reduced_raster_scales_as_the_full_picture_it_stands_for) {
  // A raster decoded at a quarter of the size still fits by the full picture's arithmetic.
  Picture reduced = quadrants(816, 612);
  // The raster is a quarter of the stored size on each side. The fit is reckoned from 3264 x 2448,
  // giving 1024 x 768, though drawing it enlarges the 816 x 612 pixels.
  reduced.setStoredSize({3264, 2448});
  const auto fitted = imageByScalingNotCroppingForSize(reduced, {1024, 1024});
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->rasterSize(), (PixelSize{1024, 768}));
  EXPECT_EQ(cornersOf(*fitted), (Corners{kRed, kGreen, kBlue, kWhite}));
}

}  // namespace
}  // namespace mavrel
