// The libjpeg-turbo wrapper: the three kinds of trouble a decode can meet,
// each shown on a real photo cut or damaged to produce it, in both modes;
// the top-rows decode; the size limits; output channels; the encoders.
#include "jpeg_repair/codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/fixtures.hpp"
#include "support/synthetic_jpeg.hpp"

namespace {
using namespace jpeg_repair;
using korvel_test::read_photo;

// Offset of the 0xFF of the first top-level segment with `code`, stepping
// from segment to segment by their lengths (so thumbnails inside APP1 are
// skipped). -1 when the walk does not meet one before the first SOS.
std::int64_t segment_offset(const Bytes& data, std::uint8_t code) {
  std::size_t pos = 2;
  while (pos + 4 <= data.size()) {
    if (data[pos] != 0xFF) return -1;
    const std::uint8_t c = data[pos + 1];
    if (c == code) return static_cast<std::int64_t>(pos);
    if (c == 0xDA) return -1;
    pos += 2 + (static_cast<std::size_t>(data[pos + 2]) << 8 | data[pos + 3]);
  }
  return -1;
}

std::int64_t sos_end(const Bytes& data) {
  const std::int64_t sos = segment_offset(data, 0xDA);
  return sos + 2 + (data[static_cast<std::size_t>(sos) + 2] << 8 | data[static_cast<std::size_t>(sos) + 3]);
}

Bytes with_frame_size(Bytes data, int width, int height) {
  std::int64_t sof = segment_offset(data, 0xC0);
  if (sof < 0) sof = segment_offset(data, 0xC2);
  const auto at = static_cast<std::size_t>(sof);
  data[at + 5] = static_cast<std::uint8_t>(height >> 8);
  data[at + 6] = static_cast<std::uint8_t>(height);
  data[at + 7] = static_cast<std::uint8_t>(width >> 8);
  data[at + 8] = static_cast<std::uint8_t>(width);
  return data;
}

Bytes cut(const Bytes& data, std::size_t length) { return Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length)); }

bool row_is_flat(const Image& image, int y) { return stats::row_std(image, y) < 3.0; }

// Index of the first row from which every row down to the bottom is flat.
int first_flat_row_of_bottom(const Image& image) {
  int y = image.height;
  while (y > 0 && row_is_flat(image, y - 1)) --y;
  return y;
}

struct Trouble {
  std::string name;
  Bytes data;
  bool lenient_decodes;
  bool strict_decodes;
};

