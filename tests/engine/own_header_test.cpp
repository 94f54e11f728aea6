// The photo's own header rebuilt from what survives of it: which segments
// count as sound, which occurrence wins, and the repair that follows. Each
// case damages a real photo the way a segment is lost in practice and holds
// the repair's pixels to the original's.
#include "jpeg_repair/strategies/own_header.hpp"
#include "jpeg_repair/batch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/header/salvage.hpp"
#include "jpeg_repair/validation.hpp"
#include "support/fixtures.hpp"
#include "support/jpeg_segments.hpp"

namespace {
using namespace jpeg_repair;
using namespace jpeg_repair::detail;
using namespace korvel_test;

// ---- Soundness of single segments ------------------------------------------

struct SegmentCase {
  const char* name;
  Bytes bytes;  // the segment, followed by the next marker's 0xFF where it matters
  bool sound;
};

Bytes dqt_payload(std::uint8_t first_value) {
  Bytes p{0x00, first_value};
  for (int i = 1; i < 64; ++i) p.push_back(static_cast<std::uint8_t>(i));
  return p;
}

const Bytes kNext{0xFF, 0xD9};

TEST(OwnHeaderSegments, OnlyStructurallySoundSegmentsCount) {
  const Bytes dc = dht_table(0, 0, kLumDcCounts, kLumDcSymbols);
  Bytes overfull_counts = dc;
  overfull_counts[2] = 3;  // three 2-bit codes and five 3-bit ones do not fit
  Bytes dc_symbol_12 = dc;
  dc_symbol_12.back() = 12;
  const std::vector<SegmentCase> cases{
      {"DQT", cat({segment(0xDB, dqt_payload(16)), kNext}), true},
      {"DQT with a zero step", cat({segment(0xDB, dqt_payload(0)), kNext}), false},
      {"DQT one byte longer than its tables", cat({segment(0xDB, cat({dqt_payload(16), {1}})), kNext}), false},
      // A destroyed neighbour does not take a table with it.
      {"DQT followed by damaged bytes", cat({segment(0xDB, dqt_payload(16)), {0x12, 0x34}}), true},
      {"DHT", cat({segment(0xC4, dc), kNext}), true},
      {"DHT whose codes overflow", cat({segment(0xC4, overfull_counts), kNext}), false},
      {"DHT with a DC size of 12", cat({segment(0xC4, dc_symbol_12), kNext}), false},
      {"SOF0", cat({segment(0xC0, {8, 0, 16, 0, 16, 1, 1, 0x11, 0}), kNext}), true},
      {"SOF0 of two components", cat({segment(0xC0, {8, 0, 16, 0, 16, 2, 1, 0x11, 0, 2, 0x11, 0}), kNext}), false},
      {"SOF0 of height 0", cat({segment(0xC0, {8, 0, 0, 0, 16, 1, 1, 0x11, 0}), kNext}), false},
      {"SOF3 (lossless)", cat({segment(0xC3, {8, 0, 16, 0, 16, 1, 1, 0x11, 0}), kNext}), false},
      {"DRI", cat({segment(0xDD, {0, 4}), kNext}), true},
      {"DRI not followed by a marker", cat({segment(0xDD, {0, 4}), {0x12, 0x34}}), false},
      {"SOS followed by scan data", cat({segment(0xDA, {1, 1, 0x00, 0, 63, 0}), {0x12, 0x34}}), true},
      {"SOS of no components", cat({segment(0xDA, {0, 0, 63, 0}), kNext}), false},
      {"SOS naming one component twice", cat({segment(0xDA, {2, 1, 0, 1, 0, 0, 63, 0}), kNext}), false},
  };
  for (const auto& c : cases) {
    const std::int64_t length = sound_segment_length(c.bytes, 0);
    EXPECT_EQ(length > 0, c.sound) << "case: " << c.name;
  }
}

// ---- Salvage and repair of real photos --------------------------------------

// Offset of the first segment with `code` in the main header of an intact photo.
std::size_t main_segment(const Bytes& photo, std::uint8_t code) {
  std::size_t pos = 2;
  while (pos + 4 <= photo.size()) {
    if (photo[pos + 1] == code) return pos;
    pos += 2 + (std::size_t{photo[pos + 2]} << 8 | photo[pos + 3]);
  }
  throw std::runtime_error("segment not found");
}

// exact: the original's pixels, nothing estimated; exact_estimated: the
// original's pixels with parts estimated (the note says so); estimated: an
// estimated header, PSNR at least 30 dB; none: no repair.
enum class Outcome { exact, exact_estimated, estimated, none };

struct SalvageCase {
  const char* name;
  const char* photo;
  std::function<Bytes(const Bytes&)> damage;
  const char* salvaged;  // the parts found in front of the scan the repair uses
  const char* missing;   // what that scan still lacks, as "quant 0", "huffman 1/1", "frame"
  Outcome outcome;
};

std::string describe_missing(const MissingParts& m) {
  std::string out;
  auto add = [&](const std::string& s) { out += (out.empty() ? "" : ", ") + s; };
  if (m.frame) add("frame");
  for (int id : m.quant) add("quant " + std::to_string(id));
  for (const auto& [c, id] : m.huffman) add("huffman " + std::to_string(c) + "/" + std::to_string(id));
  return out;
}

TEST(OwnHeaderSalvage, EdgeCases) {
  const std::vector<SalvageCase> cases{
      {"a thumbnail's tables before the main ones", "iphone6_hdr_off.jpg",
       [](const Bytes& p) { return overwrite_random(p, 0, 2018, 1); },  // the thumbnail starts at 2,018
       "quantization tables, frame, Huffman tables, restart interval, scan header", "", Outcome::exact},
      {"a thumbnail whose EOI was lost, then the main tables", "pentax_istdl_imgp6666.jpg",
       [](const Bytes& p) {
         // From just before the thumbnail's EOI to the main frame: its own
         // tables survive and must not stand in for the main ones.
         return overwrite_random(p, 61647, main_segment(p, 0xC0), 7);
       },
       "frame, Huffman tables, scan header", "quant 0, quant 1", Outcome::estimated},
      {"a DQT in front of a destroyed frame", "canon_sx60hs_hdr_off.jpg",
       [](const Bytes& p) {
         const std::size_t sof = main_segment(p, 0xC0);
         return overwrite_random(p, sof, sof + 19, 8);
       },
       "quantization tables, Huffman tables, scan header", "frame", Outcome::exact_estimated},
      {"a DHT split over several segments", "hopper_gray.jpg",
       [](const Bytes& p) { return overwrite_random(p, 0, 40, 2); },
       "quantization table, frame, Huffman tables, scan header", "", Outcome::exact},
      {"a segment cut by the damage (a random prefix ending inside the DHT)", "nikon_e950_444.jpg",
       [](const Bytes& p) { return replace_prefix(p, main_segment(p, 0xC4) + 60, 3000, 3); },
       "scan header", "frame, huffman 0/0, huffman 1/0, huffman 0/1, huffman 1/1", Outcome::none},
      {"a segment whose length runs past the next marker", "canon_sx60hs_hdr_off.jpg",
       [](const Bytes& p) {
         Bytes d = overwrite_random(p, 0, 15000, 4);
         ++d[main_segment(p, 0xC4) + 3];
         return d;
       },
       "quantization tables, frame, scan header", "huffman 0/0, huffman 1/0, huffman 0/1, huffman 1/1",
       Outcome::exact_estimated},
      {"an SOS naming a missing table", "canon_sx60hs_hdr_off.jpg",
       [](const Bytes& p) {
         // The photo's own header without its chrominance AC table.
         const std::int64_t sos_end = photo("canon_sx60hs_hdr_off.jpg").sos_end;
         HeaderParts parts = salvage_surviving_headers(p, sos_end).back().parts;
         parts.huffman.erase({1, 1});
         Bytes d = assemble_header(parts);
         d.insert(d.end(), p.begin() + sos_end, p.end());
         return overwrite_random(d, 0, 2, 5);
       },
       "quantization tables, frame, Huffman tables, scan header", "huffman 1/1", Outcome::exact_estimated},
      {"a surviving SOF with a damaged DQT", "iphone6_hdr_on.jpg",
       [](const Bytes& p) { return overwrite_random(p, 0, main_segment(p, 0xDB) + 40, 6); },
       "frame, Huffman tables, restart interval, scan header", "quant 0, quant 1", Outcome::estimated},
  };
  for (const auto& c : cases) {
    const Bytes original = read_photo(c.photo);
    const Bytes damaged = c.damage(original);
    // What survives in front of the photo's scan data (the damage keeps the
    // data's length, so it begins where it did in the damaged file).
    const std::int64_t scan_begin = static_cast<std::int64_t>(damaged.size() - original.size()) + photo(c.photo).sos_end;
    const auto headers = salvage_surviving_headers(damaged, scan_begin);
    const auto main = std::find_if(headers.begin(), headers.end(),
                                   [&](const SurvivingHeader& h) { return h.scan_start == scan_begin; });
    ASSERT_NE(main, headers.end()) << "case: " << c.name;
    std::string salvaged;
    for (const std::string& part : describe_parts(main->parts)) salvaged += (salvaged.empty() ? "" : ", ") + part;
    EXPECT_EQ(salvaged, c.salvaged) << "case: " << c.name;
    EXPECT_EQ(describe_missing(missing_parts(main->parts)), c.missing) << "case: " << c.name;

    const auto found = find_own_header(damaged);
    if (c.outcome == Outcome::none) {
      EXPECT_FALSE(found) << "case: " << c.name;
      continue;
    }
    ASSERT_TRUE(found) << "case: " << c.name;
    const auto repaired = decode_jpeg(candidate_bytes(found->header, damaged, found->shift), DecodeMode::strict);
    const auto intact = decode_jpeg(original, DecodeMode::strict);
    ASSERT_TRUE(repaired.image && intact.image) << "case: " << c.name;
    EXPECT_EQ(found->estimated(), c.outcome != Outcome::exact) << "case: " << c.name;
    const std::string note = own_header_note(*found);
    EXPECT_EQ(note.find("Repaired with an estimated header") == 0, found->estimated()) << note;
    if (c.outcome == Outcome::estimated) {
      const double p = psnr(*repaired.image, *intact.image);
      std::printf("[ report ] %s: %s; PSNR %.2f dB\n", c.name, note.c_str(), p);
      EXPECT_GE(p, 30.0) << "case: " << c.name;
    } else {
      EXPECT_EQ(repaired.image->pixels, intact.image->pixels) << "case: " << c.name;
    }
  }
}

}  // namespace

