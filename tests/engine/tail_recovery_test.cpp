// Tests of tail recovery: real photos whose first bytes were encrypted in
// place, recovered from the scan data behind the damage and written from
// the decoded coefficients; its failures, the stop, the input kept safe,
// and the batch option. The table over every photo is in
// tail_recovery_truth_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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
    std::size_t fill = 0;  // bytes of a fill pattern put after the damage
    bool small_frame = false;  // read with a 320 x 240 header of the photo's sampling
    std::size_t cut = 0;       // 0, or the bytes kept of the file (its end cut off)
  };
  const std::vector<Failure> failures = {
      {"nothing after the damage", "canon_sx60hs_hdr_off.jpg", 0, "nothing left to recover"},
      {"progressive photo", "panasonic_lc70_progressive.jpg", 153605, "progressive JPEG"},
      {"restart photo encrypted whole", "iphone6_hdr_off.jpg", 0, "nothing left to recover"},
      {"small photo inside the damage", "hopper_gray.jpg", 153605, "nothing left to recover"},
      // An 8-byte pattern these tables decode as MCUs for ever, once in step.
      {"a wiped file: a fill pattern after the damage", "canon_sx60hs_hdr_off.jpg", 65536,
       "nothing left to recover", 512 * 1024},
      // A frame far smaller than the photo: its first MCUs, or its last
      // ones, would fill it exactly and pass for the whole picture.
      {"a small frame, the scan's start intact and its end cut off", "canon_sx60hs_hdr_off.jpg", 0,
       "far more of the picture than this header's frame", 0, true, 550000},
      {"a small frame behind an encrypted start", "canon_sx60hs_hdr_off.jpg", 65536,
       "far more of the picture than this header's frame", 0, true},
  };
  for (const Failure& f : failures) {
    const Bytes photo = kt::read_photo(f.photo);
    Bytes damaged = f.cut > 0 ? Bytes(photo.begin(), photo.begin() + static_cast<std::ptrdiff_t>(f.cut))
                              : kt::encrypt_in_place(photo, 5, f.damage == 0 ? photo.size() : f.damage);
    if (f.fill > 0) {
      damaged.resize(f.damage);
      const std::uint8_t pattern[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
      for (std::size_t i = 0; i < f.fill; ++i) damaged.push_back(pattern[i % 8]);
    }
    const auto input = dir / "damaged.jpg";
    const auto output = dir / "out.jpg";
    kt::write_bytes(input, damaged);
    const Bytes header = f.small_frame ? jpeg_repair::build_generic_header(320, 240, 96, "4:2:2", false)
                                       : kt::own_header(f.photo);
    const auto result = jpeg_repair::recover_tail(header, input, output);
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
                                 "every intact stretch of its scan...") != lines.end();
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

// On by default, as the last road: chunks encrypted inside the scan come
// back as a partial result with the figures the report shows.
TEST(TailRecoveryInBatch, IsOnByDefaultAsTheLastRoad) {
  kt::TempDir dir;
  const Bytes photo = kt::read_photo("nikon_e5700_444.jpg");
  Bytes chunks = photo;
  for (std::size_t at : {std::size_t{500000}, std::size_t{1000000}, std::size_t{1500000}})
    chunks = kt::overwrite_random(chunks, at, at + 4096, at);
  kt::write_bytes(dir / "DSCN1.JPG", chunks);
  const Bytes progressive = kt::read_photo("panasonic_lc70_progressive.jpg");
  kt::write_bytes(dir / "P1.JPG", kt::overwrite_random(progressive, 300000, 304096, 3));
  const auto results = jpeg_repair::batch_repair_multi_fragment(
      kt::own_header("nikon_e5700_444.jpg"), {dir / "DSCN1.JPG"}, dir / "out");
  ASSERT_EQ(results.size(), 1u);
  const jpeg_repair::RepairResult& r = results.front().second;
  ASSERT_TRUE(r.repaired) << r.notes.front();
  ASSERT_TRUE(r.partial);
  EXPECT_EQ(r.partial->mcus_total, 240 * 320);
  EXPECT_GT(r.partial->mcus_recovered, 240 * 315);
  EXPECT_FALSE(r.partial->rows_estimated.empty());
  EXPECT_TRUE(r.partial->colours_estimated);
  EXPECT_NE(r.notes.front().find("placed by estimate"), std::string::npos) << r.notes.front();
  EXPECT_NE(r.notes.front().find("colours of the stretches without a restart marker were estimated"),
            std::string::npos)
      << r.notes.front();

  // A progressive scan cannot be placed: the fragment road's answer stands,
  // and a later note says why tail recovery had nothing to add.
  const auto stitched = jpeg_repair::batch_repair_multi_fragment(
      kt::own_header("panasonic_lc70_progressive.jpg"), {dir / "P1.JPG"}, dir / "progressive");
  ASSERT_EQ(stitched.size(), 1u);
  const jpeg_repair::RepairResult& p = stitched.front().second;
  EXPECT_FALSE(p.partial);
  ASSERT_EQ(p.notes.size(), 2u);
  EXPECT_EQ(p.notes.front(),
            "No recoverable fragment found anywhere in this file, including partial recovery.");
  EXPECT_NE(p.notes.back().find("progressive JPEG"), std::string::npos) << p.notes.back();
}

}  // namespace