// Every case comes from a real photo. Cases are chosen so that each row of
// the decoding table is shown on a sequential and on the progressive photo.
std::vector<Trouble> trouble_cases() {
  std::vector<Trouble> cases;
  const Bytes canon = read_photo("canon_sx60hs_hdr_off.jpg");
  const Bytes prog = read_photo("panasonic_lc70_progressive.jpg");
  const Bytes iphone = read_photo("iphone6_hdr_off.jpg");
  const auto canon_sos = static_cast<std::size_t>(sos_end(canon));

  // Cannot be opened: fails in both modes.
  cases.push_back({"empty", {}, false, false});
  cases.push_back({"no SOI (first bytes overwritten)", korvel_test::overwrite_random(canon, 0, 2, 1), false, false});
  cases.push_back({"cut inside the header before the SOS", cut(canon, canon_sos - 40), false, false});
  cases.push_back({"header only, cut before the DQT", cut(canon, static_cast<std::size_t>(segment_offset(canon, 0xDB))), false, false});
  cases.push_back({"frame declares height 0", with_frame_size(canon, 2048, 0), false, false});

  // Runs out before the last row: strict fails, lenient completes.
  cases.push_back({"baseline cut in the middle of the scan", cut(canon, canon.size() / 2), true, false});
  cases.push_back({"baseline cut right after the header", cut(canon, canon_sos), true, false});
  cases.push_back({"progressive cut in its second half", cut(prog, prog.size() * 3 / 4), true, false});

  // A codec error after opening: a frame pointing at a quantisation table
  // that the header never defines.
  {
    Bytes bad = canon;
    const auto sof = static_cast<std::size_t>(segment_offset(bad, 0xC0));
    bad[sof + 10 + 2] = 3;  // first component's Tq
    cases.push_back({"frame uses an undefined quantisation table", bad, true, false});
  }
  // ... and a later progressive scan with an impossible spectral selection.
  {
    Bytes bad = prog;
    std::size_t second_sos = 0;
    for (std::size_t i = static_cast<std::size_t>(sos_end(prog)); i + 1 < bad.size(); ++i)
      if (bad[i] == 0xFF && bad[i + 1] == 0xDA) { second_sos = i; break; }
    EXPECT_GT(second_sos, 0u);
    const std::size_t ns = bad[second_sos + 4];
    bad[second_sos + 5 + 2 * ns] = 60;      // Ss
    bad[second_sos + 5 + 2 * ns + 1] = 10;  // Se < Ss
    cases.push_back({"progressive scan with Se < Ss", bad, true, false});
  }

  // Damage libjpeg repairs itself and only warns about: succeeds in both.
  cases.push_back({"random bytes in the middle of the scan",
                   korvel_test::overwrite_random(canon, canon.size() / 2, canon.size() / 2 + 3000, 7), true, true});
  {
    Bytes early_eoi = cut(canon, canon.size() / 2);
    early_eoi.push_back(0xFF);
    early_eoi.push_back(0xD9);
    cases.push_back({"EOI before the last MCU", early_eoi, true, true});
  }
  {
    // Restart markers out of sequence: renumber the first RST marker.
    Bytes bad = iphone;
    for (std::size_t i = static_cast<std::size_t>(sos_end(iphone)); i + 1 < bad.size(); ++i)
      if (bad[i] == 0xFF && bad[i + 1] == 0xD0) { bad[i + 1] = 0xD5; break; }
    cases.push_back({"restart marker out of sequence", bad, true, true});
  }
  {
    // Stray bytes before a restart marker.
    Bytes stray = iphone;
    for (std::size_t i = static_cast<std::size_t>(sos_end(iphone)); i + 1 < stray.size(); ++i)
      if (stray[i] == 0xFF && stray[i + 1] == 0xD2) {
        stray.insert(stray.begin() + static_cast<std::ptrdiff_t>(i), 9, std::uint8_t{0x55});
        break;
      }
    cases.push_back({"stray bytes before a restart marker", stray, true, true});
  }
  cases.push_back({"intact baseline", canon, true, true});
  cases.push_back({"intact progressive", prog, true, true});
  return cases;
}

TEST(DecodeJpeg, TroubleTableInBothModes) {
  for (const Trouble& c : trouble_cases()) {
    testing::internal::CaptureStderr();
    const DecodeOutcome lenient = decode_jpeg(c.data, DecodeMode::lenient);
    const DecodeOutcome strict = decode_jpeg(c.data, DecodeMode::strict);
    // Only the grey picture put out: the colour components are still read.
    const DecodeOutcome strict_grey = decode_jpeg(c.data, DecodeMode::strict, 0, DecodeOutput::grey);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(static_cast<bool>(lenient), c.lenient_decodes) << "case: " << c.name << " (" << lenient.error << ")";
    EXPECT_EQ(static_cast<bool>(strict), c.strict_decodes) << "case: " << c.name << " (" << strict.error << ")";
    EXPECT_EQ(static_cast<bool>(strict_grey), c.strict_decodes) << "case: " << c.name << " (" << strict_grey.error << ")";
    EXPECT_TRUE(printed.empty()) << "case: " << c.name << " printed: " << printed;
    if (!strict) {
      EXPECT_FALSE(strict.error.empty()) << "case: " << c.name;
    }
    if (lenient) {
      EXPECT_EQ(lenient.image->pixels.size(),
                static_cast<std::size_t>(lenient.image->stride()) * static_cast<std::size_t>(lenient.image->height))
          << "case: " << c.name;
    }
  }
}

