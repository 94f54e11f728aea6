// Tests of tail recovery: real photos whose first bytes were encrypted in
// place, recovered from the scan data behind the damage and written from
// the decoded coefficients; its failures, the stop, the input kept safe,
// and the batch option. The table over every photo is in
// tail_recovery_truth_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "jpeg_repair/batch.hpp"
#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/pixel_decoder.hpp"
#include "jpeg_repair/strategies.hpp"
#include "jpeg_repair/validation.hpp"
#include "support/fixtures.hpp"
#include "support/recovered_picture.hpp"

namespace {

using jpeg_repair::ByteView;
using jpeg_repair::Bytes;
namespace detail = jpeg_repair::detail;
namespace kt = korvel_test;

// Two photos on the sanitizer stage too (the truth table covers them all):
// one with restart markers, exact; one without, whose clipped highlights
// give back its exact colours.
TEST(TailRecovery, ExactPicturesBehindAnEncryptedStart) {
  kt::TempDir dir;
  for (const char* name : {"nikon_e950_444.jpg", "canon_sx60hs_hdr_off.jpg"}) {
    const Bytes photo = kt::read_photo(name);
    const Bytes header = kt::own_header(name);
    const Bytes damaged = kt::encrypt_in_place(photo, 23, 65536);
    kt::write_bytes(dir / "damaged.jpg", damaged);
    const auto result = jpeg_repair::recover_tail(header, dir / "damaged.jpg", dir / "out.jpg");
    ASSERT_TRUE(result.repaired) << name;
    const auto decoded = jpeg_repair::decode_jpeg(jpeg_repair::read_file(dir / "out.jpg"),
                                                  jpeg_repair::DecodeMode::strict);
    const auto intact = jpeg_repair::decode_jpeg(photo, jpeg_repair::DecodeMode::strict);
    ASSERT_TRUE(decoded && intact) << name;
    const detail::TailOutcome outcome = detail::recover_tail_coefficients(header, damaged);
    ASSERT_TRUE(outcome.recovery) << name;
    const detail::JpegLayout layout(header);
    // From the first whole recovered MCU row on, leaving out its top pixel
    // row (chroma upsampling blends in the grey above).
    const std::int64_t row =
        (outcome.recovery->stretches.front().begin_mcu + layout.mcus_per_line - 1) / layout.mcus_per_line;
    const double psnr = kt::psnr_rows(*intact.image, *decoded.image,
                                      static_cast<int>((row + 1) * 8 * layout.v_max));
    EXPECT_TRUE(std::isinf(psnr)) << name << " PSNR " << psnr;
  }
}

TEST(TailRecovery, ClearFailuresWhenNothingCanComeBack) {
  kt::TempDir dir;
  struct Failure {
    std::string name;
    std::string photo;
    std::size_t damage;  // 0: the whole file
    std::string note_part;
  };
  const std::vector<Failure> failures = {
      {"nothing after the damage", "canon_sx60hs_hdr_off.jpg", 0, "nothing left to recover"},
      {"progressive photo", "panasonic_lc70_progressive.jpg", 153605, "progressive JPEG"},
      {"restart photo encrypted whole", "iphone6_hdr_off.jpg", 0, "nothing left to recover"},
      {"small photo inside the damage", "hopper_gray.jpg", 153605, "nothing left to recover"},
  };
  for (const Failure& f : failures) {
    const Bytes photo = kt::read_photo(f.photo);
    const Bytes damaged =
        kt::encrypt_in_place(photo, 5, f.damage == 0 ? photo.size() : f.damage);
    const auto input = dir / "damaged.jpg";
    const auto output = dir / "out.jpg";
    kt::write_bytes(input, damaged);
    const auto result = jpeg_repair::recover_tail(kt::own_header(f.photo), input, output);
    EXPECT_FALSE(result.repaired) << "case: " << f.name;
    EXPECT_FALSE(result.output_path) << "case: " << f.name;
    EXPECT_FALSE(result.shift_used) << "case: " << f.name;
    ASSERT_EQ(result.notes.size(), 1u) << "case: " << f.name;
    EXPECT_NE(result.notes.front().find(f.note_part), std::string::npos)
        << "case: " << f.name << " note: " << result.notes.front();
    EXPECT_FALSE(std::filesystem::exists(output)) << "case: " << f.name;
  }
}

TEST(TailRecovery, AStopEndsItWithoutOutput) {
  kt::TempDir dir;
  for (const char* photo : {"canon_sx60hs_hdr_off.jpg", "iphone6_hdr_off.jpg"}) {
    kt::write_bytes(dir / "damaged.jpg", kt::encrypt_in_place(kt::read_photo(photo), 2));
    const auto result = jpeg_repair::recover_tail(kt::own_header(photo), dir / "damaged.jpg",
                                                  dir / "out.jpg", {}, [] { return true; });
    EXPECT_FALSE(result.repaired) << photo;
    ASSERT_EQ(result.notes.size(), 1u) << photo;
    EXPECT_EQ(result.notes.front(),
              "Tail recovery was stopped before it found where the intact data begins.")
        << photo;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.jpg")) << photo;
  }
}

TEST(TailRecovery, GreyPhotoAndAHeaderFromAnotherCamera) {
  kt::TempDir dir;
  // A small grey photo with 4 KiB encrypted keeps its last kilobyte.
  {
    const Bytes photo = kt::read_photo("hopper_gray.jpg");
    kt::write_bytes(dir / "grey.jpg", kt::encrypt_in_place(photo, 3, 4096));
    const auto result = jpeg_repair::recover_tail(kt::own_header("hopper_gray.jpg"), dir / "grey.jpg",
                                                  dir / "grey_out.jpg");
    ASSERT_TRUE(result.repaired) << result.notes.front();
    const auto decoded =
        jpeg_repair::decode_jpeg(jpeg_repair::read_file(dir / "grey_out.jpg"),
                                 jpeg_repair::DecodeMode::strict);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded.image->width, 128);
    EXPECT_EQ(decoded.image->height, 128);
  }
  // Tables that do not fit the data find no start.
  {
    const Bytes photo = kt::read_photo("nikon_e950_444.jpg");
    kt::write_bytes(dir / "other.jpg", kt::encrypt_in_place(photo, 3, 65536));
    const auto result = jpeg_repair::recover_tail(kt::own_header("canon_sx60hs_hdr_off.jpg"),
                                                  dir / "other.jpg", dir / "other_out.jpg");
    EXPECT_FALSE(result.repaired);
    EXPECT_FALSE(std::filesystem::exists(dir / "other_out.jpg"));
  }
}

