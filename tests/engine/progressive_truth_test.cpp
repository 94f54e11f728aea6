// Truth tables for progressive photos, over the real progressive photo and
// libjpeg's progressive encodes: header damage repaired byte for byte at
// the true shift in fast and in full mode; damage inside the first scan or
// a later one never reported as a full repair; and bytes changed, flipped,
// lost and added inside each kind of scan, judged by the progressive scan
// validator against libjpeg's reading, with the fraction caught per kind of
// scan printed for the record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "jpeg_repair/batch.hpp"
#include "jpeg_repair/types.hpp"
#include "jpeg_repair/validation/huffman_progressive.hpp"
#include "support/fixtures.hpp"
#include "support/progressive_cases.hpp"
#include "support/recovered_picture.hpp"

namespace {

using namespace korvel_test;
using jpeg_repair::Bytes;
namespace d = jpeg_repair::detail;
namespace fs = std::filesystem;

struct RepairRun {
  jpeg_repair::RepairResult result;
  std::optional<Bytes> written;
};

// One file through the batch driver the window and the command line use:
// fast mode (fragment recovery only) or full mode (the full search and its
// height sweep first).
RepairRun repair(const ProgressiveCase& c, const Bytes& damaged, bool full_mode) {
  TempDir dir;
  const fs::path input = dir / "photo.jpg.locked";
  write_bytes(input, damaged);
  const jpeg_repair::BatchResults results = jpeg_repair::batch_repair_multi_fragment(
      header_of(c), {input}, dir / "out", jpeg_repair::DEFAULT_MIN_CLEAN_RUN, {}, {}, {},
      /*skip_full_search=*/!full_mode);
  RepairRun run{results.at(0).second, std::nullopt};
  if (run.result.output_path) run.written = jpeg_repair::read_file(*run.result.output_path);
  return run;
}

bool claims_full_repair(const jpeg_repair::RepairResult& r) {
  return r.repaired && !r.notes.empty() && r.notes.front().rfind("Repaired using a ", 0) == 0;
}

TEST(ProgressiveRepair, HeaderDamageIsRepairedByteForByteAtTheTrueShift) {
  for (const ProgressiveCase& c : progressive_cases()) {
    for (const std::uint64_t seed : {3u, 4u}) {
      // The photo's own Huffman tables lost too, so that the header given
      // (not the photo's own, rebuilt) does the repair.
      const Bytes damaged = without_own_huffman_tables(overwrite_random(c.jpeg, 0, c.sos_end * 2 / 3, seed), 0,
                                                       static_cast<std::size_t>(c.sos_end));
      for (const bool full_mode : {false, true}) {
        const std::string label = c.name + (full_mode ? ", full mode" : ", fast mode") + ", seed " + std::to_string(seed);
        const RepairRun run = repair(c, damaged, full_mode);
        ASSERT_TRUE(claims_full_repair(run.result)) << label << ": " << run.result.notes.front();
        EXPECT_EQ(run.result.shift_used, static_cast<std::int64_t>(c.sos_end)) << label;
        ASSERT_TRUE(run.written) << label;
        EXPECT_TRUE(*run.written == c.jpeg) << label;
      }
    }
  }
}

// The honest outcomes: no repair, or a partial result with its notes.
TEST(ProgressiveRepair, DamageInsideTheScansIsNeverAFullRepair) {
  for (const ProgressiveCase& c : progressive_cases()) {
    for (const ScanDamage& damage : scan_damages(c, 11)) {
      for (const bool full_mode : {false, true}) {
        const std::string label = c.name + ", " + damage.name + (full_mode ? ", full mode" : ", fast mode");
        const RepairRun run = repair(c, damage.data, full_mode);
        EXPECT_FALSE(claims_full_repair(run.result)) << label << ": " << run.result.notes.front();
        if (run.written) {
          EXPECT_FALSE(*run.written == c.jpeg) << label;
        }
        std::printf("[ report ] %s: %s\n", label.c_str(), run.result.notes.front().substr(0, 60).c_str());
      }
    }
  }
}


// Damage at one place of each scan's entropy-coded data (48 places spread
// over every scan for a changed byte, 16 for the other kinds, its last byte
// among them), each on its own. Not every damage can be caught: a change
// that touches only raw bits (coefficient values inside their category,
// signs, correction bits, the fill bits of a scan's last byte, nearly all
// of a DC refinement scan) or whose codes fall back into step within the
// same block leaves a legal stream of another picture; so can bytes lost
// from or added to a refinement scan, whose codes are few among its raw
// correction bits. The DC values' range and the coefficient limits of the
// quantisers catch part of the first kind. Whatever the validator accepts,
// libjpeg reads without a single warning: it never calls a stream whole
// that a decoder of well-formed files finds damaged.
TEST(ProgressiveValidator, DamageInsideScansIsCaught) {
  struct Damage {
    std::string name;
    std::size_t places;
    std::function<void(Bytes&, std::size_t, std::mt19937&)> apply;
  };
  const std::vector<Damage> damages{
      {"byte changed", 48, [](Bytes& d, std::size_t at, std::mt19937& rng) {
         d[at] = static_cast<std::uint8_t>(d[at] ^ (1 + rng() % 255));
       }},
      {"bit flipped", 16, [](Bytes& d, std::size_t at, std::mt19937& rng) {
         d[at] = static_cast<std::uint8_t>(d[at] ^ (1u << (rng() % 8)));
       }},
      {"byte removed", 16, [](Bytes& d, std::size_t at, std::mt19937&) {
         d.erase(d.begin() + static_cast<std::ptrdiff_t>(at));
       }},
      {"8 random bytes inserted", 16, [](Bytes& d, std::size_t at, std::mt19937& rng) {
         Bytes bytes(8);
         for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(rng());
         d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
       }},
  };
  struct Count {
    int tried = 0;
    int caught = 0;
  };
  using Key = std::pair<std::string, std::string>;  // damage, kind of scan
  std::map<Key, Count> counts;
  std::map<Key, Count> last_bytes;
  std::mt19937 rng(20240613);
  for (const ProgressiveCase& c : progressive_cases()) {
    const auto validator = d::ProgressiveValidator::for_header(jpeg_repair::HeaderInfo(header_of(c)));
    ASSERT_TRUE(validator) << c.name;
    for (const ScanExtent& scan : scans_of(c.jpeg)) {
      const std::size_t length = scan.end - scan.begin;
      for (const Damage& damage : damages) {
        const std::size_t places = std::min(length, damage.places);
        for (std::size_t i = 0; i < places; ++i) {
          const std::size_t at = scan.begin + (length - 1) * i / std::max<std::size_t>(places - 1, 1);
          Bytes data = c.jpeg;
          damage.apply(data, at, rng);
          if (data == c.jpeg) continue;
          const bool caught = !validator->judge(tail_of(data, c.sos_end)).valid;
          if (!caught) {
            EXPECT_TRUE(korvel_test::libjpeg_reads_cleanly(data))
                << c.name << ", " << damage.name << " at " << at << ": accepted, but libjpeg warns";
          }
          const Key key{damage.name, korvel_test::scan_kind(scan)};
          Count& count = at + 1 == scan.end ? last_bytes[key] : counts[key];
          ++count.tried;
          count.caught += caught ? 1 : 0;
        }
      }
    }
  }
  // Measured (caught of the places tried): a changed byte 79 % (DC first),
  // 79 % (AC first), 52 % (AC refinement) and 22 % (DC refinement, caught
  // only where the change makes or breaks a marker or a stuffed byte); a
  // flipped bit 50, 56, 36 and 20 %; a lost byte 91, 79, 53 and 96 %; eight
  // bytes added 100, 98, 84 and 100 %.
  const std::map<Key, double> floor{
      {{"byte changed", "DC first"}, 0.75},      {{"byte changed", "AC first"}, 0.75},
      {{"byte changed", "AC refinement"}, 0.40}, {{"byte changed", "DC refinement"}, 0.10},
      {{"bit flipped", "DC first"}, 0.40},       {{"bit flipped", "AC first"}, 0.45},
      {{"bit flipped", "AC refinement"}, 0.25},  {{"bit flipped", "DC refinement"}, 0.10},
      {{"byte removed", "DC first"}, 0.80},      {{"byte removed", "AC first"}, 0.65},
      {{"byte removed", "AC refinement"}, 0.40}, {{"byte removed", "DC refinement"}, 0.85},
      {{"8 random bytes inserted", "DC first"}, 0.95},
      {{"8 random bytes inserted", "AC first"}, 0.90},
      {{"8 random bytes inserted", "AC refinement"}, 0.70},
      {{"8 random bytes inserted", "DC refinement"}, 0.95},
  };
  for (const auto& [key, count] : counts) {
    const double fraction = static_cast<double>(count.caught) / count.tried;
    const Count& last = last_bytes[key];
    std::printf("%s, %s scans: %d of %d caught (%.1f %%); at the scan's last byte: %d of %d\n",
                key.first.c_str(), key.second.c_str(), count.caught, count.tried, 100.0 * fraction, last.caught,
                last.tried);
    EXPECT_GE(fraction, floor.at(key)) << key.first << ", " << key.second;
  }
}

}  // namespace
