// Repairs without a reference, held to the truth on every real photo: the
// first half or the first 90 % of the header random (length kept), a random
// prefix of 5,003 bytes in place of the first 90 %, and the whole header
// random or zeroed. Where the photo's frame, tables and scan header lie
// behind the damage the repair must give the original's pixels exactly; where some of them are lost the
// repair either says that its header was estimated (and comes close to the
// original) or is not claimed at all.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/header/annex_k.hpp"
#include "jpeg_repair/header/parts.hpp"
#include "jpeg_repair/validation.hpp"
#include "jpeg_repair/strategies/own_header.hpp"
#include "support/fixtures.hpp"
#include "support/jpeg_segments.hpp"

namespace {
using namespace jpeg_repair;
using namespace korvel_test;

// Where the main image's frame and table segments begin in an intact photo
// (the header's own segments, stepped over by their lengths).
std::size_t first_main_table_segment(const Bytes& photo) {
  std::size_t pos = 2;
  std::size_t first = 0;
  while (pos + 4 <= photo.size()) {
    const std::uint8_t code = photo[pos + 1];
    const bool table = code == 0xDB || code == 0xC4 || code == 0xDD || (code >= 0xC0 && code <= 0xC2);
    if (table && first == 0) first = pos;
    if (code == 0xDA) return first;
    pos += 2 + (std::size_t{photo[pos + 2]} << 8 | photo[pos + 3]);
  }
  throw std::runtime_error("no SOS");
}

struct Damage {
  const char* name;
  int percent;           // of the header made random
  std::size_t prefix;    // 0: the random bytes keep the length; else the new prefix's length
};

TEST(NoReferenceTruth, SurvivingHeaderRepairsEveryPhotoExactly) {
  const std::vector<Damage> damages{
      {"first half random", 50, 0}, {"first 90% random", 90, 0}, {"5,003-byte prefix for the first 90%", 90, 5003}};
  TempDir dir;
  std::uint64_t seed = 100;
  for (const auto& p : all_photos()) {
    const Bytes original = read_photo(p.name);
    const auto intact = decode_jpeg(original, DecodeMode::strict);
    ASSERT_TRUE(intact.image) << p.name;
    const std::size_t tables = first_main_table_segment(original);
    for (const Damage& d : damages) {
      const std::string label = p.name + std::string(", ") + d.name;
      const std::size_t cut = static_cast<std::size_t>(p.sos_end) * static_cast<std::size_t>(d.percent) / 100;
      const Bytes damaged = d.prefix ? replace_prefix(original, cut, d.prefix, ++seed)
                                     : overwrite_random(original, 0, cut, ++seed);
      const auto input = dir / (p.name + ".damaged");
      const auto output = dir / (p.name + ".repaired.jpg");
      write_bytes(input, damaged);
      std::filesystem::remove(output);
      const RepairResult r = repair_with_own_header(input, output);
      const std::string first_note = r.notes.empty() ? "" : r.notes.front();
      std::printf("[ report ] %s: %s -- %s\n", label.c_str(), r.repaired ? "repaired" : "not repaired",
                  first_note.c_str());
      const bool estimated = first_note.rfind("Repaired with an estimated header", 0) == 0;
      if (cut <= tables) {
        // Frame, tables and scan header all lie behind the damage.
        ASSERT_TRUE(r.repaired) << label;
        EXPECT_FALSE(estimated) << label;
      }
      if (!r.repaired) {
        EXPECT_FALSE(std::filesystem::exists(output)) << label;
        continue;
      }
      EXPECT_EQ(r.shift_used, static_cast<std::int64_t>(damaged.size() - original.size()) + p.sos_end) << label;
      const auto repaired = decode_jpeg(read_file(output), DecodeMode::strict);
      ASSERT_TRUE(repaired.image) << label;
      if (!estimated) {
        EXPECT_EQ(repaired.image->pixels, intact.image->pixels) << label;
      } else {
        // Lost parts were estimated: the note says so, and the picture is
        // close to the original (equal where the estimate was exact).
        const double db = psnr(*repaired.image, *intact.image);
        std::printf("[ report ] %s: PSNR %.2f dB%s\n", label.c_str(), db,
                    repaired.image->pixels == intact.image->pixels ? " (the original's pixels)" : "");
        EXPECT_GE(db, 30.0) << label;
      }
    }
  }
}

}  // namespace

