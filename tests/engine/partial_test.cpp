// Partial-boundary search, partial save and the single-file top-portion
// repair, on real photos damaged the ways ransomware damages them and on
// small pictures made here; the search is held against a plain
// implementation that tries the documented checks in their literal order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/file_threads.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/strategies.hpp"
#include "jpeg_repair/validation.hpp"
#include "partial_reference.hpp"
#include "support/fixtures.hpp"

namespace {
using namespace jpeg_repair;
namespace fs = std::filesystem;
using korvel_test::photo;

using korvel_test::header_damaged;
using korvel_test::own_header;

// A 4:2:0 picture with real texture below `flat_rows` rows of one grey.
Image textured_picture(int width, int height, int flat_rows, std::uint32_t seed) {
  Image image = make_canvas(width, height, Rgb{90, 90, 90});
  std::uint32_t state = seed;
  for (int y = flat_rows; y < height; ++y) {
    std::uint8_t* row = image.row(y);
    for (int x = 0; x < width; ++x) {
      state = state * 1664525u + 1013904223u;
      const int noise = static_cast<int>(state >> 27);  // 0..31
      const double wave = 60.0 * std::sin(x / 17.0) * std::cos(y / 23.0);
      for (int c = 0; c < 3; ++c) {
        const int v = 120 + static_cast<int>(wave) + noise + 10 * c;
        row[x * 3 + c] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
      }
    }
  }
  return image;
}

// A whole JPEG with 40 bytes of entropy data left over after its last MCU,
// before the EOI.
Bytes with_leftover_data(const Bytes& jpeg) {
  Bytes out(jpeg.begin(), jpeg.end() - 2);
  for (int i = 0; i < 40; ++i) out.push_back(0x55);
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

struct Case {
  std::string name;
  Bytes header;
  Bytes data;
  std::optional<SearchRange> range;
  std::int64_t min_clean_run = DEFAULT_MIN_CLEAN_RUN;
  // Where the scan begins, for the cases in which the literal order may
  // take a start in front of it (see the test).
  std::optional<std::int64_t> true_start = std::nullopt;
};

std::vector<Case> agreement_cases() {
  std::vector<Case> cases;
  // The plain search pays a whole Huffman pass and a preview decode for
  // every candidate that walks far, so the table keeps to the photos where
  // that stays quick; every photo is searched by the engine below.
  for (const char* name : {"canon_sx60hs_hdr_on.jpg", "nikon_e950_444.jpg",
                           "panasonic_lc70_progressive.jpg", "hopper_gray.jpg"})
    cases.push_back({std::string(name) + " header two thirds overwritten", own_header(name),
                     header_damaged(name), std::nullopt});
  for (const char* name : {"canon_sx60hs_hdr_off.jpg", "nikon_e950_444.jpg", "hopper_gray.jpg"}) {
    const Bytes data = korvel_test::read_photo(name);
    const auto sos = static_cast<std::size_t>(photo(name).sos_end);
    cases.push_back({std::string(name) + " random right up to the scan", own_header(name),
                     korvel_test::overwrite_random(data, 0, sos, 11), std::nullopt, DEFAULT_MIN_CLEAN_RUN,
                     photo(name).sos_end});
    cases.push_back({std::string(name) + " header replaced by 3,000 random bytes", own_header(name),
                     korvel_test::replace_prefix(data, sos * 2 / 3, 3000, 12), std::nullopt});
  }
  {
    // Nothing of the scan's start survives: every candidate walks to the EOI
    // and decodes after resynchronising, and none is the photo.
    const std::string name = "nikon_e950_444.jpg";
    const Bytes data = korvel_test::encrypt_in_place(korvel_test::read_photo(name), 13, 60000, 334);
    cases.push_back({name + " first 60,000 bytes encrypted", own_header(name), data,
                     SearchRange{59900, 60200}});
  }
  {
    const std::string name = "canon_sx60hs_hdr_off.jpg";
    const Bytes data = korvel_test::encrypt_in_place(korvel_test::read_photo(name), 14);
    cases.push_back({name + " first 153,605 bytes encrypted", own_header(name), data,
                     SearchRange{153605, 153665}});
    // A chunk inside the scan: no later start decodes every MCU.
    const Bytes chunk = korvel_test::overwrite_random(header_damaged(name), 400000, 403000, 15);
    cases.push_back({name + " header and a later chunk", own_header(name), chunk,
                     SearchRange{21400, 21560}});
    cases.push_back({name + " after the later chunk", own_header(name), chunk,
                     SearchRange{403000, 403060}});
  }
  {
    // The camera's zero padding replaced by random bytes after the EOI, and
    // the header overwritten past its EXIF thumbnail (its flat top rows need
    // the exact fit).
    const std::string name = "sony_slta57_dsc8833_padded.jpg";
    Bytes data = korvel_test::overwrite_random(korvel_test::read_photo(name), 0, 43950, 8);
    data.resize(data.size() - static_cast<std::size_t>(photo(name).bytes_after_eoi));
    const Bytes trailer = korvel_test::random_bytes(20 * 1024, 16);
    data.insert(data.end(), trailer.begin(), trailer.end());
    cases.push_back({name + " with a random trailer", own_header(name), data, std::nullopt});
  }
  {
    // Made here: flat top rows (the statistics veto them; the exact fit
    // does not), and the same picture with a smaller clean-run demand.
    const Bytes jpeg = encode_jpeg(textured_picture(320, 240, 80, 1), 90);
    const Bytes header = detail::extract_reference_header(jpeg);
    const Bytes damaged = korvel_test::overwrite_random(jpeg, 0, header.size() / 2, 17);
    cases.push_back({"made flat-top picture", header, damaged, std::nullopt});
    cases.push_back({"made flat-top picture, min run 5,000", header, damaged, std::nullopt, 5000});
    // Entropy data left over after the last MCU: no exact fit, so the flat
    // top keeps its veto.
    cases.push_back({"made flat-top picture with leftover data", header,
                     korvel_test::overwrite_random(with_leftover_data(jpeg), 0, header.size() / 2, 18),
                     SearchRange{0, static_cast<std::int64_t>(header.size()) + 300}});
    const Bytes textured = encode_jpeg(textured_picture(320, 240, 0, 2), 90);
    const Bytes textured_header = detail::extract_reference_header(textured);
    cases.push_back({"made textured picture with leftover data", textured_header,
                     korvel_test::overwrite_random(with_leftover_data(textured), 0, textured_header.size() / 2, 19),
                     std::nullopt});
  }
  return cases;
}

// The literal order is the yardstick wherever it finds the true start.
// Where random bytes run right up to the scan, a start a few bytes in front
// of it falls into step with the true one, runs to the EOI and fits exactly:
// the literal order takes it, and the engine, which splices such a stretch
// like a full repair, must take the true start.
TEST(FindPartialShift, AgreesWithTheLiteralOrderOfChecks) {
  for (const Case& c : agreement_cases()) {
    const auto expected =
        korvel_test::literal_find_partial_shift(c.header, c.data, c.range, c.min_clean_run);
    const auto found = find_partial_shift(c.header, c.data, c.range, c.min_clean_run);
    if (c.true_start && expected != c.true_start)
      EXPECT_EQ(found, c.true_start) << "case: " << c.name;
    else
      EXPECT_EQ(found, expected) << "case: " << c.name;
  }
}

// Header-only damage on every real photo ends at the scan's first byte.
// Among them: a whole scan far shorter than min_clean_run (hopper 5,103
// bytes, the Nikon E950 151,363), a surviving SOS whose inner offsets
// resynchronise within the first MCU (the Canon, the Nikon E5700), flat
// top rows (the iPhone XR, the Sony, the Pentax pair), and a progressive
// file whose own DHT and SOS segments and embedded thumbnail walk cleanly.
TEST(FindPartialShift, HeaderDamageFindsTheFirstScanByteOnEveryPhoto) {
  for (const auto& facts : korvel_test::all_photos()) {
    const Bytes data = header_damaged(facts.name);
    EXPECT_EQ(find_partial_shift(own_header(facts.name), data), facts.sos_end)
        << "case: " << facts.name;
  }
}

// Hundreds of thousands of candidates that walk to an EOI and decode after
// resynchronising, yet miss MCUs (the tail of one copy of the scan), in
// front of the whole photo: the search works their answers out ahead and
// still returns the first scan byte of the whole copy, whether it may use
// helper threads or not (a batch on every core gives each file one), and a
// stop request in the middle still ends it.
TEST(FindPartialShift, ManyFailingCandidatesBeforeTheScan) {
  const std::string name = "canon_sx60hs_hdr_off.jpg";
  const Bytes photo_bytes = korvel_test::read_photo(name);
  Bytes data = korvel_test::random_bytes(1000, 22);
  data.insert(data.end(), photo_bytes.begin() + 400000, photo_bytes.end());
  const auto copy_start = static_cast<std::int64_t>(data.size());
  data.insert(data.end(), photo_bytes.begin(), photo_bytes.end());
  const Bytes header = own_header(name);
  for (const unsigned threads : {1u, 2u, 4u}) {
    const detail::FileThreadsScope allowance(threads);
    EXPECT_EQ(find_partial_shift(header, data), copy_start + photo(name).sos_end) << "threads: " << threads;
  }
  std::int64_t calls = 0;
  EXPECT_EQ(find_partial_shift(header, data, std::nullopt, DEFAULT_MIN_CLEAN_RUN, 64, 12.0, {},
                               [&] { return ++calls > 200000; }),
            std::nullopt);
  EXPECT_EQ(calls, 200001);
  const auto fragments = find_all_fragments(header, data);
  ASSERT_EQ(fragments.size(), 1u);
  EXPECT_EQ(fragments[0].shift, copy_start + photo(name).sos_end);
}

TEST(FindPartialShift, SmallScansPassByWalkingToTheirEoi) {
  const std::string name = "hopper_gray.jpg";
  const Bytes data = header_damaged(name);
  const auto run = detail::scan_clean_run(data, photo(name).sos_end);
  ASSERT_TRUE(run.ends_at_eoi);
  ASSERT_LT(run.length, DEFAULT_MIN_CLEAN_RUN);
  EXPECT_EQ(find_partial_shift(own_header(name), data), photo(name).sos_end);
  // A walk that runs out of data short of min_clean_run proves nothing.
  const Bytes cut(data.begin(), data.end() - 2);
  EXPECT_EQ(find_partial_shift(own_header(name), cut), std::nullopt);
}

TEST(FindPartialShift, WindowsAndLimits) {
  const std::string name = "canon_sx60hs_hdr_off.jpg";
  const Bytes header = own_header(name);
  const Bytes data = header_damaged(name);
  const auto n = static_cast<std::int64_t>(data.size());
  const std::int64_t sos = photo(name).sos_end;
  EXPECT_EQ(find_partial_shift(header, data, SearchRange{sos, sos}), std::nullopt);
  EXPECT_EQ(find_partial_shift(header, data, SearchRange{n + 5, n + 900}), std::nullopt);
  EXPECT_EQ(find_partial_shift(header, data, SearchRange{0, n + 100000}), sos);
  EXPECT_EQ(find_partial_shift(header, data, SearchRange{sos, sos + 1}), sos);
  EXPECT_EQ(find_partial_shift(header, data, SearchRange{0, sos}), std::nullopt);
  EXPECT_EQ(find_partial_shift(header, Bytes{}), std::nullopt);
}

TEST(FindPartialShift, LogsTheFoundLineWithSeparators) {
  const std::string name = "canon_sx60hs_hdr_off.jpg";
  std::vector<std::string> lines;
  const auto found = find_partial_shift(own_header(name), header_damaged(name), std::nullopt,
                                        DEFAULT_MIN_CLEAN_RUN, 64, 12.0,
                                        [&](const std::string& line) { lines.push_back(line); });
  ASSERT_EQ(found, 21514);
  EXPECT_EQ(lines, std::vector<std::string>{"Found a partial-recovery boundary at 21,514 byte(s)"});
}

TEST(FindPartialShift, StopBeforeTheFirstCandidateAndMidSearch) {
  const std::string name = "canon_sx60hs_hdr_off.jpg";
  const Bytes header = own_header(name);
  const Bytes data = header_damaged(name);
  std::vector<std::string> lines;
  const LogFn log = [&](const std::string& line) { lines.push_back(line); };
  EXPECT_EQ(find_partial_shift(header, data, std::nullopt, DEFAULT_MIN_CLEAN_RUN, 64, 12.0, log,
                               [] { return true; }),
            std::nullopt);
  int calls = 0;
  EXPECT_EQ(find_partial_shift(header, data, std::nullopt, DEFAULT_MIN_CLEAN_RUN, 64, 12.0, log,
                               [&] { return ++calls > 1000; }),
            std::nullopt);
  EXPECT_EQ(calls, 1001);
  EXPECT_TRUE(lines.empty());
}

TEST(FindPartialShift, ProgressLineCountsFromTheWindowStart) {
  const Bytes data = korvel_test::random_bytes(400000, 21);
  std::vector<std::string> lines;
  std::int64_t calls = 0;
  // The stop flag is polled before the progress check of each candidate, so
  // a pause inside it makes the line due at exactly that candidate.
  const StopFlag slow_at_100000 = [&] {
    if (++calls == 100001) std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    return false;
  };
  find_partial_shift(own_header("canon_sx60hs_hdr_off.jpg"), data, SearchRange{1000, 263144},
                     DEFAULT_MIN_CLEAN_RUN, 64, 12.0,
                     [&](const std::string& line) { lines.push_back(line); }, slow_at_100000);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "Still searching for a partial-recovery boundary... checked 100,000 of "
                       "262,144 possible positions"});
}