TEST(TailRecovery, NeverWritesOverItsInput) {
  kt::TempDir dir;
  const Bytes damaged = kt::encrypt_in_place(kt::read_photo("canon_sx60hs_hdr_off.jpg"), 1);
  kt::write_bytes(dir / "photo.jpg", damaged);
  EXPECT_THROW(jpeg_repair::recover_tail(kt::own_header("canon_sx60hs_hdr_off.jpg"), dir / "photo.jpg",
                                         dir / "photo.jpg"),
               jpeg_repair::FileError);
  EXPECT_EQ(jpeg_repair::read_file(dir / "photo.jpg"), damaged);
}

TEST(CoefficientEncoding, RejectsBuffersThatDoNotMatchTheirGrid) {
  jpeg_repair::CoefficientImage image;
  image.width = 16;
  image.height = 16;
  jpeg_repair::CoefficientComponent comp;
  comp.quant.fill(1);
  comp.blocks_wide = 2;
  comp.blocks_high = 2;
  comp.coefficients.assign(3 * 64, 0);
  image.components.push_back(comp);
  EXPECT_THROW(jpeg_repair::encode_coefficients(image), jpeg_repair::CodecError);
  image.components[0].coefficients.assign(4 * 64, 0);
  image.components[0].coefficients[0] = 80;  // DC of the first block: a brighter square
  const Bytes jpeg = jpeg_repair::encode_coefficients(image);
  const auto decoded = jpeg_repair::decode_jpeg(jpeg, jpeg_repair::DecodeMode::strict);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded.image->pixels[0], 138);  // 128 + 80 * 1 / 8
  EXPECT_EQ(decoded.image->pixels[static_cast<std::size_t>(decoded.image->stride() * 15 + 15)], 128);
  image.components[0].quant[5] = 0;
  EXPECT_THROW(jpeg_repair::encode_coefficients(image), jpeg_repair::CodecError);
}