namespace {

// Without any header source, a file whose own header survives but whose
// scan does not (cut off; chunks encrypted further in) gets tail recovery
// with its own header: the top half of each picture is the photo's own,
// pixel for pixel. Without the option both fail as before, nothing written.
TEST(TailRecoveryInBatch, WithoutAReferenceTheOwnHeaderReadsWhatSurvived) {
  kt::TempDir dir;
  std::filesystem::create_directories(dir / "in");
  const Bytes sony = kt::read_photo("sony_slta57_dsc8833_padded.jpg");
  kt::write_bytes(dir / "in" / "cut.jpg", Bytes(sony.begin(), sony.begin() + sony.size() * 7 / 10));
  const Bytes pentax = kt::read_photo("pentax_istdl_imgp6674.jpg");
  Bytes chunks = pentax;
  for (const std::size_t at : {pentax.size() * 6 / 10, pentax.size() * 8 / 10})
    chunks = kt::overwrite_random(chunks, at, at + 4096, at);
  kt::write_bytes(dir / "in" / "chunks.jpg", chunks);
  // The main header gone, its EXIF thumbnail whole: the thumbnail's header
  // is no header for the main scan.
  const auto& canon = kt::photo("canon_sx60hs_hdr_off.jpg");
  Bytes thumb_only = kt::read_photo(canon.name);
  const std::array<std::uint8_t, 2> eoi{0xFF, 0xD9};
  const auto thumb_end = std::search(thumb_only.begin() + 2, thumb_only.end(), eoi.begin(), eoi.end());
  thumb_only = kt::overwrite_random(thumb_only, static_cast<std::size_t>(thumb_end - thumb_only.begin()) + 2,
                                    static_cast<std::size_t>(canon.sos_end), 9);
  thumb_only.resize(thumb_only.size() * 7 / 10);
  kt::write_bytes(dir / "in" / "thumb.jpg", thumb_only);
  const std::vector<std::filesystem::path> inputs{dir / "in" / "cut.jpg", dir / "in" / "chunks.jpg"};
  const std::vector<const Bytes*> originals{&sony, &pentax};

  const auto thumb = jpeg_repair::batch_repair_without_reference({dir / "in" / "thumb.jpg"}, dir / "thumb");
  ASSERT_EQ(thumb.size(), 1u);
  EXPECT_FALSE(thumb.front().second.repaired) << thumb.front().second.notes.front();
  const auto results = jpeg_repair::batch_repair_without_reference(inputs, dir / "out");
  ASSERT_EQ(results.size(), 2u);
  for (std::size_t i = 0; i < results.size(); ++i) {
    const jpeg_repair::RepairResult& r = results[i].second;
    ASSERT_TRUE(r.repaired) << inputs[i] << ": " << r.notes.front();
    ASSERT_TRUE(r.partial) << inputs[i] << ": " << r.notes.front();
    EXPECT_LT(r.partial->mcus_recovered, r.partial->mcus_total) << inputs[i];
    const auto original = jpeg_repair::decode_jpeg(*originals[i], jpeg_repair::DecodeMode::strict);
    const auto recovered =
        jpeg_repair::decode_jpeg(jpeg_repair::read_file(*r.output_path), jpeg_repair::DecodeMode::strict);
    ASSERT_TRUE(original && recovered) << inputs[i];
    ASSERT_EQ(recovered.image->width, original.image->width) << inputs[i];
    ASSERT_EQ(recovered.image->height, original.image->height) << inputs[i];
    EXPECT_TRUE(std::isinf(kt::psnr_rows(*original.image, *recovered.image, 0, original.image->height / 2)))
        << inputs[i];
  }

  const auto off = jpeg_repair::batch_repair_without_reference(inputs, dir / "off", {}, {}, {}, {}, {},
                                                               /*recover_tail=*/false);
  ASSERT_EQ(off.size(), 2u);
  for (const auto& [input, r] : off) {
    EXPECT_FALSE(r.repaired) << input;
    EXPECT_EQ(r.notes.front(), jpeg_repair::NO_OWN_HEADER_NOTE) << input;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "off" / "cut.jpg"));
}

}  // namespace