namespace {

// True when the photo's own Huffman tables are the typical ones of Annex K
// (what the manifest's "DHT tables md5 9e3f56df..." says), measured here.
bool uses_standard_huffman_tables(const std::string& name) {
  const detail::HuffmanTables own = detail::parse_dht(own_header(name));
  detail::HuffmanTables standard;
  for (const auto& t : detail::annex_k_huffman_tables())
    standard[{t.table_class, t.id}] = detail::parse_dht(
        cat({Bytes{0xFF, 0xD8}, segment(0xC4, detail::dht_table_bytes(t))}))[{t.table_class, t.id}];
  if (own.size() != standard.size()) return false;
  for (const auto& [key, table] : standard) {
    const auto it = own.find(key);
    if (it == own.end() || it->second.codes != table.codes) return false;
  }
  return true;
}

class WholeHeaderRandom : public ::testing::TestWithParam<std::string> {};

// Every byte in front of the scan random or zero (the length kept) and no
// reference: a photo coded with the standard Huffman tables comes back with
// its exact size, sampling, restart interval and scan start, and a picture
// close to the original; any other photo is an honest failure.
TEST_P(WholeHeaderRandom, StandardTablePhotosAreInferredOthersFailHonestly) {
  const PhotoFacts& p = photo(GetParam());
  const Bytes original = read_photo(p.name);
  const auto intact = decode_jpeg(original, DecodeMode::strict);
  ASSERT_TRUE(intact.image);
  const bool standard = !p.progressive && uses_standard_huffman_tables(p.name);
  // Random bytes of two seeds, and zeros: zero bits decode with the standard
  // tables, so a start inside a zeroed header passes for the first rows.
  for (const std::uint64_t seed : {5u, 6u, 0u}) {
    const std::string label = p.name + (seed ? ", seed " + std::to_string(seed) : std::string(", zeroed"));
    const Bytes damaged = seed ? overwrite_random(original, 0, static_cast<std::size_t>(p.sos_end), seed)
                               : zero_fill(original, 0, static_cast<std::size_t>(p.sos_end));
    const auto found = find_own_header(damaged);
    if (!standard) {
      EXPECT_FALSE(found) << label;
      std::printf("[ report ] %s: not standard tables, not repaired\n", label.c_str());
      continue;
    }
    ASSERT_TRUE(found) << label;
    EXPECT_TRUE(found->estimated()) << label;
    EXPECT_EQ(found->shift, p.sos_end) << label;
    const auto frame = detail::parse_sof(found->header);
    ASSERT_TRUE(frame) << label;
    EXPECT_EQ(frame->width, p.width) << label;
    EXPECT_EQ(frame->height, p.height) << label;
    EXPECT_EQ(detail::sampling_name(*frame), p.subsampling) << label;
    EXPECT_EQ(detail::parse_dri(found->header), p.restart_interval) << label;
    const auto repaired = decode_jpeg(detail::candidate_bytes(found->header, damaged, found->shift), DecodeMode::strict);
    ASSERT_TRUE(repaired.image) << label;
    const double db = psnr(*repaired.image, *intact.image);
    std::printf("[ report ] %s: %d x %d, %s, restart interval %d, quality %d/%d, PSNR %.2f dB\n", label.c_str(),
                frame->width, frame->height, detail::sampling_name(*frame).c_str(), detail::parse_dri(found->header),
                found->rebuilt.quality.value_or(0), found->rebuilt.chroma_quality.value_or(0), db);
    EXPECT_GE(db, 30.0) << label;
  }
}

// The whole header random and the scan's last 60 bytes changed as well (no
// 0xFF among them): every start decodes the data up to that point and none
// to its end, so no header can be inferred. A start that falls into step
// with one whose decode already failed is given up there; before, each of
// the 4,096 starts of the window decoded the whole photo again, which took
// minutes for one file.
TEST_P(WholeHeaderRandom, ADamagedScanEndIsAnHonestFailure) {
  const PhotoFacts& p = photo(GetParam());
  if (p.progressive || !uses_standard_huffman_tables(p.name)) GTEST_SKIP() << "inference needs the standard tables";
  Bytes damaged = overwrite_random(read_photo(p.name), 0, static_cast<std::size_t>(p.sos_end), 5);
  std::size_t eoi = damaged.size() - 2;  // the last EOI (a file may carry padding after it)
  while (eoi > 0 && !(damaged[eoi] == 0xFF && damaged[eoi + 1] == 0xD9)) --eoi;
  ASSERT_GT(eoi, static_cast<std::size_t>(p.sos_end) + 60);
  std::uint32_t state = 12345;
  for (std::size_t i = eoi - 60; i < eoi; ++i) {
    state = state * 1103515245u + 12345u;
    damaged[i] = static_cast<std::uint8_t>((state >> 16) % 255);  // never 0xFF
  }
  EXPECT_FALSE(find_own_header(damaged));
}

std::vector<std::string> photo_names() {
  std::vector<std::string> names;
  for (const auto& p : all_photos()) names.push_back(p.name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(Photos, WholeHeaderRandom, ::testing::ValuesIn(photo_names()),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                           return param.param.substr(0, param.param.find('.'));
                         });

}  // namespace