TEST(FindPartialShift, SequentialHeaderWithoutUsableLayoutAcceptsNothing) {
  const std::string name = "canon_sx60hs_hdr_off.jpg";
  const Bytes header = own_header(name);
  // Drop the DHT segments: no code tables, no layout, no whole-scan verdict.
  Bytes stripped;
  std::size_t i = 0;
  stripped.insert(stripped.end(), header.begin(), header.begin() + 2);
  i = 2;
  while (i + 4 <= header.size()) {
    const std::size_t length = (std::size_t{header[i + 2]} << 8) | header[i + 3];
    if (header[i + 1] != 0xC4)
      stripped.insert(stripped.end(), header.begin() + static_cast<std::ptrdiff_t>(i),
                      header.begin() + static_cast<std::ptrdiff_t>(i + 2 + length));
    i += 2 + length;
  }
  ASSERT_LT(stripped.size(), header.size());
  EXPECT_EQ(find_partial_shift(stripped, header_damaged(name)), std::nullopt);
}

TEST(SavePartialAsValidJpeg, CompletesDataThatStopsShortAndWritesNothingOnFailure) {
  const std::string name = "canon_sx60hs_hdr_off.jpg";
  const Bytes data = korvel_test::read_photo(name);
  const Bytes cut(data.begin(), data.begin() + photo(name).sos_end + 150000);
  korvel_test::TempDir dir;
  const fs::path out = dir / "sub" / "top.jpg";
  detail::save_partial_as_valid_jpeg(cut, out);
  const DecodeOutcome saved = decode_jpeg(read_file(out), DecodeMode::strict);
  ASSERT_TRUE(saved) << saved.error;
  EXPECT_EQ(saved.image->width, 2048);
  EXPECT_EQ(saved.image->height, 1536);

  const fs::path never = dir / "never" / "x.jpg";
  EXPECT_THROW(detail::save_partial_as_valid_jpeg(korvel_test::random_bytes(5000, 3), never),
               CodecError);
  EXPECT_FALSE(fs::exists(never.parent_path()));
}

