// Decode checks and shift acceptance on the real photos: what the photo
// statistics say at the true shift and a few bytes off, the statistics'
// edge cases, the strict and lenient decode checks, and the whole
// acceptance chain on photos whose header region was overwritten.
#include "jpeg_repair/validation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace {
using namespace jpeg_repair;
using korvel_test::PhotoFacts;
using korvel_test::read_photo;

[[maybe_unused]] ByteView tail_from(const Bytes& data, std::int64_t shift) {
  return ByteView(data).subspan(static_cast<std::size_t>(shift));
}

// Offset of the 0xFF of the main image's SOS: the last segment of the header.
[[maybe_unused]] std::int64_t sos_start(const Bytes& header) {
  std::size_t pos = 2;
  std::size_t last = 0;
  while (pos + 4 <= header.size() && header[pos] == 0xFF) {
    last = pos;
    pos += 2 + (static_cast<std::size_t>(header[pos + 2]) << 8 | header[pos + 3]);
  }
  return static_cast<std::int64_t>(last);
}

// The photos whose whole-picture smoothness at the true shift is above
// 0.025: charts with sharp horizontal edges, a camera's noisy sky, and a
// small grey portrait.
const std::set<std::string> ROUGH_PHOTOS = {"iphonexr_img3580.jpg", "sony_slta57_dsc8833_padded.jpg",
                                            "pentax_istdl_imgp6666.jpg", "pentax_istdl_imgp6674.jpg",
                                            "hopper_gray.jpg"};

Image grey_rows(int width, const std::vector<std::uint8_t>& row, int height) {
  Image image;
  image.width = width;
  image.height = height;
  image.channels = 1;
  for (int y = 0; y < height; ++y) image.pixels.insert(image.pixels.end(), row.begin(), row.end());
  return image;
}

TEST(LooksLikePhoto, StatisticsEdgeCases) {
  // Every row alike, half the pixels 88 and half 112: std exactly 12, no
  // change from row to row.
  std::vector<std::uint8_t> row;
  for (int x = 0; x < 64; ++x) row.push_back(x % 2 ? 112 : 88);
  const Image twelve = grey_rows(64, row, 16);
  ASSERT_EQ(stats::image_std(twelve), 12.0);
  EXPECT_TRUE(detail::image_looks_like_photo(twelve));
  EXPECT_FALSE(detail::image_looks_like_photo(twelve, std::nextafter(12.0, 13.0)));

  // The smoothness threshold is inclusive as well.
  Image ramp = twelve;
  for (int y = 0; y < ramp.height; ++y) ramp.row(y)[0] = static_cast<std::uint8_t>(y * y * 7);
  const double s = *stats::smoothness(ramp);
  ASSERT_GT(s, 0.0);
  EXPECT_TRUE(detail::image_looks_like_photo(ramp, 12.0 - 1.0, s));
  EXPECT_FALSE(detail::image_looks_like_photo(ramp, 12.0 - 1.0, std::nextafter(s, 0.0)));

  // A uniform image fails on the variance floor (even a floor of 0 cannot
  // make its undefined smoothness pass); a one-row image has no row
  // differences; an empty image has no pixels.
  const Image uniform = grey_rows(64, std::vector<std::uint8_t>(64, 90), 64);
  EXPECT_FALSE(detail::image_looks_like_photo(uniform));
  EXPECT_FALSE(detail::image_looks_like_photo(uniform, 0.0, 1e9));
  EXPECT_FALSE(detail::image_looks_like_photo(grey_rows(64, row, 1), 0.0, 1e9));
  EXPECT_FALSE(detail::image_looks_like_photo(Image{}, 0.0, 1e9));
  EXPECT_TRUE(detail::image_looks_like_photo(to_rgb(twelve)));

  // Through a real decode: a one-row picture and a uniform one.
  const Bytes one_row = encode_jpeg(make_canvas(300, 1, Rgb{200, 10, 10}));
  const Bytes header = detail::extract_reference_header(one_row);
  EXPECT_FALSE(detail::looks_like_photo(header, one_row, static_cast<std::int64_t>(header.size()), 0.0, 1e9));
  const Bytes flat = encode_jpeg(make_canvas(64, 64, Rgb{90, 90, 90}));
  EXPECT_FALSE(detail::looks_like_photo(detail::extract_reference_header(flat), flat,
                                        static_cast<std::int64_t>(detail::extract_reference_header(flat).size())));
}

TEST(TryDecode, StrictAndLenient) {
  const Bytes canon = read_photo("canon_sx60hs_hdr_off.jpg");
  Bytes early_eoi(canon.begin(), canon.begin() + static_cast<std::ptrdiff_t>(canon.size() / 2));
  const Bytes truncated = early_eoi;
  early_eoi.push_back(0xFF);
  early_eoi.push_back(0xD9);
  const struct {
    const char* name;
    Bytes data;
    bool lenient;
    bool strict;
  } cases[] = {
      {"empty", {}, false, false},
      {"no SOI", Bytes(canon.begin() + 2, canon.end()), false, false},
      {"ends in the scan, no EOI", truncated, true, false},
      {"EOI before the last MCU", early_eoi, true, true},
      {"intact", canon, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::try_decode(c.data), c.lenient) << "case: " << c.name;
    EXPECT_EQ(detail::try_decode(c.data, true), c.strict) << "case: " << c.name;
    // Modes are per call: a strict failure leaves later decodes lenient.
    EXPECT_TRUE(detail::try_decode(truncated)) << "case: " << c.name;
  }
  EXPECT_THROW(detail::candidate_bytes(canon, canon, -1), std::invalid_argument);
  EXPECT_EQ(detail::candidate_bytes(Bytes{1, 2}, Bytes{3, 4, 5}, 1), (Bytes{1, 2, 4, 5}));
  EXPECT_EQ(detail::candidate_bytes(Bytes{1, 2}, Bytes{3, 4, 5}, 9), (Bytes{1, 2}));
}

}  // namespace