// ---- The batch option -----------------------------------------------------------

TEST(TailRecoveryInBatch, TakesOverOnlyWhereFragmentRecoveryFails) {
  kt::TempDir dir;
  const std::string photo = "canon_sx60hs_hdr_off.jpg";
  const Bytes header = kt::own_header(photo);
  const auto input = dir / "IMG_1.jpg.locked";
  kt::write_bytes(input, kt::encrypt_in_place(kt::read_photo(photo), 9));
  for (bool tail : {false, true}) {
    const auto out = dir / (tail ? "with" : "without");
    std::vector<std::string> lines;
    const auto results = jpeg_repair::batch_repair_multi_fragment(
        header, {input}, out, jpeg_repair::DEFAULT_MIN_CLEAN_RUN, {}, {},
        [&](const std::string& line) { lines.push_back(line); }, /*skip_full_search=*/true,
        /*height_sweep=*/true, tail);
    ASSERT_EQ(results.size(), 1u);
    const jpeg_repair::RepairResult& r = results.front().second;
    const bool tried = std::find(lines.begin(), lines.end(),
                                 "No fragment of IMG_1.jpg.locked repairs it -- trying to recover "
                                 "the picture after its damaged start...") != lines.end();
    EXPECT_EQ(tried, tail);
    EXPECT_EQ(r.repaired, tail);
    ASSERT_FALSE(r.notes.empty());
    if (tail) {
      EXPECT_EQ(r.output_path, out / "IMG_1.jpg");
      EXPECT_NE(r.notes.front().find("damaged start"), std::string::npos) << r.notes.front();
      EXPECT_TRUE(jpeg_repair::decode_jpeg(jpeg_repair::read_file(out / "IMG_1.jpg"),
                                           jpeg_repair::DecodeMode::strict));
    } else {
      EXPECT_EQ(r.notes.front(),
                "No recoverable fragment found anywhere in this file, including partial recovery.");
      EXPECT_FALSE(std::filesystem::exists(out / "IMG_1.jpg"));
    }
  }
}

TEST(TailRecoveryInBatch, NeverChangesWhatTheOtherRoadsRepair) {
  kt::TempDir dir;
  const std::string photo = "canon_sx60hs_hdr_off.jpg";
  const Bytes header = kt::own_header(photo);
  // Only the header is damaged: a full repair and fragment recovery both
  // bring the photo back byte for byte.
  const auto input = dir / "IMG_2.jpg";
  kt::write_bytes(input, kt::overwrite_random(kt::read_photo(photo), 0, 15000, 4));
  for (bool fast : {true, false}) {
    jpeg_repair::BatchResults runs[2];
    Bytes outputs[2];
    for (int tail = 0; tail < 2; ++tail) {
      const auto out = dir / ("out" + std::to_string(fast) + std::to_string(tail));
      runs[tail] = jpeg_repair::batch_repair_multi_fragment(
          header, {input}, out, jpeg_repair::DEFAULT_MIN_CLEAN_RUN, {}, {}, {}, fast, true,
          tail == 1);
      ASSERT_EQ(runs[tail].size(), 1u);
      ASSERT_TRUE(runs[tail].front().second.repaired) << "fast " << fast;
      outputs[tail] = jpeg_repair::read_file(out / "IMG_2.jpg");
    }
    const auto& off = runs[0].front().second;
    const auto& on = runs[1].front().second;
    EXPECT_EQ(on.shift_used, off.shift_used) << "fast " << fast;
    EXPECT_EQ(on.notes, off.notes) << "fast " << fast;
    EXPECT_EQ(outputs[1], outputs[0]) << "fast " << fast;
  }
}

}  // namespace