TEST(RepairPartialIntermittent, SearchedAndGivenShiftsAndTheFailureNote) {
  korvel_test::TempDir dir;
  const std::string name = "canon_sx60hs_hdr_off.jpg";
  const Bytes header = own_header(name);
  const fs::path damaged = dir / "IMG_1.JPG.locked";
  korvel_test::write_bytes(damaged, header_damaged(name));
  const auto before = korvel_test::file_checksum(damaged);

  const RepairResult searched = repair_partial_intermittent(header, damaged, dir / "out" / "a.jpg");
  EXPECT_TRUE(searched.repaired);
  EXPECT_EQ(searched.shift_used, 21514);
  ASSERT_EQ(searched.notes.size(), 1u);
  EXPECT_EQ(searched.notes[0],
            "Partially recovered using a 21,514-byte boundary -- only the TOP portion of this "
            "photo (before the next corrupted region) is genuine. The rest will look wrong, "
            "blank, or glitched -- that part is genuinely unrecoverable from this file alone, "
            "since this ransomware corrupts multiple scattered regions, not just the header.");
  EXPECT_TRUE(decode_jpeg(read_file(dir / "out" / "a.jpg"), DecodeMode::strict));

  // A given shift is used without any test, even a wrong one.
  const RepairResult given =
      repair_partial_intermittent(header, damaged, dir / "b.jpg", std::nullopt, 21515);
  EXPECT_TRUE(given.repaired);
  EXPECT_EQ(given.shift_used, 21515);
  EXPECT_TRUE(fs::exists(dir / "b.jpg"));

  const fs::path noise = dir / "noise.jpg";
  korvel_test::write_bytes(noise, korvel_test::random_bytes(300000, 4));
  const RepairResult failed = repair_partial_intermittent(header, noise, dir / "c.jpg");
  EXPECT_FALSE(failed.repaired);
  EXPECT_FALSE(failed.output_path);
  EXPECT_FALSE(failed.shift_used);
  ASSERT_EQ(failed.notes.size(), 1u);
  EXPECT_EQ(failed.notes[0],
            "Could not find a partial-recovery boundary for this file. This only works when the "
            "ransomware corrupts scattered chunks rather than the whole file, and needs a "
            "reference header from a photo that matches closely (same camera/settings) -- try a "
            "different reference, or widen the search range.");
  EXPECT_FALSE(fs::exists(dir / "c.jpg"));

  EXPECT_THROW(repair_partial_intermittent(header, damaged, damaged, std::nullopt, 21514),
               FileError);
  EXPECT_THROW(repair_partial_intermittent(header, damaged, dir / "d.jpg", std::nullopt, -1),
               RepairError);
  EXPECT_THROW(repair_partial_intermittent(header, dir / "missing.jpg", dir / "e.jpg"), FileError);
  EXPECT_EQ(korvel_test::file_checksum(damaged), before);
}

}  // namespace