TEST(DecodeJpeg, LenientCompletesTheRowsBelowWhereDataEndsFlat) {
  const Bytes canon = read_photo("canon_sx60hs_hdr_off.jpg");
  const DecodeOutcome whole = decode_jpeg(canon, DecodeMode::strict);
  ASSERT_TRUE(whole);
  const DecodeOutcome half = decode_jpeg(cut(canon, canon.size() / 2), DecodeMode::lenient);
  ASSERT_TRUE(half);
  ASSERT_EQ(half.image->width, 2048);
  ASSERT_EQ(half.image->height, 1536);
  const int flat_from = first_flat_row_of_bottom(*half.image);
  EXPECT_GT(flat_from, 300);
  EXPECT_LT(flat_from, 1300);
  EXPECT_EQ(first_flat_row_of_bottom(*whole.image), whole.image->height);
  // The rows above the cut are the intact photo's rows.
  const std::size_t top = static_cast<std::size_t>(whole.image->stride()) * 256;
  EXPECT_TRUE(std::equal(half.image->pixels.begin(), half.image->pixels.begin() + static_cast<std::ptrdiff_t>(top),
                         whole.image->pixels.begin()));
}

TEST(DecodeJpeg, LenientKeepsTheFullSizeAndFillsFlatAfterACodecError) {
  Bytes bad = read_photo("canon_sx60hs_hdr_off.jpg");
  bad[static_cast<std::size_t>(segment_offset(bad, 0xC0)) + 12] = 3;
  const DecodeOutcome lenient = decode_jpeg(bad, DecodeMode::lenient);
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient.image->width, 2048);
  EXPECT_EQ(lenient.image->height, 1536);
  EXPECT_EQ(first_flat_row_of_bottom(*lenient.image), 0);  // nothing was decoded
  const DecodeOutcome strict = decode_jpeg(bad, DecodeMode::strict);
  EXPECT_FALSE(strict);
  EXPECT_NE(strict.error.find("Quantization table"), std::string::npos) << strict.error;
}

TEST(DecodeJpeg, OutputChannelsAsDecoded) {
  const struct {
    const char* name;
    int channels;
  } cases[] = {{"hopper_gray.jpg", 1}, {"nikon_e950_444.jpg", 3}, {"panasonic_lc70_progressive.jpg", 3}};
  for (const auto& c : cases) {
    const auto& facts = korvel_test::photo(c.name);
    const DecodeOutcome out = decode_jpeg(read_photo(c.name), DecodeMode::strict);
    ASSERT_TRUE(out) << "case: " << c.name << " " << out.error;
    EXPECT_EQ(out.image->channels, c.channels) << "case: " << c.name;
    EXPECT_EQ(out.image->width, facts.width) << "case: " << c.name;
    EXPECT_EQ(out.image->height, facts.height) << "case: " << c.name;
    EXPECT_EQ(read_jpeg_size(read_photo(c.name)), std::make_pair(facts.width, facts.height)) << "case: " << c.name;
  }
  EXPECT_FALSE(read_jpeg_size({}));
}

TEST(DecodeJpeg, GreyOutputIsTheColourDecodesGreyPicture) {
  for (const char* name : {"canon_sx60hs_hdr_off.jpg", "nikon_e950_444.jpg", "panasonic_lc70_progressive.jpg",
                           "hopper_gray.jpg"}) {
    const Bytes data = read_photo(name);
    const DecodeOutcome colour = decode_jpeg(data, DecodeMode::strict);
    const DecodeOutcome grey = decode_jpeg(data, DecodeMode::strict, 0, DecodeOutput::grey);
    ASSERT_TRUE(colour && grey) << name;
    ASSERT_EQ(grey.image->channels, 1) << name;
    ASSERT_EQ(grey.image->width, colour.image->width) << name;
    ASSERT_EQ(grey.image->height, colour.image->height) << name;
    // The luminance samples against the luma of the clamped, upsampled
    // colours: equal but for rounding.
    const Image luma = to_gray(*colour.image);
    double total = 0;
    for (std::size_t i = 0; i < luma.pixels.size(); ++i)
      total += std::abs(int{luma.pixels[i]} - int{grey.image->pixels[i]});
    EXPECT_LT(total / static_cast<double>(luma.pixels.size()), 1.0) << name;
  }
}

