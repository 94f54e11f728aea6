// Image buffers and the statistics that tell a photograph from a scramble:
// RGB and 8-bit grey images, BT.601 grey conversion, crop and paste, and the
// population standard deviation, row means, row differences and smoothness,
// all in double precision.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace jpeg_repair {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
};

// Row-major pixels, `channels` bytes each (1 = grey, 3 = RGB).
struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<std::uint8_t> pixels;

  bool empty() const { return width <= 0 || height <= 0; }
  std::int64_t stride() const { return static_cast<std::int64_t>(width) * channels; }
  std::uint8_t* row(int y) { return pixels.data() + y * stride(); }
  const std::uint8_t* row(int y) const { return pixels.data() + y * stride(); }
};

Image make_canvas(int width, int height, Rgb colour);
Image to_gray(const Image& image);  // grey images are returned unchanged
Image to_rgb(const Image& image);   // grey is replicated into R, G and B
Image crop_top_rows(const Image& image, int rows);
void paste(Image& canvas, const Image& picture, int x, int y);

namespace stats {

double population_std(std::span<const double> values);
// Over every pixel of the first `rows` rows of a grey image (all rows when
// `rows` is absent or larger than the image).
double image_std(const Image& gray, std::optional<int> rows = std::nullopt);
std::vector<double> row_means(const Image& gray, std::optional<int> rows = std::nullopt);
std::vector<double> row_differences(std::span<const double> means);
// Standard deviation of the row differences divided by `image_std`; absent
// when there are no row differences (fewer than two rows) or std is 0.
std::optional<double> smoothness(const Image& gray, std::optional<int> rows = std::nullopt);
double row_std(const Image& gray, int y);
// row_std of every row of the image's grey version, without making it.
std::vector<double> row_stds(const Image& image);

}  // namespace stats
}  // namespace jpeg_repair