// ---- The batch roads ---------------------------------------------------------

namespace {

BatchResults run_mode(const std::string& mode, ByteView header, const std::vector<std::filesystem::path>& paths,
                      const std::filesystem::path& out) {
  if (mode == "fast") return batch_repair_multi_fragment(header, paths, out, DEFAULT_MIN_CLEAN_RUN, {}, {}, {}, true);
  if (mode == "full") return batch_repair_multi_fragment(header, paths, out, DEFAULT_MIN_CLEAN_RUN, {}, {}, {}, false);
  return batch_repair(header, paths, out, {}, {}, {}, true);
}

std::vector<std::uint8_t> pixels_of(const Bytes& jpeg) {
  const auto decoded = decode_jpeg(jpeg, DecodeMode::strict);
  return decoded.image ? decoded.image->pixels : std::vector<std::uint8_t>{};
}

}  // namespace

// Whatever header the run was given (here another camera's, which fits
// neither file), a file whose own frame, tables and scan header survive is
// repaired with them, in every mode, and its shift is never taken for the
// next file.
TEST(OwnHeaderBatch, AFileWithItsOwnHeaderIsRepairedWithItInEveryMode) {
  TempDir dir;
  const Bytes wrong_camera = own_header("canon_sx60hs_hdr_off.jpg");
  const Bytes original = read_photo("nikon_e950_444.jpg");
  const std::vector<std::filesystem::path> paths{dir / "a.jpg.locked", dir / "b.jpg.locked"};
  write_bytes(paths[0], header_damaged("nikon_e950_444.jpg", 3));
  write_bytes(paths[1], replace_prefix(original, 8000, 3000, 4));  // another shift
  const std::int64_t shifts[] = {photo("nikon_e950_444.jpg").sos_end, photo("nikon_e950_444.jpg").sos_end - 5000};
  for (const std::string mode : {"fast", "full", "partial-fallback driver"}) {
    const BatchResults results = run_mode(mode, wrong_camera, paths, dir / mode);
    ASSERT_EQ(results.size(), 2u) << mode;
    for (std::size_t i = 0; i < 2; ++i) {
      const RepairResult& r = results[i].second;
      ASSERT_TRUE(r.repaired) << mode << " " << i << ": " << (r.notes.empty() ? "" : r.notes[0]);
      EXPECT_EQ(r.shift_used, shifts[i]) << mode << " " << i;
      EXPECT_EQ(r.notes.front().rfind("Repaired using a " + format_thousands(shifts[i]) +
                                          "-byte shift and the photo's own header", 0),
                0u)
          << r.notes.front();
      ASSERT_TRUE(r.rebuilt_header) << mode;
      EXPECT_TRUE(r.rebuilt_header->estimated.empty()) << mode;
      EXPECT_EQ(pixels_of(read_file(*r.output_path)), pixels_of(original)) << mode << " " << i;
    }
  }
}

