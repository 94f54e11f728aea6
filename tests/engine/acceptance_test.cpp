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

ByteView tail_from(const Bytes& data, std::int64_t shift) {
  return ByteView(data).subspan(static_cast<std::size_t>(shift));
}

// Offset of the 0xFF of the main image's SOS: the last segment of the header.
std::int64_t sos_start(const Bytes& header) {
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

// For every real photo: the whole-picture statistics at the true shift and
// at the nearest wrong shifts, what looks_like_photo says, and what the
// Huffman verdict and the exact fit say there. The table is printed.
TEST(LooksLikePhoto, AroundTheTrueShiftOfEveryRealPhoto) {
  const int offsets[] = {-2, -1, 0, 1, 2, 3, 8};
  std::printf("%-32s %5s %9s %11s %6s %6s %6s\n", "photo", "off", "std", "smoothness", "photo", "huff", "exact");
  for (const PhotoFacts& facts : korvel_test::all_photos()) {
    const Bytes data = read_photo(facts.name);
    const Bytes header = detail::extract_reference_header(data);
    ASSERT_EQ(static_cast<std::int64_t>(header.size()), facts.sos_end) << facts.name;
    for (int off : offsets) {
      const std::int64_t shift = facts.sos_end + off;
      const DecodeOutcome decoded = decode_jpeg(detail::candidate_bytes(header, data, shift), DecodeMode::lenient);
      double s = -1, smooth = -1;
      bool photo = false;
      if (decoded) {
        const Image grey = to_gray(*decoded.image);
        s = stats::image_std(grey);
        smooth = stats::smoothness(grey).value_or(-1);
        photo = detail::image_looks_like_photo(grey);
      }
      if (off == 0 || off == 1 || off == 3) {
        EXPECT_EQ(detail::looks_like_photo(header, data, shift), photo) << facts.name << " " << off;
      }
      const detail::ScanVerdict verdict = detail::judge_scan(header, tail_from(data, shift));
      std::printf("%-32s %+5d %9.3f %11.4f %6s %6s %6s\n", facts.name.c_str(), off, s, smooth, photo ? "yes" : "no",
                  verdict.valid ? "yes" : "no", verdict.exact_fit ? "yes" : "no");
      if (off == 0) {
        EXPECT_EQ(photo, !ROUGH_PHOTOS.contains(facts.name)) << facts.name << " smoothness " << smooth;
        EXPECT_TRUE(verdict.valid) << facts.name;
        if (!facts.progressive) {
          EXPECT_TRUE(verdict.exact_fit) << facts.name;
        }
      }
    }
  }
}

TEST(ShiftIsValid, RealPhotosWithTheirHeaderRegionOverwritten) {
  std::printf("%-32s %-9s %-22s %s\n", "photo", "accepted", "by", "SOS end +1 .. +8");
  for (const PhotoFacts& facts : korvel_test::all_photos()) {
    const Bytes original = read_photo(facts.name);
    const Bytes header = detail::extract_reference_header(original);
    const std::int64_t start = sos_start(header);
    ASSERT_GT(start, 0) << facts.name;
    const Bytes damaged = korvel_test::overwrite_random(original, 0, static_cast<std::size_t>(start), 0xC0DEC);

    const bool accepted = detail::shift_is_valid(header, damaged, facts.sos_end);
    EXPECT_TRUE(accepted) << facts.name;
    // Which check carried it: the statistics, or the exact fit alone.
    const DecodeOutcome strict = decode_jpeg(detail::candidate_bytes(header, damaged, facts.sos_end), DecodeMode::strict);
    const bool photo = strict && detail::image_looks_like_photo(*strict.image);
    const bool exact = detail::judge_scan(header, tail_from(damaged, facts.sos_end)).exact_fit;
    std::string by = photo ? "statistics" : (exact ? "exact fit" : "-");
    if (facts.progressive) by += " (progressive walk)";

    for (std::int64_t s = start + 1; s < facts.sos_end; ++s)
      EXPECT_FALSE(detail::shift_is_valid(header, damaged, s)) << facts.name << " inside the SOS at " << s;

    std::string late;
    for (int k = 1; k <= 8; ++k) late += detail::shift_is_valid(header, damaged, facts.sos_end + k) ? "+" : ".";
    std::printf("%-32s %-9s %-22s %s\n", facts.name.c_str(), accepted ? "yes" : "NO", by.c_str(), late.c_str());
  }
}

TEST(ShiftIsValid, AbsentNegativePastTheEndAndInsideTheSos) {
  const PhotoFacts& facts = korvel_test::photo("nikon_e950_444.jpg");
  const Bytes data = read_photo(facts.name);
  const Bytes header = detail::extract_reference_header(data);
  const auto size = static_cast<std::int64_t>(data.size());
  const struct {
    const char* name;
    std::optional<std::int64_t> shift;
  } cases[] = {{"absent", std::nullopt},
               {"negative", -1},
               {"at the end", size},
               {"past the end", size + 100},
               {"just after the SOS marker's 0xFF", sos_start(header) + 1},
               {"last byte of the SOS segment", facts.sos_end - 1}};
  for (const auto& c : cases) EXPECT_FALSE(detail::shift_is_valid(header, data, c.shift)) << "case: " << c.name;
  EXPECT_TRUE(detail::shift_is_valid(header, data, facts.sos_end));
  // Another header of the wrong size is no help either.
  EXPECT_FALSE(detail::shift_is_valid(detail::with_height(header, facts.height + 16), data, facts.sos_end));
  EXPECT_FALSE(detail::shift_is_valid(Bytes{}, data, facts.sos_end));
}

TEST(ShiftIsValid, ProgressiveSegmentsThatSurviveBeforeTheScanAreNoScanStart) {
  // Only the start of the header is damaged: the DHT at 23,660 and the SOS
  // at 23,950 survive. The progressive walk steps over them to the EOI and
  // the codec reads them again, so without the scan-start rule both would
  // pass as a remembered or explicit shift.
  const PhotoFacts& facts = korvel_test::photo("panasonic_lc70_progressive.jpg");
  const Bytes original = read_photo(facts.name);
  const Bytes header = detail::extract_reference_header(original);
  const Bytes damaged = korvel_test::overwrite_random(original, 0, 20000, 77);
  EXPECT_FALSE(detail::shift_is_valid(header, damaged, 23660)) << "on the DHT";
  EXPECT_FALSE(detail::shift_is_valid(header, damaged, 23950)) << "on the SOS";
  EXPECT_TRUE(detail::shift_is_valid(header, damaged, facts.sos_end));
}

TEST(ExactFit, HoldsAtTheTrueShiftOnlyForTheRightFrame) {
  for (const PhotoFacts& facts : korvel_test::all_photos()) {
    if (facts.progressive) continue;
    const Bytes data = read_photo(facts.name);
    const Bytes header = detail::extract_reference_header(data);
    const ByteView scan = tail_from(data, facts.sos_end);
    EXPECT_TRUE(detail::judge_scan(header, scan).exact_fit) << facts.name;
    EXPECT_FALSE(detail::judge_scan(detail::with_height(header, facts.height + 16), scan).exact_fit) << facts.name;
    EXPECT_FALSE(detail::judge_scan(detail::with_height(header, facts.height - 16), scan).exact_fit) << facts.name;
    // Wider by one MCU column.
    Bytes wider = header;
    std::size_t sof = 0;
    for (std::size_t pos = 2; pos + 4 <= wider.size(); pos += 2 + (static_cast<std::size_t>(wider[pos + 2]) << 8 | wider[pos + 3]))
      if (wider[pos + 1] == 0xC0) { sof = pos; break; }
    ASSERT_GT(sof, 0u) << facts.name;
    const int width = facts.width + 16;
    wider[sof + 7] = static_cast<std::uint8_t>(width >> 8);
    wider[sof + 8] = static_cast<std::uint8_t>(width);
    EXPECT_FALSE(detail::judge_scan(wider, scan).exact_fit) << facts.name;
  }
}

}  // namespace
