// Image buffers and the statistics every check shares: grey conversion,
// crop, paste, canvas, population standard deviation, row means and
// differences, smoothness, row std.
#include "jpeg_repair/image.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {
using namespace jpeg_repair;

Image grey_from_rows(const std::vector<std::vector<std::uint8_t>>& rows) {
  Image image;
  image.width = static_cast<int>(rows.front().size());
  image.height = static_cast<int>(rows.size());
  image.channels = 1;
  for (const auto& r : rows) image.pixels.insert(image.pixels.end(), r.begin(), r.end());
  return image;
}

TEST(ImageBuffers, GreyConversionUsesBt601Weights) {
  const struct {
    Rgb in;
    int grey;
  } cases[] = {{{255, 0, 0}, 76}, {{0, 255, 0}, 150}, {{0, 0, 255}, 29}, {{255, 255, 255}, 255},
               {{0, 0, 0}, 0},    {{10, 200, 90}, 131}};
  for (const auto& c : cases) {
    const Image g = to_gray(make_canvas(3, 2, c.in));
    ASSERT_EQ(g.channels, 1);
    ASSERT_EQ(g.pixels.size(), 6u);
    EXPECT_EQ(g.pixels[5], c.grey) << int{c.in.r} << "," << int{c.in.g} << "," << int{c.in.b};
  }
  const Image grey = grey_from_rows({{1, 2}, {3, 4}});
  EXPECT_EQ(to_gray(grey).pixels, grey.pixels);
  const Image rgb = to_rgb(grey);
  EXPECT_EQ(rgb.channels, 3);
  EXPECT_EQ(rgb.pixels, (std::vector<std::uint8_t>{1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4}));
}

TEST(ImageBuffers, CropPasteCanvas) {
  Image canvas = make_canvas(4, 3, Rgb{9, 9, 9});
  EXPECT_EQ(canvas.pixels.size(), 36u);
  // A grey picture pasted partly outside the canvas is clipped, its grey
  // replicated into the canvas's channels.
  paste(canvas, grey_from_rows({{1, 2}, {3, 4}}), 3, -1);
  EXPECT_EQ(canvas.row(0)[9], 3);
  EXPECT_EQ(canvas.row(0)[8], 9);
  EXPECT_EQ(canvas.row(1)[9], 9);
  paste(canvas, make_canvas(2, 2, Rgb{255, 0, 0}), 0, 1);
  EXPECT_EQ(canvas.row(2)[3], 255);
  EXPECT_EQ(canvas.row(2)[4], 0);
  paste(canvas, make_canvas(2, 2, Rgb{1, 1, 1}), 10, 10);  // entirely outside
  const Image top = crop_top_rows(canvas, 2);
  EXPECT_EQ(top.height, 2);
  EXPECT_EQ(top.pixels, std::vector<std::uint8_t>(canvas.pixels.begin(), canvas.pixels.begin() + 24));
  EXPECT_EQ(crop_top_rows(canvas, 10).height, 3);
  EXPECT_EQ(crop_top_rows(canvas, -1).height, 0);
  EXPECT_THROW(make_canvas(-1, 2, Rgb{}), std::invalid_argument);
}

TEST(ImageStats, DefinitionsOnSmallImages) {
  const std::vector<double> values{2, 4, 4, 4, 5, 5, 7, 9};
  EXPECT_DOUBLE_EQ(stats::population_std(values), 2.0);  // divides by n, not n - 1
  // Half 88, half 112: std exactly 12.
  const Image twelve = grey_from_rows({{88, 112, 88, 112}, {112, 88, 112, 88}});
  EXPECT_EQ(stats::image_std(twelve), 12.0);
  const Image ramp = grey_from_rows({{10, 20}, {30, 40}, {50, 90}});
  EXPECT_EQ(stats::row_means(ramp), (std::vector<double>{15, 35, 70}));
  const auto means = stats::row_means(ramp);
  EXPECT_EQ(stats::row_differences(means), (std::vector<double>{20, 35}));
  const double expected = stats::population_std(std::vector<double>{20, 35}) / stats::image_std(ramp);
  EXPECT_DOUBLE_EQ(*stats::smoothness(ramp), expected);
  EXPECT_EQ(stats::row_means(ramp, 2), (std::vector<double>{15, 35}));
  EXPECT_DOUBLE_EQ(stats::image_std(ramp, 1), 5.0);
  EXPECT_DOUBLE_EQ(stats::row_std(ramp, 2), 20.0);
  EXPECT_THROW(stats::row_std(ramp, 3), std::out_of_range);
  // No row differences, or no variance: smoothness is undefined.
  EXPECT_FALSE(stats::smoothness(grey_from_rows({{1, 200, 3}})));
  EXPECT_FALSE(stats::smoothness(grey_from_rows({{7, 7}, {7, 7}})));
  EXPECT_FALSE(stats::smoothness(ramp, 1));
  // Colour images are measured on their grey conversion.
  EXPECT_DOUBLE_EQ(stats::image_std(to_rgb(ramp)), stats::image_std(ramp));
}

}  // namespace
