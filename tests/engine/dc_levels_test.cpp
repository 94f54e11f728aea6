// Tests of the unclipped sample levels of a coefficient picture and of the
// DC levels tail recovery estimates from them, on hand-made blocks and on
// real photos whose DC values were moved by known constants.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/sample_levels.hpp"
#include "jpeg_repair/strategies/tail_dc_levels.hpp"
#include "support/fixtures.hpp"
#include "support/recovered_picture.hpp"

namespace {

using jpeg_repair::CoefficientComponent;
using jpeg_repair::CoefficientImage;
namespace detail = jpeg_repair::detail;
namespace kt = korvel_test;

// A 4:4:4 picture of `width` x 8 pixels, two MCUs wide, every block flat.
CoefficientImage flat_picture(int width, std::array<int, 3> dc, int q0) {
  CoefficientImage image;
  image.width = width;
  image.height = 8;
  for (int c = 0; c < 3; ++c) {
    CoefficientComponent comp;
    comp.quant.fill(1);
    comp.quant[0] = static_cast<std::uint16_t>(q0);
    comp.blocks_wide = 2;
    comp.blocks_high = 1;
    comp.coefficients.assign(2 * 64, 0);
    comp.coefficients[0] = static_cast<std::int16_t>(dc[static_cast<std::size_t>(c)]);
    comp.coefficients[64] = static_cast<std::int16_t>(dc[static_cast<std::size_t>(c)]);
    image.components.push_back(comp);
  }
  return image;
}

TEST(SampleLevels, FlatBlocksGiveTheirOwnLevels) {
  // Y 128 + 80 * 2 / 8 = 148; Cb 128 - 8; Cr 128 + 12: R = 148 + 1.402 * 12,
  // G = 148 + 0.344136 * 8 - 0.714136 * 12, B = 148 - 1.772 * 8.
  const CoefficientImage image = flat_picture(12, {80, -32, 48}, 2);
  const detail::SampleLevels levels = detail::unclipped_sample_levels(image, {0, 2});
  ASSERT_EQ(levels.planes, 3);
  // Only the 12 columns inside the picture count.
  EXPECT_EQ(levels.plane[0].total(), 12 * 8);
  EXPECT_EQ(levels.rgb[0].total(), 12 * 8);
  const auto near = [](double got, double want) { return std::abs(got - want) <= 0.25; };
  for (double p : {0.0, 0.5, 1.0}) {
    EXPECT_TRUE(near(levels.plane[0].quantile(p), 148.0)) << levels.plane[0].quantile(p);
    EXPECT_TRUE(near(levels.plane[1].quantile(p), 120.0)) << levels.plane[1].quantile(p);
    EXPECT_TRUE(near(levels.plane[2].quantile(p), 140.0)) << levels.plane[2].quantile(p);
    EXPECT_TRUE(near(levels.rgb[0].quantile(p), 148.0 + 1.402 * 12)) << levels.rgb[0].quantile(p);
    EXPECT_TRUE(near(levels.rgb[1].quantile(p), 148.0 + 0.344136 * 8 - 0.714136 * 12));
    EXPECT_TRUE(near(levels.rgb[2].quantile(p), 148.0 - 1.772 * 8)) << levels.rgb[2].quantile(p);
  }
  EXPECT_EQ(levels.plane[0].count_below(148.0 - 0.5), 0);
  EXPECT_EQ(levels.plane[0].count_above(148.0 + 0.5), 0);
  // DC steps move the levels first: 40 steps of 2 are 10 levels.
  const detail::SampleLevels moved = detail::unclipped_sample_levels(image, {0, 2}, 0, {40, 0, 0});
  EXPECT_TRUE(near(moved.plane[0].quantile(0.5), 158.0)) << moved.plane[0].quantile(0.5);
  // One MCU of the two.
  EXPECT_EQ(detail::unclipped_sample_levels(image, {1, 2}).plane[0].total(), 4 * 8);
}

CoefficientImage photo_coefficients(const std::string& name) {
  const auto image = kt::read_coefficients(kt::read_photo(name));
  if (!image) throw std::runtime_error("cannot read " + name);
  return *image;
}

// The lower 70 % of a picture's MCU rows: what a decode after an
// encrypted start brings back.
detail::McuSpan lower_part(const CoefficientImage& image) {
  const std::int64_t per_line = detail::mcus_per_line(image);
  const std::int64_t lines = image.components[0].blocks_high / image.components[0].v;
  return {lines * 3 / 10 * per_line + per_line / 3, lines * per_line};
}

// What the exact-start check rests on: at the true DC levels a real
// photo's unclipped samples stay within 0..255 but for a few levels of
// overshoot; a DC offset pushes many of them out.
TEST(SampleLevels, TrueDcLevelsKeepARealPhotoInsideTheRange) {
  for (const char* name : {"nikon_e950_444.jpg", "canon_sx60hs_hdr_off.jpg"}) {
    const CoefficientImage image = photo_coefficients(name);
    const detail::McuSpan span = lower_part(image);
    const detail::SampleLevels at_truth = detail::unclipped_sample_levels(image, span);
    const std::int64_t total = at_truth.plane[0].total();
    ASSERT_GT(total, 0) << name;
    const auto outside = [](const detail::SampleLevels& levels) {
      return levels.plane[0].count_below(-10.0) + levels.plane[0].count_above(265.0);
    };
    EXPECT_LT(outside(at_truth) * 1000, total) << name;
    // 40 levels brighter or darker in luminance: ten times as many samples
    // out either way, and over 1 % on the side where the photo has its
    // shadows or highlights.
    std::int64_t most = 0;
    for (int sign : {1, -1}) {
      std::array<int, 3> steps{sign * 40 * 8 / image.components[0].quant[0], 0, 0};
      const std::int64_t out = outside(detail::unclipped_sample_levels(image, span, 0, steps));
      EXPECT_GT(out, 10 * std::max<std::int64_t>(outside(at_truth), 1)) << name << " sign " << sign;
      most = std::max(most, out);
    }
    EXPECT_GT(most * 100, total) << name;
  }
}

struct Moved {
  CoefficientImage image;
  detail::McuSpan span;
  std::array<int, 3> steps;  // what was added to the span's DC values
};

Moved moved_photo(const std::string& name, std::array<int, 3> levels) {
  Moved m{photo_coefficients(name), {}, {}};
  m.span = lower_part(m.image);
  for (std::size_t c = 0; c < 3; ++c)
    m.steps[c] = levels[c] * 8 / m.image.components[c].quant[0];
  detail::apply_dc_levels(m.image, m.span, m.steps);
  return m;
}

// Clipped highlights are white: they give back the luminance and the
// chroma exactly, however far the DC values were moved.
TEST(DcLevels, ClippedHighlightsGiveBackTheExactLevels) {
  for (const char* name : {"nikon_e950_444.jpg", "canon_sx60hs_hdr_off.jpg"}) {
    for (const std::array<int, 3>& levels :
         {std::array<int, 3>{37, -23, 11}, std::array<int, 3>{-90, 40, -60}}) {
      const Moved m = moved_photo(name, levels);
      const detail::DcLevels estimate = detail::estimate_dc_levels(m.image, m.span);
      EXPECT_EQ(estimate.cue, detail::DcCue::clipped_white) << name;
      for (std::size_t c = 0; c < 3; ++c)
        EXPECT_EQ(estimate.steps[c], -m.steps[c]) << name << " component " << c;
    }
  }
}

// Without clipped highlights the bounds and the prior leave an error of a
// few levels (this photo: about 9 in luminance, under 1 in chroma).
TEST(DcLevels, WithoutClippedHighlightsTheBoundsHoldTheLevelsClose) {
  const Moved m = moved_photo("sony_slta57_dsc8833_padded.jpg", {-61, 40, -5});
  const detail::DcLevels estimate = detail::estimate_dc_levels(m.image, m.span);
  EXPECT_EQ(estimate.cue, detail::DcCue::bounds);
  std::array<double, 3> error{};
  for (std::size_t c = 0; c < 3; ++c)
    error[c] = (estimate.steps[c] + m.steps[c]) * m.image.components[c].quant[0] / 8.0;
  EXPECT_LE(std::abs(error[0]), 15.0);
  EXPECT_LE(std::abs(error[1]), 3.0);
  EXPECT_LE(std::abs(error[2]), 3.0);
}

}  // namespace