// A CMYK JPEG made here with libjpeg, as Adobe applications write them
// (inverted, with an Adobe marker): colours come back as RGB.
Bytes make_cmyk_jpeg(const std::vector<std::array<std::uint8_t, 4>>& inks, int width, int height) {
  std::vector<std::uint8_t> samples(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (int y = 0; y < height; ++y) {
    const auto& ink = inks[static_cast<std::size_t>(y * static_cast<int>(inks.size()) / height)];
    std::uint8_t* row = samples.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4;
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 4; ++c) row[static_cast<std::size_t>(x * 4 + c)] = static_cast<std::uint8_t>(255 - ink[static_cast<std::size_t>(c)]);
  }
  korvel_test::LibjpegSettings settings;
  settings.quality = 100;
  settings.color_space = JCS_CMYK;
  return korvel_test::encode_with_libjpeg(samples, width, height, settings);
}

TEST(DecodeJpeg, CmykComesOutAsRgb) {
  // Bands of full cyan, magenta, yellow and black ink, and no ink at all.
  const std::vector<std::array<std::uint8_t, 4>> inks = {
      {255, 0, 0, 0}, {0, 255, 0, 0}, {0, 0, 255, 0}, {0, 0, 0, 255}, {0, 0, 0, 0}};
  const std::array<Rgb, 5> expected = {Rgb{0, 255, 255}, Rgb{255, 0, 255}, Rgb{255, 255, 0}, Rgb{0, 0, 0},
                                       Rgb{255, 255, 255}};
  const DecodeOutcome out = decode_jpeg(make_cmyk_jpeg(inks, 32, 80), DecodeMode::strict);
  ASSERT_TRUE(out) << out.error;
  ASSERT_EQ(out.image->channels, 3);
  for (std::size_t band = 0; band < inks.size(); ++band) {
    const std::uint8_t* p = out.image->row(static_cast<int>(band * 16 + 8)) + 16 * 3;
    EXPECT_NEAR(p[0], expected[band].r, 6) << "band " << band;
    EXPECT_NEAR(p[1], expected[band].g, 6) << "band " << band;
    EXPECT_NEAR(p[2], expected[band].b, 6) << "band " << band;
  }
}

TEST(DecodeJpeg, TopRowsAreTheWholeDecodesRows) {
  for (const char* name : {"canon_sx60hs_hdr_off.jpg", "iphonexr_img3580.jpg", "nikon_e950_444.jpg",
                           "hopper_gray.jpg", "panasonic_lc70_progressive.jpg"}) {
    const Bytes data = read_photo(name);
    const DecodeOutcome whole = decode_jpeg(data, DecodeMode::strict);
    ASSERT_TRUE(whole) << name;
    for (int rows : {1, 7, 16, 64, 100000}) {
      for (DecodeMode mode : {DecodeMode::strict, DecodeMode::lenient}) {
        const DecodeOutcome top = decode_jpeg(data, mode, rows);
        ASSERT_TRUE(top) << name << " rows " << rows;
        const int expect_rows = std::min(rows, whole.image->height);
        EXPECT_EQ(top.image->height, expect_rows) << name << " rows " << rows;
        EXPECT_EQ(top.image->width, whole.image->width) << name;
        EXPECT_TRUE(std::equal(top.image->pixels.begin(), top.image->pixels.end(), whole.image->pixels.begin()))
            << name << " rows " << rows;
      }
    }
  }
}

TEST(DecodeJpeg, TopRowsOfATruncatedFileNeedOnlyTheirOwnData) {
  // Strictness applies to the rows asked for: the top 64 rows of a file cut
  // in its lower half are all there.
  const Bytes canon = read_photo("canon_sx60hs_hdr_off.jpg");
  const Bytes half = cut(canon, canon.size() / 2);
  EXPECT_TRUE(decode_jpeg(half, DecodeMode::strict, 64));
  EXPECT_FALSE(decode_jpeg(half, DecodeMode::strict));
  EXPECT_FALSE(decode_jpeg(cut(canon, static_cast<std::size_t>(sos_end(canon)) + 100), DecodeMode::strict, 64));
}