// A photo whose header is intact (every real photo, the one a user runs
// through the tool to be sure) comes back byte for byte without a header
// source: its own header kept whole, EXIF and all, not rebuilt from parts.
TEST(OwnHeaderBatch, AnIntactPhotoComesBackByteForByte) {
  TempDir dir;
  std::vector<std::filesystem::path> paths;
  for (const PhotoFacts& p : all_photos()) {
    paths.push_back(dir / p.name);
    write_bytes(paths.back(), read_photo(p.name));
  }
  const BatchResults results = batch_repair_without_reference(paths, dir / "Fix");
  ASSERT_EQ(results.size(), paths.size());
  for (const auto& [input, r] : results) {
    ASSERT_TRUE(r.repaired) << input;
    ASSERT_TRUE(r.output_path) << input;
    EXPECT_EQ(read_file(*r.output_path), read_file(input)) << input << ": " << r.notes.front();
    EXPECT_EQ(r.notes.front().find("was lost"), std::string::npos) << r.notes.front();
  }
}

// Without any header source: a file whose own header survives, a file of
// standard tables whose whole header is lost, and one whose own tables were
// not standard and are lost: two estimated or rebuilt repairs and an honest
// failure.
TEST(OwnHeaderBatch, WithoutAnyHeaderSourceEachFileGetsItsOwnOrAnHonestFailure) {
  TempDir dir;
  const std::vector<std::filesystem::path> paths{dir / "own.jpg", dir / "estimated.jpg", dir / "lost.jpg"};
  write_bytes(paths[0], header_damaged("nikon_e950_444.jpg", 8));
  write_bytes(paths[1], overwrite_random(read_photo("pentax_istdl_imgp6666.jpg"), 0,
                                         static_cast<std::size_t>(photo("pentax_istdl_imgp6666.jpg").sos_end), 9));
  write_bytes(paths[2], overwrite_random(read_photo("hopper_gray.jpg"), 0,
                                         static_cast<std::size_t>(photo("hopper_gray.jpg").sos_end), 10));
  const BatchResults results = batch_repair_without_reference(paths, dir / "out");
  ASSERT_EQ(results.size(), 3u);
  const RepairResult& own = results[0].second;
  ASSERT_TRUE(own.repaired);
  EXPECT_EQ(pixels_of(read_file(*own.output_path)), pixels_of(read_photo("nikon_e950_444.jpg")));
  const RepairResult& estimated = results[1].second;
  ASSERT_TRUE(estimated.repaired);
  EXPECT_EQ(estimated.notes.front().rfind("Repaired with an estimated header using a 62,255-byte shift", 0), 0u)
      << estimated.notes.front();
  ASSERT_TRUE(estimated.rebuilt_header);
  EXPECT_EQ(estimated.rebuilt_header->width, 1536);
  EXPECT_EQ(estimated.rebuilt_header->height, 1024);
  EXPECT_EQ(estimated.rebuilt_header->sampling, "4:2:2");
  EXPECT_EQ(estimated.rebuilt_header->restart_interval, 4);
  const auto decoded = decode_jpeg(read_file(*estimated.output_path), DecodeMode::strict);
  ASSERT_TRUE(decoded.image);
  EXPECT_GE(psnr(*decoded.image, *decode_jpeg(read_photo("pentax_istdl_imgp6666.jpg"), DecodeMode::strict).image), 30.0);
  const RepairResult& lost = results[2].second;
  EXPECT_FALSE(lost.repaired);
  EXPECT_EQ(lost.notes, std::vector<std::string>{NO_OWN_HEADER_NOTE});
  EXPECT_FALSE(std::filesystem::exists(dir / "out" / "lost.jpg"));
}
