// Image buffers and the image statistics shared by every check and repair.
//
// Grey values are 8-bit, so the whole-image statistics are taken from a
// 256-bin histogram: exact sums in integers, then the mean and the mean
// squared deviation in double precision, the same two-pass definition as a
// direct computation over every pixel, at a fraction of the cost on a
// 12-megapixel picture.
#include "jpeg_repair/image.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace jpeg_repair {

namespace {

void check_size(std::int64_t width, std::int64_t height) {
  if (width < 0 || height < 0)
    throw std::invalid_argument("negative image size " + std::to_string(width) + " x " +
                                std::to_string(height));
}

void check_channels(const Image& image) {
  if (image.channels != 1 && image.channels != 3)
    throw std::invalid_argument("unsupported channel count " + std::to_string(image.channels));
}

// An image of the given size whose pixels are allocated (none when either
// side is 0 or less); the caller fills them.
Image blank_image(int width, int height, int channels) {
  Image image;
  image.width = width;
  image.height = height;
  image.channels = channels;
  const std::int64_t count = image.empty() ? 0 : static_cast<std::int64_t>(width) * height;
  image.pixels.resize(static_cast<std::size_t>(count * channels));
  return image;
}

// BT.601 luma in 16-bit fixed point (the weights sum to exactly 65,536),
// rounded to the nearest 8-bit value.
inline std::uint8_t luma(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return static_cast<std::uint8_t>((19595u * r + 38470u * g + 7471u * b + 32768u) >> 16);
}

// Grey view of an image: the image itself when it is already grey,
// otherwise a converted copy held in `storage`.
const Image& gray_of(const Image& image, Image& storage) {
  if (image.channels == 1) return image;
  storage = to_gray(image);
  return storage;
}

int rows_of(const Image& gray, std::optional<int> rows) {
  if (gray.empty()) return 0;
  if (!rows) return gray.height;
  return std::clamp(*rows, 0, gray.height);
}

}  // namespace

Image make_canvas(int width, int height, Rgb colour) {
  check_size(width, height);
  Image image = blank_image(width, height, 3);
  std::uint8_t* p = image.pixels.data();
  for (std::size_t i = 0; i < image.pixels.size(); i += 3) {
    p[i] = colour.r;
    p[i + 1] = colour.g;
    p[i + 2] = colour.b;
  }
  return image;
}

Image to_gray(const Image& image) {
  check_channels(image);
  if (image.channels == 1) return image;
  Image gray = blank_image(image.width, image.height, 1);
  const std::uint8_t* in = image.pixels.data();
  for (std::uint8_t& out : gray.pixels) {
    out = luma(in[0], in[1], in[2]);
    in += 3;
  }
  return gray;
}

Image to_rgb(const Image& image) {
  check_channels(image);
  if (image.channels == 3) return image;
  Image rgb = blank_image(image.width, image.height, 3);
  const std::uint8_t* in = image.pixels.data();
  std::uint8_t* out = rgb.pixels.data();
  for (std::size_t i = 0; i < rgb.pixels.size(); i += 3, ++in) out[i] = out[i + 1] = out[i + 2] = *in;
  return rgb;
}

Image crop_top_rows(const Image& image, int rows) {
  Image out;
  out.width = image.width;
  out.channels = image.channels;
  out.height = image.empty() ? 0 : std::clamp(rows, 0, image.height);
  const std::int64_t bytes = image.stride() * out.height;
  out.pixels.assign(image.pixels.begin(), image.pixels.begin() + static_cast<std::ptrdiff_t>(bytes));
  return out;
}

void paste(Image& canvas, const Image& picture, int x, int y) {
  check_channels(canvas);
  check_channels(picture);
  if (canvas.empty() || picture.empty()) return;
  // Clip the picture to the canvas; parts outside are dropped.
  const std::int64_t x0 = std::max<std::int64_t>(x, 0);
  const std::int64_t y0 = std::max<std::int64_t>(y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{x} + picture.width, canvas.width);
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{y} + picture.height, canvas.height);
  if (x0 >= x1 || y0 >= y1) return;
  const std::int64_t span = x1 - x0;
  for (std::int64_t cy = y0; cy < y1; ++cy) {
    std::uint8_t* dst = canvas.row(static_cast<int>(cy)) + x0 * canvas.channels;
    const std::uint8_t* src =
        picture.row(static_cast<int>(cy - y)) + (x0 - x) * picture.channels;
    if (canvas.channels == picture.channels) {
      std::memcpy(dst, src, static_cast<std::size_t>(span * canvas.channels));
    } else if (canvas.channels == 3) {
      for (std::int64_t i = 0; i < span; ++i, dst += 3) dst[0] = dst[1] = dst[2] = src[i];
    } else {
      for (std::int64_t i = 0; i < span; ++i, src += 3) dst[i] = luma(src[0], src[1], src[2]);
    }
  }
}

