// Fragment recovery: finding every clean stretch in file order, the
// byte-for-byte splice of one that reaches the EOI, the trim of decoder
// filler, the stitching arithmetic and the notes, on real photos damaged as
// ransomware damages them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/strategies.hpp"
#include "jpeg_repair/validation.hpp"
#include "support/fixtures.hpp"
#include "support/synthetic_jpeg.hpp"

namespace {
using namespace jpeg_repair;
namespace fs = std::filesystem;
using korvel_test::photo;

using korvel_test::header_damaged;
using korvel_test::own_header;

std::string splice_note(std::int64_t shift) {
  return "Repaired using a " + format_thousands(shift) +
         "-byte shift (byte-for-byte splice, no recompression).";
}

TEST(RepairMultiFragment, HeaderOnlyDamageGivesTheByteIdenticalOriginal) {
  korvel_test::TempDir dir;
  for (const auto& facts : korvel_test::all_photos()) {
    const fs::path input = dir / (facts.name + ".locked");
    korvel_test::write_bytes(input, header_damaged(facts.name));
    const auto before = korvel_test::file_checksum(input);
    const fs::path output = dir / "out" / facts.name;
    const RepairResult result = repair_multi_fragment(own_header(facts.name), input, output);
    EXPECT_TRUE(result.repaired) << "case: " << facts.name;
    EXPECT_EQ(result.shift_used, facts.sos_end) << "case: " << facts.name;
    EXPECT_EQ(result.notes, std::vector<std::string>{splice_note(facts.sos_end)})
        << "case: " << facts.name;
    ASSERT_TRUE(fs::exists(output)) << "case: " << facts.name;
    EXPECT_TRUE(read_file(output) == korvel_test::read_photo(facts.name)) << "case: " << facts.name;
    EXPECT_EQ(korvel_test::file_checksum(input), before) << "case: " << facts.name;
  }
}

// The camera's zero padding replaced by random bytes after the EOI: the scan
// is whole, so the file is spliced byte for byte, the trailer included.
TEST(RepairMultiFragment, TrailingDataAfterTheEoiIsSplicedByteForByte) {
  const std::string name = "sony_slta57_dsc8833_padded.jpg";
  Bytes data = header_damaged(name);
  data.resize(data.size() - static_cast<std::size_t>(photo(name).bytes_after_eoi));
  const Bytes trailer = korvel_test::random_bytes(20 * 1024, 31);
  data.insert(data.end(), trailer.begin(), trailer.end());
  korvel_test::TempDir dir;
  const fs::path input = dir / "DSC08833.JPG.enc";
  korvel_test::write_bytes(input, data);
  const Bytes header = own_header(name);
  const RepairResult result = repair_multi_fragment(header, input, dir / "DSC08833.jpg");
  ASSERT_TRUE(result.repaired);
  EXPECT_EQ(result.notes, std::vector<std::string>{splice_note(photo(name).sos_end)});
  Bytes expected = header;
  expected.insert(expected.end(), data.begin() + photo(name).sos_end, data.end());
  EXPECT_TRUE(read_file(dir / "DSC08833.jpg") == expected);
  EXPECT_EQ(find_all_fragments(header, data).size(), 1u);
}

TEST(RepairMultiFragment, NothingRecoverableGivesTheFailureNote) {
  korvel_test::TempDir dir;
  const std::vector<std::pair<std::string, Bytes>> cases{
      {"random bytes", korvel_test::random_bytes(300000, 41)},
      {"empty file", Bytes{}},
      {"photo of another camera", korvel_test::read_photo("hopper_gray.jpg")},
  };
  for (const auto& [label, bytes] : cases) {
    const fs::path input = dir / "in.jpg";
    korvel_test::write_bytes(input, bytes);
    const RepairResult result =
        repair_multi_fragment(own_header("canon_sx60hs_hdr_off.jpg"), input, dir / "out.jpg");
    EXPECT_FALSE(result.repaired) << "case: " << label;
    EXPECT_FALSE(result.output_path) << "case: " << label;
    EXPECT_FALSE(result.shift_used) << "case: " << label;
    EXPECT_EQ(result.notes,
              std::vector<std::string>{
                  "No recoverable fragment found anywhere in this file, including partial recovery."})
        << "case: " << label;
    EXPECT_FALSE(fs::exists(dir / "out.jpg")) << "case: " << label;
  }
}

// The EOI and what follows it overwritten: one fragment holds every MCU but
// does not reach an EOI, so it is re-encoded on its own, not extended to the
// declared height by gaps.
TEST(RepairMultiFragment, OneFragmentShortOfTheEoiIsReencodedAlone) {
  const std::string name = "canon_sx60hs_hdr_off.jpg";
  Bytes data = header_damaged(name);
  data.resize(data.size() - 2);
  const Bytes junk = korvel_test::random_bytes(5000, 51);
  data.insert(data.end(), junk.begin(), junk.end());
  korvel_test::TempDir dir;
  const fs::path input = dir / "in.jpg";
  korvel_test::write_bytes(input, data);
  const Bytes header = own_header(name);
  const auto fragments = find_all_fragments(header, data);
  ASSERT_EQ(fragments.size(), 1u);
  EXPECT_EQ(fragments[0].shift, photo(name).sos_end);
  const RepairResult result = repair_multi_fragment(header, input, dir / "out.jpg");
  ASSERT_TRUE(result.repaired);
  EXPECT_EQ(result.shift_used, photo(name).sos_end);
  EXPECT_EQ(result.notes,
            std::vector<std::string>{
                "Only one recoverable fragment (top portion, 21,514-byte boundary) was found -- "
                "everything below it is genuinely unrecoverable from this file alone. This "
                "portion was re-encoded and will look slightly softer than the original."});
  const DecodeOutcome out = decode_jpeg(read_file(dir / "out.jpg"), DecodeMode::strict);
  ASSERT_TRUE(out);
  const Image expected = detail::trim_to_real_rows(
      detail::decode_fragment(header, data, fragments[0].shift, fragments[0].run_length));
  EXPECT_EQ(out.image->width, expected.width);
  EXPECT_EQ(out.image->height, expected.height);
}

TEST(RepairMultiFragment, NeverWritesOverItsInput) {
  korvel_test::TempDir dir;
  const std::string name = "hopper_gray.jpg";
  const fs::path input = dir / "in.jpg";
  korvel_test::write_bytes(input, header_damaged(name));
  const auto before = korvel_test::file_checksum(input);
  EXPECT_THROW(repair_multi_fragment(own_header(name), input, input), FileError);
  EXPECT_EQ(korvel_test::file_checksum(input), before);
  EXPECT_THROW(repair_multi_fragment(own_header(name), dir / "missing.jpg", dir / "o.jpg"),
               FileError);
}

// ---- Progressive photos and later fragments ------------------------------

// A progressive photo's fragment is its whole stream: every scan, from the
// first, is needed for any row of the picture, and each fragment is judged
// by the progressive scan validator over the stream from its shift to the
// EOI. The real progressive photo with its header overwritten and a chunk
// of its first (DC) scan encrypted, and a photo-like progressive encode
// damaged the same way, leave no fragment at all: the honest failure, not
// a stack of pictures whose rows only look right.
const char* const NO_FRAGMENT_NOTE =
    "No recoverable fragment found anywhere in this file, including partial recovery.";

Bytes encode_progressive(const Image& rgb) {
  return korvel_test::encode_with_libjpeg(rgb, {.quality = 90, .progressive = true});
}

struct MadeCase {
  Bytes header;
  Bytes data;
};

MadeCase progressive_photo_case() {
  const std::string name = "panasonic_lc70_progressive.jpg";
  return {own_header(name), korvel_test::overwrite_random(header_damaged(name), 60000, 62000, 6)};
}

// A real photo's pixels above a flat band, encoded progressive, with a
// chunk in the middle of its first scan.
MadeCase made_progressive_case(std::uint64_t chunk_seed) {
  const DecodeOutcome photo_pixels =
      decode_jpeg(korvel_test::read_photo("nikon_e950_444.jpg"), DecodeMode::strict);
  Image canvas = make_canvas(800, 1200, Rgb{100, 100, 100});
  paste(canvas, to_rgb(*photo_pixels.image), 0, 0);
  const Bytes jpeg = encode_progressive(canvas);
  MadeCase made{detail::extract_reference_header(jpeg), {}};
  std::size_t second_scan = made.header.size();
  while (second_scan + 1 < jpeg.size() && !(jpeg[second_scan] == 0xFF && jpeg[second_scan + 1] == 0xDA))
    ++second_scan;
  const std::size_t chunk = (made.header.size() + second_scan) / 2;
  made.data = korvel_test::overwrite_random(
      korvel_test::overwrite_random(jpeg, 0, made.header.size() * 2 / 3, 62), chunk, chunk + 300,
      chunk_seed);
  return made;
}

TEST(RepairMultiFragment, DamageInsideAProgressiveStreamLeavesNoFragment) {
  const struct {
    const char* name;
    MadeCase made;
    std::int64_t min_clean_run;
  } cases[] = {
      {"real progressive photo, chunk in its first scan", progressive_photo_case(), 30000},
      {"progressive encode, chunk in its first scan", made_progressive_case(14), 2000},
  };
  korvel_test::TempDir dir;
  for (const auto& c : cases) {
    const auto fragments = find_all_fragments(c.made.header, c.made.data, c.min_clean_run);
    EXPECT_TRUE(fragments.empty()) << "case: " << c.name;
    const fs::path input = dir / "made.jpg.locked";
    korvel_test::write_bytes(input, c.made.data);
    const RepairResult result = repair_multi_fragment(c.made.header, input, dir / "made.jpg", c.min_clean_run);
    EXPECT_FALSE(result.repaired) << "case: " << c.name;
    EXPECT_EQ(result.notes, std::vector<std::string>{NO_FRAGMENT_NOTE}) << "case: " << c.name;
    EXPECT_FALSE(fs::exists(dir / "made.jpg")) << "case: " << c.name;
  }
}

// A stop request while a later fragment is searched for keeps the first,
// which is then re-encoded and saved on its own.
TEST(RepairMultiFragment, StopDuringALaterSearchKeepsTheFragmentsFound) {
  const std::string name = "canon_sx60hs_hdr_off.jpg";
  Bytes data = header_damaged(name);
  data.resize(data.size() - 2);
  const Bytes junk = korvel_test::random_bytes(5000, 51);
  data.insert(data.end(), junk.begin(), junk.end());
  korvel_test::TempDir dir;
  const fs::path input = dir / "in.jpg.locked";
  korvel_test::write_bytes(input, data);
  bool found_one = false;
  const LogFn log = [&](const std::string& line) {
    if (line.rfind("Found a partial-recovery boundary", 0) == 0) found_one = true;
  };
  const RepairResult result =
      repair_multi_fragment(own_header(name), input, dir / "out.jpg", DEFAULT_MIN_CLEAN_RUN, log,
                            [&] { return found_one; });
  ASSERT_TRUE(result.repaired);
  EXPECT_EQ(result.shift_used, photo(name).sos_end);
  ASSERT_EQ(result.notes.size(), 1u);
  EXPECT_EQ(result.notes[0].rfind("Only one recoverable fragment (top portion, 21,514-byte boundary)", 0), 0u)
      << result.notes[0];
  EXPECT_TRUE(decode_jpeg(read_file(dir / "out.jpg"), DecodeMode::strict));
}

// ---- Trimming and stitching ------------------------------------------------

// Rows from a list of per-row kinds: 'f' flat (std 0), 'e' std exactly 3.0
// (not flat), 't' textured.
Image rows_image(const std::string& kinds, int width = 16) {
  Image image = make_canvas(width, static_cast<int>(kinds.size()), Rgb{100, 100, 100});
  for (int y = 0; y < image.height; ++y) {
    std::uint8_t* row = image.row(y);
    for (int x = 0; x < width; ++x) {
      std::uint8_t v = 100;
      if (kinds[static_cast<std::size_t>(y)] == 'e') v = x % 2 == 0 ? 97 : 103;
      if (kinds[static_cast<std::size_t>(y)] == 't') v = static_cast<std::uint8_t>(40 + (x * 37 + y * 11) % 150);
      row[x * 3] = row[x * 3 + 1] = row[x * 3 + 2] = v;
    }
  }
  return image;
}

TEST(TrimToRealRows, Table) {
  const std::string t10(10, 't');
  const std::string f19(19, 'f');
  const std::string f20(20, 'f');
  const std::string e20(20, 'e');
  const struct {
    const char* name;
    std::string rows;
    int expected_height;
  } cases[] = {
      {"20 flat rows from row 0 keep one row", f20 + t10, 1},
      {"only flat rows keep one row", f20 + f20, 1},
      {"19 flat rows then a real row: no crop", t10 + f19 + "t" + t10, 40},
      {"crop above the first flat row of the first run of 20", t10 + f19 + "t" + f20 + t10 + f20, 30},
      {"a run of 20 at the very end", t10 + t10 + f20, 20},
      {"std exactly 3.0 is not flat", t10 + e20 + t10, 40},
      {"no flat rows", t10 + t10, 20},
  };
  for (const auto& c : cases) {
    const Image trimmed = detail::trim_to_real_rows(rows_image(c.rows));
    EXPECT_EQ(trimmed.height, c.expected_height) << "case: " << c.name;
    EXPECT_EQ(trimmed.width, 16) << "case: " << c.name;
  }
  // The crop keeps the rows themselves.
  const Image source = rows_image(t10 + f20);
  const Image cropped = detail::trim_to_real_rows(source);
  ASSERT_EQ(cropped.height, 10);
  EXPECT_TRUE(std::equal(cropped.pixels.begin(), cropped.pixels.end(), source.pixels.begin()));
}

Image solid(int width, int height, std::uint8_t value) {
  return make_canvas(width, height, Rgb{value, value, value});
}

TEST(StitchPictures, GapArithmeticTable) {
  const struct {
    const char* name;
    std::vector<int> heights;
    std::optional<int> declared;
    int canvas_height;
    int gap;
  } cases[] = {
      {"two pictures, one gap", {1000, 900}, 3000, 3000, 1100},
      {"three pictures, two gaps", {1000, 900, 500}, 3000, 3000, 300},
      {"rows that do not divide are left out", {1000, 900, 499}, 3000, 2999, 300},
      {"taller than declared: no gaps", {1000, 900}, 1500, 1900, 0},
      {"exactly the declared height", {1000, 900}, 1900, 1900, 0},
      {"no declared height: no gaps", {1000, 900}, std::nullopt, 1900, 0},
      {"one picture is not extended", {700}, 3000, 700, 0},
  };
  for (const auto& c : cases) {
    std::vector<Image> pictures;
    for (std::size_t i = 0; i < c.heights.size(); ++i)
      pictures.push_back(solid(8, c.heights[i], static_cast<std::uint8_t>(10 + 40 * i)));
    const auto canvas = detail::stitch_pictures(pictures, c.declared, Rgb{128, 128, 128});
    ASSERT_TRUE(canvas) << "case: " << c.name;
    EXPECT_EQ(canvas->height, c.canvas_height) << "case: " << c.name;
    EXPECT_EQ(canvas->width, 8) << "case: " << c.name;
    // Each picture starts right after the previous one and its gap.
    int y = 0;
    for (std::size_t i = 0; i < c.heights.size(); ++i) {
      EXPECT_EQ(canvas->row(y)[0], 10 + 40 * i) << "case: " << c.name << " picture " << i;
      y += c.heights[i];
      if (i + 1 < c.heights.size() && c.gap > 0) {
        EXPECT_EQ(canvas->row(y)[0], 128) << "case: " << c.name << " gap " << i;
        EXPECT_EQ(canvas->row(y + c.gap - 1)[0], 128) << "case: " << c.name << " gap " << i;
      }
      if (i + 1 < c.heights.size()) y += c.gap;
    }
  }
  EXPECT_FALSE(detail::stitch_pictures({}, 3000, Rgb{128, 128, 128}));
}

TEST(StitchPictures, NarrowerPicturesAreCentredRoundingDown) {
  const auto canvas = detail::stitch_pictures({solid(10, 2, 10), solid(5, 2, 200)}, 6,
                                              Rgb{1, 2, 3});
  ASSERT_TRUE(canvas);
  ASSERT_EQ(canvas->width, 10);
  ASSERT_EQ(canvas->height, 6);
  const std::uint8_t* row = canvas->row(4);  // second picture, after a gap of 2
  EXPECT_EQ(row[1 * 3], 1);                  // gap colour left of it
  EXPECT_EQ(row[2 * 3], 200);                // (10 - 5) / 2 = 2
  EXPECT_EQ(row[6 * 3], 200);
  EXPECT_EQ(row[7 * 3], 1);
  EXPECT_EQ(canvas->row(2)[0], 1);
  EXPECT_EQ(canvas->row(2)[1], 2);
  EXPECT_EQ(canvas->row(2)[2], 3);
}

TEST(MergeFragments, NoFragmentGivesNoImage) {
  EXPECT_FALSE(merge_fragments(own_header("hopper_gray.jpg"), korvel_test::read_photo("hopper_gray.jpg"), {}));
}

TEST(FindAllFragments, StopRequestKeepsNothingBeforeTheFirstFragment) {
  const std::string name = "hopper_gray.jpg";
  EXPECT_TRUE(find_all_fragments(own_header(name), header_damaged(name), DEFAULT_MIN_CLEAN_RUN, 64,
                                 12.0, {}, [] { return true; })
                  .empty());
}

}  // namespace