TEST(DecodeJpeg, SizeLimitsFailCleanlyBeforeAllocating) {
  const Bytes canon = read_photo("canon_sx60hs_hdr_off.jpg");
  // 65,500 x 65,500 is within libjpeg's limit but its RGB buffer is 12.9 GB.
  const Bytes huge = with_frame_size(canon, 65500, 65500);
  for (DecodeMode mode : {DecodeMode::strict, DecodeMode::lenient}) {
    const DecodeOutcome out = decode_jpeg(huge, mode);
    EXPECT_FALSE(out);
    EXPECT_NE(out.error.find("1,073,741,824"), std::string::npos) << out.error;
  }
  // Its top rows fit, and decode (lenient: the data is not that picture).
  const DecodeOutcome top = decode_jpeg(huge, DecodeMode::lenient, 64);
  ASSERT_TRUE(top) << top.error;
  EXPECT_EQ(top.image->width, 65500);
  EXPECT_EQ(top.image->height, 64);
  // 65,535 is above libjpeg's maximum: the data cannot be opened.
  const DecodeOutcome too_wide = decode_jpeg(with_frame_size(canon, 65535, 100), DecodeMode::lenient);
  EXPECT_FALSE(too_wide);
  EXPECT_NE(too_wide.error.find("65500"), std::string::npos) << too_wide.error;
}

TEST(EncodeJpeg, RoundTripAndErrors) {
  Image image = make_canvas(40, 24, Rgb{200, 30, 60});
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 40; ++x) image.row(y)[x * 3 + 1] = static_cast<std::uint8_t>(x * 6);
  const Bytes jpeg = encode_jpeg(image);
  const DecodeOutcome back = decode_jpeg(jpeg, DecodeMode::strict);
  ASSERT_TRUE(back);
  ASSERT_EQ(back.image->width, 40);
  ASSERT_EQ(back.image->height, 24);
  int worst = 0;
  for (std::size_t i = 0; i < image.pixels.size(); ++i)
    worst = std::max(worst, std::abs(int{image.pixels[i]} - int{back.image->pixels[i]}));
  EXPECT_LT(worst, 40);  // quality 95 with 4:2:0 chroma

  const DecodeOutcome grey = decode_jpeg(encode_jpeg(to_gray(image), 80), DecodeMode::strict);
  ASSERT_TRUE(grey);
  EXPECT_EQ(grey.image->channels, 1);

  EXPECT_THROW(encode_jpeg(Image{}), CodecError);
  EXPECT_THROW(encode_jpeg(make_canvas(70000, 1, Rgb{})), CodecError);
  EXPECT_THROW(encode_black_jpeg(100000, 100000, 96, 2, false), CodecError);
  EXPECT_THROW(encode_black_jpeg(16, 16, 96, 3, false), CodecError);
  EXPECT_THROW(encode_black_jpeg(0, 16, 96, 0, false), CodecError);
  // A progressive encode keeps every coefficient in memory: refused up front.
  EXPECT_THROW(encode_black_jpeg(65500, 65500, 96, 0, true), CodecError);
}

TEST(EncodeBlackJpeg, HeaderOnlyRunIsThePrefixOfTheWholeEncode) {
  for (int code : {0, 1, 2}) {
    for (bool progressive : {false, true}) {
      const Bytes whole = encode_black_jpeg(333, 97, 96, code, progressive);
      const Bytes head = encode_black_jpeg_header(333, 97, 96, code, progressive);
      const auto end = static_cast<std::size_t>(sos_end(whole));
      ASSERT_GE(head.size(), end) << code << progressive;
      EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(end), head.begin()))
          << "code " << code << " progressive " << progressive;
      const DecodeOutcome black = decode_jpeg(whole, DecodeMode::strict);
      ASSERT_TRUE(black);
      EXPECT_LE(*std::max_element(black.image->pixels.begin(), black.image->pixels.end()), 2);
    }
  }
}

}  // namespace