namespace stats {

double population_std(std::span<const double> values) {
  if (values.empty()) return 0.0;
  double sum = 0.0;
  for (double v : values) sum += v;
  const double mean = sum / static_cast<double>(values.size());
  double squares = 0.0;
  for (double v : values) squares += (v - mean) * (v - mean);
  return std::sqrt(squares / static_cast<double>(values.size()));
}

namespace {

// Population standard deviation of `count` grey values counted by value.
double histogram_std(const std::array<std::int64_t, 256>& histogram, double count) {
  std::int64_t sum = 0;
  for (int v = 0; v < 256; ++v) sum += histogram[v] * v;
  const double mean = static_cast<double>(sum) / count;
  double squares = 0.0;
  for (int v = 0; v < 256; ++v) {
    if (histogram[v] == 0) continue;
    const double d = v - mean;
    squares += static_cast<double>(histogram[v]) * d * d;
  }
  return std::sqrt(squares / count);
}

}  // namespace

double image_std(const Image& image, std::optional<int> rows) {
  Image storage;
  const Image& gray = gray_of(image, storage);
  const int n_rows = rows_of(gray, rows);
  if (n_rows == 0 || gray.width == 0) return 0.0;
  std::array<std::int64_t, 256> histogram{};
  for (int y = 0; y < n_rows; ++y) {
    const std::uint8_t* p = gray.row(y);
    for (int x = 0; x < gray.width; ++x) ++histogram[p[x]];
  }
  return histogram_std(histogram, static_cast<double>(n_rows) * gray.width);
}

std::vector<double> row_stds(const Image& image) {
  check_channels(image);
  std::vector<double> stds;
  if (image.empty()) return stds;
  stds.reserve(static_cast<std::size_t>(image.height));
  for (int y = 0; y < image.height; ++y) {
    std::array<std::int64_t, 256> histogram{};
    const std::uint8_t* p = image.row(y);
    if (image.channels == 1) {
      for (int x = 0; x < image.width; ++x) ++histogram[p[x]];
    } else {
      for (int x = 0; x < image.width; ++x, p += 3) ++histogram[luma(p[0], p[1], p[2])];
    }
    stds.push_back(histogram_std(histogram, image.width));
  }
  return stds;
}

std::vector<double> row_means(const Image& image, std::optional<int> rows) {
  Image storage;
  const Image& gray = gray_of(image, storage);
  const int n_rows = rows_of(gray, rows);
  std::vector<double> means;
  means.reserve(static_cast<std::size_t>(n_rows));
  for (int y = 0; y < n_rows; ++y) {
    const std::uint8_t* p = gray.row(y);
    std::int64_t sum = 0;
    for (int x = 0; x < gray.width; ++x) sum += p[x];
    means.push_back(static_cast<double>(sum) / gray.width);
  }
  return means;
}

std::vector<double> row_differences(std::span<const double> means) {
  std::vector<double> diffs;
  if (means.size() < 2) return diffs;
  diffs.reserve(means.size() - 1);
  for (std::size_t i = 1; i < means.size(); ++i) diffs.push_back(means[i] - means[i - 1]);
  return diffs;
}

std::optional<double> smoothness(const Image& image, std::optional<int> rows) {
  Image storage;
  const Image& gray = gray_of(image, storage);
  const std::vector<double> diffs = row_differences(row_means(gray, rows));
  if (diffs.empty()) return std::nullopt;
  const double std_all = image_std(gray, rows);
  if (std_all == 0.0) return std::nullopt;
  return population_std(diffs) / std_all;
}

double row_std(const Image& image, int y) {
  if (image.empty() || y < 0 || y >= image.height)
    throw std::out_of_range("row " + std::to_string(y) + " outside the image");
  // A copy of row y alone: cheaper than converting the whole image.
  Image single;
  single.width = image.width;
  single.height = 1;
  single.channels = image.channels;
  single.pixels.assign(image.row(y), image.row(y) + image.stride());
  return image_std(single);
}

}  // namespace stats
}  // namespace jpeg_repair
